// Schedulers that run each yarn on a thread of its own, and the yarn that stands for such a thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/IdScheduler.h"
#include "core/IdThread.h"
#include "platform/Thread.h"

namespace httpserver {

/// A yarn served by one worker thread. Owned by that thread (destroyed when its run phase ends);
/// leaves its scheduler's `LiveYarns` as it is destroyed.
class TIdYarnOfThread : public TIdYarn {
 public:
  /// Makes a yarn for `thread` and hands it to the thread, which owns it from then on.
  static TIdYarnOfThread& Make(TIdScheduler& scheduler, TIdThreadWithTask& thread);
  ~TIdYarnOfThread() override;

  TIdScheduler* Scheduler() const { return scheduler_; }
  TIdThreadWithTask* Thread() const { return thread_; }
  /// Forgets the thread (before the thread is destroyed by someone else).
  void ClearThread() { thread_ = nullptr; }

 private:
  TIdYarnOfThread(TIdScheduler& scheduler, TIdThreadWithTask& thread)
      : scheduler_(&scheduler), thread_(&thread) {}

  TIdScheduler* scheduler_;
  TIdThreadWithTask* thread_;
};

/// Runs every yarn on a worker thread of its own. Threads are made before they are needed (one per
/// claimed yarn), suspended, and started when a task is launched on them.
class TIdSchedulerOfThread : public TIdScheduler {
 public:
  /// Makes a suspended worker thread with the given debugger name.
  using TWorkerThreadKind = std::function<std::unique_ptr<TIdThreadWithTask>(const std::string& name)>;

  TIdSchedulerOfThread();
  /// Stops every yarn and waits until none is left. A last resort: a yarn that ends while this runs
  /// calls ForgetYarn on an object whose destruction has begun, so owners call StopAllYarns first.
  ~TIdSchedulerOfThread() override;

  /// Most threads at once (0: no limit). Live yarns, which include the one each listener holds while
  /// it waits, may reach MaxThreads + 1.
  int MaxThreads() const { return maxThreads_; }
  void SetMaxThreads(int value) { maxThreads_ = value; }
  /// Priority given to each worker thread made.
  TThreadPriority ThreadPriority() const { return threadPriority_; }
  void SetThreadPriority(TThreadPriority value) { threadPriority_ = value; }
  /// Makes the worker threads; by default a plain `TIdThreadWithTask` with the connection stack.
  TWorkerThreadKind WorkerThreadKind;

  void LaunchYarn(TIdYarn* yarn, std::unique_ptr<TIdTask> task) override;
  void StopYarn(TIdYarn* yarn) override;
  /// A new suspended worker thread named "<scheduler name> User"; raises
  /// EIdSchedulerMaxThreadsExceeded when the limit is reached.
  virtual std::unique_ptr<TIdThreadWithTask> MakeWorkerThread();

 private:
  int maxThreads_ = 0;
  TThreadPriority threadPriority_ = TThreadPriority::tpNormal;
};

}  // namespace httpserver
