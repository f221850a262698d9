// The connection context: the task that serves one accepted connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/IdBandwidthLimits.h"
#include "core/IdConnectionStatus.h"
#include "core/IdIntercept.h"
#include "core/IdTCPConnection.h"
#include "core/IdTask.h"
#include "core/IdThreadSafe.h"

namespace httpserver {

class TIdContext;

/// The server's list of live contexts.
using TIdContextThreadList = TIdThreadSafeList<TIdContext>;

/// One accepted connection as a task. Made on the thread that accepted it (which then serves it),
/// where it registers itself in its home list; owned and destroyed by its connection's thread,
/// leaving the list first.
class TIdContext : public TIdTask {
 public:
  /// Stores the connection (owned), the yarn and the home list, and adds itself to the list.
  TIdContext(std::unique_ptr<TIdTCPConnection> connection, TIdYarn* yarn, TIdContextThreadList* list);
  /// Leaves the home list, then destroys the connection (if owned) and the task's data.
  ~TIdContext() override;

  TIdTCPConnection* Connection() const { return connection_.get(); }
  /// The context destroys its connection (true when made).
  bool ConnectionOwned = true;
  /// The list this context registered itself in, or none.
  TIdContextThreadList* HomeList() const { return homeList_; }

  /// Called as the task's step on the connection's thread; answers whether to step again.
  std::function<bool(TIdContext& context)> RunCallback;
  /// Called as the task's prepare step on the connection's thread.
  std::function<void(TIdContext& context)> BeforeRunCallback;
  /// Called as the task's finish step on the connection's thread.
  std::function<void(TIdContext& context)> AfterRunCallback;

  /// The connection waits between requests and may be closed to make room for a new one; set by the
  /// protocol on the connection's thread, read by the listener.
  bool Idle() const { return idle_.load(); }
  void SetIdle(bool value) { idle_ = value; }
  /// The server asked this connection to close to make room for a new one: it no longer counts
  /// against the connection limit, though its thread may still be ending it. Set and read with the
  /// home list locked.
  bool GaveUpPlace() const { return gaveUpPlace_; }
  void GiveUpPlace() { gaveUpPlace_ = true; }

  /// The intercept a server gave this connection, owned until the server takes it back.
  std::unique_ptr<TIdConnectionIntercept> ConnectionIntercept;

  /// What the connection is doing, for anyone to copy: updated on the connection's thread.
  TIdConnectionStatus& Status() { return status_; }
  const TIdConnectionStatus& Status() const { return status_; }
  /// Paces the connection's sends by its server's bandwidth limits; given by the server when the
  /// connection starts. Outlives the connection's IO handler, which refers to it.
  std::unique_ptr<TIdSendThrottle> SendThrottle;

  void TaskPrepare() override;
  /// RunCallback's answer, or true without one.
  bool TaskStep() override;
  void TaskFinish() override;

 private:
  std::unique_ptr<TIdTCPConnection> connection_;
  TIdContextThreadList* homeList_;
  std::atomic<bool> idle_{false};
  bool gaveUpPlace_ = false;
  TIdConnectionStatus status_;
};

}  // namespace httpserver
