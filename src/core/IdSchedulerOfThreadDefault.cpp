#include "core/IdSchedulerOfThreadDefault.h"

namespace httpserver {

std::unique_ptr<TIdThreadWithTask> TIdSchedulerOfThreadDefault::MakeWorkerThread() {
  auto thread = TIdSchedulerOfThread::MakeWorkerThread();
  if (thread) thread->SetFreeOnTerminate(true);
  return thread;
}

TIdYarn* TIdSchedulerOfThreadDefault::ClaimYarn() {
  std::unique_ptr<TIdThreadWithTask> thread = MakeWorkerThread();
  if (!thread) throw EIdException("Thread must be specified for the scheduler.");
  // From here the thread owns itself: it is destroyed by StopYarn while unstarted, or by itself.
  TIdYarnOfThread& yarn = TIdYarnOfThread::Make(*this, *thread.release());
  LiveYarns().Add(&yarn);
  return &yarn;
}

}  // namespace httpserver
