// Engine threads: a guarded run loop with a stop, start and terminate protocol, and a thread that
// runs one task.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/IdException.h"
#include "core/IdTask.h"
#include "core/IdThreadSafe.h"
#include "core/IdYarn.h"
#include "platform/Thread.h"

namespace httpserver {

HTTPSERVER_DECLARE_EXCEPTION(EIdThreadException, EIdException);
/// "Cannot call TerminateAndWaitFor on FreeAndTerminate threads"
HTTPSERVER_DECLARE_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdThreadException);

/// What `StopThread()` does to a running thread.
enum class TIdThreadStopMode { smTerminate, smSuspend };

/// Stack size of threads that serve one connection: small, so that thousands fit.
inline constexpr std::size_t kIdConnectionThreadStackSize = 256 * 1024;

class TIdThread;
/// Event (thread).
using TIdNotifyThreadEvent = std::function<void(TIdThread& thread)>;
/// Event (thread, exception).
using TIdExceptionThreadEvent = std::function<void(TIdThread& thread, const Exception& exception)>;

/// A thread that runs `RunStep()` in run phases until it is stopped or asked to terminate.
///
/// Made suspended (and stopped) or running; `StartThread()` lets it run, `StopThread()` and
/// `RequestTerminate()` end its loop after the current step. Errors of the steps end the thread
/// quietly through `ReportException`. The control operations may be called from any thread.
class TIdThread : public TThread {
 public:
  /// A thread made running starts once `AfterConstruction()` is called (see `MakeThread`).
  explicit TIdThread(bool createSuspended = true, bool loop = true, std::string name = "",
                     std::size_t stackSize = 0);
  ~TIdThread() override;

  /// Lets a stopped or suspended thread run (again); a terminated one only gets to finish.
  virtual void StartThread();
  /// Ends the loop after the current step; with smTerminate the thread also terminates.
  virtual void StopThread();
  /// Sets the stopped flag and the terminate request.
  virtual void RequestTerminate();
  /// Terminates, wakes and waits for the body; raises EIdThreadTerminateAndWaitFor for a thread that
  /// destroys itself (it may be gone by the time the wait ends).
  virtual void TerminateAndWaitFor();
  /// Terminate requested, stopped, or suspended.
  bool IsStopped();

  const std::string& DebugName() const { return debugName_; }
  /// Set before the thread starts; it names the running thread for debuggers.
  void SetDebugName(std::string name) { debugName_ = std::move(name); }
  bool RunInLoop() const { return runInLoop_; }
  TIdThreadStopMode StopBehaviour() const { return stopBehaviour_; }
  void SetStopBehaviour(TIdThreadStopMode mode) { stopBehaviour_ = mode; }

  /// The yarn this thread serves; owned, destroyed when the run phase's data is released (or when a
  /// body that ran no run phase ends).
  TIdYarn* Yarn() const { return yarn_.get(); }
  void SetYarn(std::unique_ptr<TIdYarn> yarn) { yarn_ = std::move(yarn); }

  /// Destroyed by `ReleaseRunData()`.
  std::unique_ptr<TIdOwnedData> OwnedData;

  /// Fired on the thread with an error that ended it.
  TIdExceptionThreadEvent OnThreadException;
  /// Fired on the thread when its loop finds it stopped.
  TIdNotifyThreadEvent OnThreadStopped;

 protected:
  void Execute() final { ThreadBody(); }

  virtual void FinishRun() {}
  virtual void FinishExecute() {}
  virtual void PrepareExecute() {}
  virtual void PrepareRun() {}
  /// Ends a run phase: destroys the yarn and the owned data.
  virtual void ReleaseRunData();
  virtual void ReportException(const Exception& exception);
  virtual void NotifyStopped();
  /// Answer true to keep the loop going after `RunStep()` raised `exception`.
  virtual bool AbsorbRunException(const Exception& exception);
  /// One step of the run phase; runs on the thread.
  virtual void RunStep() = 0;

 private:
  void ThreadBody();
  void RunPhase();
  void DoReleaseRunData();

  TIdCriticalSection stateLock_;
  bool stopped_;                 // guarded by stateLock_
  bool cleanupPending_ = false;  // touched by the thread, or by its destroyer once the body is over
  bool runInLoop_;
  std::string debugName_;
  TIdThreadStopMode stopBehaviour_ = TIdThreadStopMode::smTerminate;
  std::unique_ptr<TIdYarn> yarn_;
};

/// A suspended, looping thread that runs one task: the task's prepare step, its step while it answers
/// true, its finish step. Owns the task. Its stack is the small connection stack unless told otherwise.
class TIdThreadWithTask : public TIdThread {
 public:
  explicit TIdThreadWithTask(std::unique_ptr<TIdTask> task = nullptr, std::string name = "",
                             std::size_t stackSize = kIdConnectionThreadStackSize);
  ~TIdThreadWithTask() override;

  TIdTask* Task() const { return task_.get(); }
  /// Set before the thread is started.
  void SetTask(std::unique_ptr<TIdTask> task) { task_ = std::move(task); }

 protected:
  void PrepareRun() override;
  void RunStep() override;
  void FinishRun() override;

 private:
  std::unique_ptr<TIdTask> task_;
};

}  // namespace httpserver
