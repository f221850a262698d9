#include "core/IdThread.h"

#include <exception>
#include <mutex>

namespace httpserver {

TIdThread::TIdThread(bool createSuspended, bool loop, std::string name, std::size_t stackSize)
    : TThread(createSuspended, stackSize),
      stopped_(createSuspended),
      runInLoop_(loop),
      debugName_(std::move(name)) {}

TIdThread::~TIdThread() {
  SetFreeOnTerminate(false);
  RequestTerminate();
  // A body still running (or waiting at its gate) is ended before the data it uses goes.
  EndBody();
  if (cleanupPending_) DoReleaseRunData();
  yarn_.reset();
  // Let any thread still inside a control operation leave the lock before it is destroyed.
  std::lock_guard<TIdCriticalSection> guard(stateLock_);
}

bool TIdThread::IsStopped() {
  std::lock_guard<TIdCriticalSection> guard(stateLock_);
  return Terminated() || stopped_ || Suspended();
}

void TIdThread::StartThread() {
  std::lock_guard<TIdCriticalSection> guard(stateLock_);
  if (!IsStopped()) return;
  stopped_ = Terminated();
  Start();
}

void TIdThread::StopThread() {
  std::lock_guard<TIdCriticalSection> guard(stateLock_);
  if (IsStopped()) return;
  if (stopBehaviour_ == TIdThreadStopMode::smTerminate) RequestTerminate();
  stopped_ = true;
}

void TIdThread::RequestTerminate() {
  std::lock_guard<TIdCriticalSection> guard(stateLock_);
  stopped_ = true;
  Terminate();
}

void TIdThread::TerminateAndWaitFor() {
  if (FreeOnTerminate()) {
    throw EIdThreadTerminateAndWaitFor("Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  RequestTerminate();
  StartThread();  // a suspended thread must run to see the request
  WaitFor();
}

void TIdThread::ReleaseRunData() {
  DoReleaseRunData();
}

void TIdThread::DoReleaseRunData() {
  cleanupPending_ = false;
  yarn_.reset();
  OwnedData.reset();
}

void TIdThread::ReportException(const Exception& exception) {
  if (OnThreadException) OnThreadException(*this, exception);
}

void TIdThread::NotifyStopped() {
  if (OnThreadStopped) OnThreadStopped(*this);
}

bool TIdThread::AbsorbRunException(const Exception&) {
  return false;
}

void TIdThread::ThreadBody() {
  if (debugName_.empty()) debugName_ = "IdThread (unknown)";
  NameThreadForDebugging(debugName_);
  std::exception_ptr failure;
  try {
    PrepareExecute();
    try {
      while (!Terminated()) {
        if (IsStopped()) {
          NotifyStopped();
          bool suspend = false;
          {
            // Checked and marked under the state lock, so a StartThread in between is not lost.
            std::lock_guard<TIdCriticalSection> guard(stateLock_);
            if (IsStopped()) {
              if (Terminated()) break;
              MarkSuspended();
              suspend = true;
            }
          }
          if (suspend) {
            WaitWhileSuspended();
            if (Terminated()) break;
          }
        }
        cleanupPending_ = true;
        try {
          RunPhase();
        } catch (...) {
          ReleaseRunData();
          throw;
        }
        ReleaseRunData();
      }
    } catch (...) {
      FinishExecute();
      throw;
    }
    FinishExecute();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Every error ends here: reported, and the thread terminates; nothing else hears of it.
    try {
      try {
        std::rethrow_exception(failure);
      } catch (const Exception& error) {
        ReportException(error);
      } catch (const std::exception& error) {
        ReportException(Exception(error.what()));
      } catch (...) {
        ReportException(Exception("Unknown exception"));
      }
    } catch (...) {
      // A failing report handler changes nothing.
    }
    RequestTerminate();
  }
  // A body stopped before its first run phase still holds its yarn. It leaves the scheduler's live
  // list now, while this object is whole: a self-destroying thread would otherwise stay listed into
  // its destructor, where a stop pass over the list could still call it.
  yarn_.reset();
}

void TIdThread::RunPhase() {
  auto step = [this] {
    try {
      RunStep();
    } catch (const Exception& error) {
      if (AbsorbRunException(error)) return;
      RequestTerminate();
      throw;
    }
  };
  try {
    PrepareRun();
    try {
      if (runInLoop_) {
        while (!IsStopped()) step();
      } else {
        step();
      }
    } catch (...) {
      FinishRun();
      throw;
    }
    FinishRun();
  } catch (...) {
    RequestTerminate();
    throw;
  }
}

TIdThreadWithTask::TIdThreadWithTask(std::unique_ptr<TIdTask> task, std::string name, std::size_t stackSize)
    : TIdThread(true, true, std::move(name), stackSize), task_(std::move(task)) {}

TIdThreadWithTask::~TIdThreadWithTask() {
  EndBody();  // the task must outlive any step that could still run
  task_.reset();
}

void TIdThreadWithTask::PrepareRun() {
  TIdThread::PrepareRun();
  if (task_) task_->TaskPrepare();
}

void TIdThreadWithTask::RunStep() {
  if (!task_ || !task_->TaskStep()) StopThread();
}

void TIdThreadWithTask::FinishRun() {
  if (task_) task_->TaskFinish();
  TIdThread::FinishRun();
}

}  // namespace httpserver
