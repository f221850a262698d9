// A thread object over POSIX threads: made suspended behind a start gate, asked to terminate,
// waited for, and optionally destroying itself when its body returns.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/SysUtils.h"
#include "platform/ThreadCarriers.h"

namespace httpserver {

/// A thread could not be made or controlled.
HTTPSERVER_DECLARE_EXCEPTION(EThread, Exception);

/// Scheduling priority of a thread.
///
/// Linux lets an unprivileged thread lower its priority but not raise it again, so priorities map to
/// nice offsets above the process's nice value at first use: tpIdle +19, tpLowest +10, tpLower +5;
/// tpNormal, tpHigher, tpHighest and tpTimeCritical all run at the process's own value (raising is
/// ignored, so a privileged process does not starve others and a thread made by a lowered thread
/// gets its own level back where the system allows it). Failures to apply a level are ignored.
enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

/// One thread of execution that runs `Execute()`, on an operating-system thread of the carrier pool
/// (`TThreadCarriers`): a fresh one, or one parked after an earlier body ended.
///
/// The thread exists from construction but waits at a start gate: nothing of the body runs before
/// `Start()`. A thread destroyed before it was started ends without running its body. A thread made
/// running (`createSuspended` false) opens its gate in `AfterConstruction()`, which the creator calls
/// once the most derived constructor has finished (`MakeThread` does this), so the body never meets
/// a half-built object. With `FreeOnTerminate` set the object destroys itself on its own thread when
/// the body returns; nobody else may then touch it after it was started.
///
/// An object destroyed from another thread while its body runs is asked to terminate and waited for;
/// a derived class whose body uses its own members must have ended the body before those go (stop
/// the thread and `WaitFor()` it first).
class TThread {
 public:
  /// Takes an operating-system thread with `stackSize` (0: the system's default) for the body.
  explicit TThread(bool createSuspended, std::size_t stackSize = 0);
  virtual ~TThread();

  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  /// Opens the start gate of a thread made running; does nothing for one made suspended.
  void AfterConstruction();
  /// Opens the start gate, or resumes a thread that suspended itself. Any thread.
  void Start();
  /// Sets the terminate request that the body polls. Any thread.
  void Terminate();
  /// The terminate request was set.
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  /// Waiting at the start gate, or suspended by its own body.
  bool Suspended() const;
  /// The body has returned (or was skipped because the thread was destroyed unstarted).
  bool Finished() const;
  /// Blocks until the body has returned. Must not be called for a self-destroying thread, nor for
  /// one that is never started.
  void WaitFor();

  bool FreeOnTerminate() const { return freeOnTerminate_.load(std::memory_order_acquire); }
  /// Destroy the object on its own thread when the body returns.
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value, std::memory_order_release); }

  TThreadPriority Priority() const { return priority_.load(std::memory_order_acquire); }
  /// Stores the priority; a running thread applies it at once, an unstarted one when it starts.
  void SetPriority(TThreadPriority value);

  /// Names the calling thread for debuggers (first 15 characters; the system's limit).
  static void NameThreadForDebugging(std::string_view name);
  /// The thread object whose body runs on the calling thread, or nullptr on any other thread.
  static TThread* Current();
  /// Number of threads made by this class whose body has not yet left; for leak checks. Parked
  /// carriers are not counted (`TThreadCarriers::ParkedCount()`).
  static int LiveThreadCount();

 protected:
  /// The thread's work; runs on the thread once the gate is open.
  virtual void Execute() = 0;

  /// Self-suspension, for the body only: `MarkSuspended()` (made atomic with the caller's own
  /// checks) and then `WaitWhileSuspended()`, which returns once another thread called `Start()`
  /// or the object is being destroyed.
  void MarkSuspended();
  void WaitWhileSuspended();

  /// Terminates and waits for the body (resuming a suspended one, skipping an unstarted one). A no-op
  /// on the thread itself. Destructors of derived classes call it before releasing what the body uses.
  void EndBody();

 private:
  static void Trampoline(void* self);
  void Run();
  void ApplyPriority();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool suspended_ = true;  // guarded by mutex_
  bool started_ = false;   // the body was launched (or the thread ended unstarted)
  bool finished_ = false;
  bool createSuspended_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<TThreadPriority> priority_{TThreadPriority::tpNormal};
  std::atomic<int> tid_{0};             // kernel thread id once the body runs
  std::atomic<bool> reniced_{false};    // the body's thread left the usual level
  TThreadCarriers::TCarrier* carrier_;  // reserved at construction, launched by the first Start
};

/// Makes a thread of kind T and lets it run if it was made running; the object is fully built first.
template <class T, class... Args>
std::unique_ptr<T> MakeThread(Args&&... args) {
  auto thread = std::make_unique<T>(std::forward<Args>(args)...);
  thread->AfterConstruction();
  return thread;
}

}  // namespace httpserver
