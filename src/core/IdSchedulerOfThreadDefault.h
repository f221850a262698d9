// The default scheduler: one self-destroying thread per connection.
#pragma once

#include "core/IdSchedulerOfThread.h"

namespace httpserver {

/// Hands out one new thread per yarn; each thread destroys itself, with its task, when it ends.
/// Thread creation stays behind `ClaimYarn`, so a scheduler that reuses parked threads can replace it.
class TIdSchedulerOfThreadDefault : public TIdSchedulerOfThread {
 public:
  TIdSchedulerOfThreadDefault() = default;
  ~TIdSchedulerOfThreadDefault() override = default;

  /// Makes a suspended worker thread and its yarn and registers the yarn in `LiveYarns`.
  /// Runs when an accepting thread is started, and on an accepting thread that takes a connection
  /// while no other waits.
  TIdYarn* ClaimYarn() override;
  std::unique_ptr<TIdThreadWithTask> MakeWorkerThread() override;
};

}  // namespace httpserver
