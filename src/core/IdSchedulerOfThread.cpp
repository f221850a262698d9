/*
 * Ties each yarn to a worker thread that owns it, so destroying the thread also destroys the yarn
 * and takes it off the scheduler's live list. LaunchYarn starts the suspended thread; StopYarn
 * ends a running one or discards one never started.
 */
#include "core/IdSchedulerOfThread.h"

namespace httpserver {

TIdYarnOfThread& TIdYarnOfThread::Make(TIdScheduler& scheduler, TIdThreadWithTask& thread) {
  auto* yarn = new TIdYarnOfThread(scheduler, thread);  // private constructor: make_unique cannot reach it
  thread.SetYarn(std::unique_ptr<TIdYarn>(yarn));
  return *yarn;
}

TIdYarnOfThread::~TIdYarnOfThread() {
  if (scheduler_) scheduler_->ForgetYarn(this);
}

TIdSchedulerOfThread::TIdSchedulerOfThread()
    : WorkerThreadKind(
          [](const std::string& name) { return std::make_unique<TIdThreadWithTask>(nullptr, name); }) {}

TIdSchedulerOfThread::~TIdSchedulerOfThread() {
  // Has to run here: in the base destructor, StopYarn would no longer reach this class's override.
  StopAllYarns();
}

std::unique_ptr<TIdThreadWithTask> TIdSchedulerOfThread::MakeWorkerThread() {
  if (!WorkerThreadKind) throw EIdException("Thread must be specified for the scheduler.");
  // With a maximum of 10, a call passes with 10 live yarns and raises with 11.
  if (maxThreads_ != 0 && !LiveYarns().IsCountLessThan(static_cast<std::size_t>(maxThreads_) + 1)) {
    throw EIdSchedulerMaxThreadsExceeded("The maximum number of threads for this scheduler is exceeded.");
  }
  auto thread = WorkerThreadKind(Format("%s User", Name().c_str()));
  if (thread && threadPriority_ != TThreadPriority::tpNormal) thread->SetPriority(threadPriority_);
  return thread;
}

void TIdSchedulerOfThread::LaunchYarn(TIdYarn* yarn, std::unique_ptr<TIdTask> task) {
  auto& threadYarn = dynamic_cast<TIdYarnOfThread&>(*yarn);
  TIdThreadWithTask* thread = threadYarn.Thread();
  // The task must be in place before the thread starts running.
  thread->SetTask(std::move(task));
  thread->StartThread();
}

void TIdSchedulerOfThread::StopYarn(TIdYarn* yarn) {
  if (yarn == nullptr) throw EIdException("Yarn must be specified.");
  auto& threadYarn = dynamic_cast<TIdYarnOfThread&>(*yarn);
  TIdThreadWithTask* thread = threadYarn.Thread();
  if (thread == nullptr) return;
  if (thread->Suspended()) {
    // Never started: destroy it here. It runs nothing of its task, and its yarn (owned by the
    // thread) leaves LiveYarns on the way.
    threadYarn.ClearThread();
    // The thread dies at the end of this block and `yarn` with it, so neither pointer may be used
    // afterwards.
    std::unique_ptr<TIdThreadWithTask> discard(thread);
  } else {
    thread->StopThread();
  }
}

}  // namespace httpserver
