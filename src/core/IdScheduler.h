// Schedulers: hand out yarns and start tasks on them.
#pragma once

#include <memory>

#include "core/IdComponent.h"
#include "core/IdException.h"
#include "core/IdTask.h"
#include "core/IdThreadSafe.h"
#include "core/IdYarn.h"

namespace httpserver {

HTTPSERVER_DECLARE_EXCEPTION(EIdSchedulerException, EIdException);
/// "The maximum number of threads for this scheduler is exceeded."
HTTPSERVER_DECLARE_EXCEPTION(EIdSchedulerMaxThreadsExceeded, EIdSchedulerException);

/// Hands out yarns and runs tasks on them. Keeps the list of the yarns handed out and not yet
/// destroyed; each yarn leaves that list itself, under its lock, when it is destroyed.
class TIdScheduler : public TIdBaseComponent {
 public:
  TIdScheduler() = default;
  ~TIdScheduler() override = default;

  /// A new yarn, registered in `LiveYarns`; called by a listener before each accept.
  virtual TIdYarn* ClaimYarn() = 0;
  /// Called once at server activation.
  virtual void PrepareScheduler() {}
  /// Removes `yarn` from `LiveYarns`; called by the yarn as it is destroyed, on any thread.
  virtual void ForgetYarn(TIdYarn* yarn);
  /// Makes `task` the yarn's work and starts it; the yarn's thread owns the task from here on.
  virtual void LaunchYarn(TIdYarn* yarn, std::unique_ptr<TIdTask> task) = 0;
  /// Stops the yarn's work after its current step (or drops it at once if it never started).
  virtual void StopYarn(TIdYarn* yarn) = 0;
  /// Stops every yarn and returns once none is left, looking again after 1 ms, then twice as long
  /// each time up to every 500 ms, without a time limit.
  virtual void StopAllYarns();

  /// The yarns handed out and not yet destroyed.
  TIdThreadSafeList<TIdYarn>& LiveYarns() { return liveYarns_; }

 private:
  TIdThreadSafeList<TIdYarn> liveYarns_;
};

}  // namespace httpserver
