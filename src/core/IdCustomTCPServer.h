// The generic TCP server: bindings, connection threads from a scheduler that accept their
// connections themselves, one context per connection, and the per-connection steps that protocol
// servers override.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/IdBandwidthLimits.h"
#include "core/IdComponent.h"
#include "core/IdContext.h"
#include "core/IdException.h"
#include "core/IdScheduler.h"
#include "core/IdServerIOHandler.h"
#include "core/IdServerIntercept.h"
#include "core/IdSocketHandle.h"
#include "core/IdTCPConnection.h"
#include "core/IdThread.h"
#include "core/IdThreadSafe.h"

namespace httpserver {

/// Whether listening sockets get the reuse-address option before the bind. On Linux the
/// system-dependent choice is to set it (so a port can be listened on again while connections it
/// served are in TIME_WAIT); rsFalse leaves the option alone.
enum class TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };

class TIdCustomTCPServer;
class TIdListenerThread;

/// Server status text when accepting fails for lack of resources; %s is the system's reason.
inline constexpr const char* RSAcceptShortage =
    "Accepting connections failed: %s Waiting before the next try.";

/// Event (context), on the connection's thread.
using TIdServerThreadEvent = std::function<void(TIdContext& context)>;
/// Event (context, exception).
using TIdServerThreadExceptionEvent = std::function<void(TIdContext& context, const Exception& exception)>;
/// Event (listener thread, exception), on an accepting thread or the listener thread.
using TIdListenExceptionEvent = std::function<void(TIdListenerThread& thread, const Exception& exception)>;
/// Makes the context of an accepted connection; it registers itself in `list`.
using TIdContextClass = std::function<std::unique_ptr<TIdContext>(
    std::unique_ptr<TIdTCPConnection> connection, TIdYarn* yarn, TIdContextThreadList* list)>;

/// Keeps the accepting of one binding going. Connections are accepted by the server's connection
/// threads themselves: a thread waits in accept on the listening socket, serves the connection it
/// takes from accept to close on its own, and then waits in accept again (unless a few others wait
/// already, see kMaxWaitingAcceptors). A thread that waited `kAcceptorIdleTime` without a client
/// ends, unless it is the binding's last waiting one. The system wakes one waiting thread per
/// connection.
///
/// A thread that takes a connection while no other waits makes sure another one will: at once when
/// no other thread serves a connection; otherwise the listener thread looks after
/// `kAcceptorGrace`. Under load a thread that ends its connection soon comes back to accept and
/// takes the next one queued without sleeping (its request has usually arrived by then too), so
/// connections wait in the queue for a moment rather than each waking a thread of its own. The
/// listener starts threads only for connections left queued while no thread came back to accept
/// within that time (all busy with long connections), one per waiting connection; with many threads
/// serving it waits a few looks longer (see kServingPerLook). When it is called to watch again after
/// only a few connections (kTakenPerWatch), the threads hold their connections long against the
/// pace of new ones (TLS handshakes wait on the client several times): it then starts one more
/// thread to wait in accept at once, so that each connection does not call it again.
///
/// The listener thread runs the binding's set-up (OnBeforeAcceptLoop), starts the first accepting
/// thread and then waits, watching as above, until the server stops it. Made, started, stopped and
/// destroyed by its server.
class TIdListenerThread : public TIdThread {
 public:
  /// Most threads that wait in accept on one binding at once; one more that ends a connection ends.
  /// Few: every waiting thread is woken by a connection of its own, mostly before the client has
  /// written anything, so it sleeps once more in its first receive; under load a thread that ends a
  /// connection finds the next one queued, with its request arrived. This many where connections
  /// begin with a handshake that waits on the client (TLS, see
  /// TIdServerIOHandler::HandshakeFirst): their threads are held long against the pace of new
  /// connections, and each one that arrives with none waiting would cost the listener's watch.
  static constexpr int kMaxWaitingAcceptors = 4;
  /// The same for other connections, whose threads come back to accept within moments.
  static constexpr int kMaxWaitingPlainAcceptors = 2;
  /// Most threads the listener starts at one look, for connections left waiting in the queue.
  static constexpr int kMaxStartsPerLook = 64;
  /// Every this many threads serving add one kAcceptorGrace to the wait before the listener starts
  /// threads for connections left waiting.
  static constexpr int kServingPerLook = 8;
  /// Most kAcceptorGrace added that way.
  static constexpr int kMaxExtraLooks = 4;
  /// How long a thread waits in accept for a client before it ends (unless it is the last one).
  static constexpr std::chrono::milliseconds kAcceptorIdleTime{2000};
  /// How long connections may wait in the queue, while no thread waits in accept, for a thread that
  /// ends its connection before the listener starts threads for them.
  static constexpr std::chrono::milliseconds kAcceptorGrace{1};
  /// The listener is called to watch again after fewer connections than this were taken: threads
  /// hold their connections long against the pace of new ones (TLS handshakes, slow clients), so
  /// it starts one more thread to wait in accept at once rather than watch again and again.
  static constexpr std::uint64_t kTakenPerWatch = 8;

  TIdListenerThread(TIdCustomTCPServer& server, TIdSocketHandle& binding);
  ~TIdListenerThread() override;

  /// The binding it accepts on.
  TIdSocketHandle& ListenBinding() const { return binding_; }
  TIdCustomTCPServer& HostServer() const { return server_; }
  /// Fired on this thread before accepting starts (copied from the server's OnBeforeListenerRun).
  TIdNotifyThreadEvent OnBeforeAcceptLoop;

  /// Ends accepting: threads waiting in accept (woken by the release of the listening socket) end,
  /// a connection taken from now on is closed at once, and this thread's wait ends. Any thread.
  void StopAccepting();
  /// StopAccepting was called.
  bool AcceptingStopped() const { return stopped_.load(); }

 protected:
  /// One turn of a connection thread in the accepting role: accepts a connection, makes its
  /// context and serves it to its end on the calling thread. False when the thread is to end:
  /// accepting stopped, or enough other threads wait in accept. Failures of the accept and of the
  /// context's set-up are reported through the server's OnListenException; a connection's own
  /// failure ends that connection only. `accepting` tells whether the thread is counted as one in
  /// the accepting role (it is when it comes and when it goes back to accept).
  virtual bool AcceptAndServe(TIdThread& thread, TIdYarn* yarn, bool& accepting);
  /// Starts one more connection thread that waits in accept on the binding; false when none could
  /// be started (reported) or accepting stopped.
  bool StartAcceptor();
  /// Starts the first accepting thread, then watches for connections left without one until
  /// StopAccepting.
  void RunStep() override;
  void PrepareRun() override;
  /// Releases the binding's socket.
  void FinishRun() override;

 private:
  class TAcceptTask;

  /// Runs the context's steps on the calling thread as a connection thread would: the prepare
  /// step (an error there skips the rest), the steps while they answer true and the thread is not
  /// stopped, the finish step.
  static void ServeContext(TIdThread& thread, TIdContext& context);
  /// Asks the listener thread to watch: no thread waits in accept while others serve.
  void WantAcceptor();
  /// The listener's watch, from WantAcceptor until a thread waits in accept again (or accepting
  /// stops): every kAcceptorGrace, threads for the connections still queued if none was taken
  /// since the last look.
  void WatchAccepting();

  TIdCustomTCPServer& server_;
  TIdSocketHandle& binding_;
  const int maxWaitingAcceptors_;            // kMaxWaitingAcceptors or kMaxWaitingPlainAcceptors
  std::atomic<int> acceptors_{0};            // threads in the accepting role, waiting in accept or about to
  std::atomic<int> serving_{0};              // threads serving a connection they took
  std::atomic<std::uint64_t> accepted_{0};   // connections taken so far
  std::atomic<bool> acceptorWanted_{false};  // the listener is to watch (or stop)
  std::uint64_t takenAtWatch_ = 0;           // accepted_ when the listener last began to watch
  // The listener sleeps on these until acceptorWanted_. A condition variable rather than an atomic
  // wait, which yields the processor a few times before it sleeps: under load each yield is a
  // switch to another thread and back.
  std::mutex wantLock_;
  std::condition_variable wanted_;
  std::atomic<bool> stopped_{false};
  std::mutex startLock_;  // a start of an accepting thread and StopAccepting, one at a time
  bool started_ = false;  // the first accepting thread was started (this thread only)
};

/// A TCP server. Owns its bindings, its listener threads while active, and the scheduler and server
/// IO handler it makes itself at activation when none is set; refers to a scheduler, server IO
/// handler or intercept set from outside, and forgets them when they are destroyed elsewhere.
///
/// `Active` and the other settings belong to one controlling thread. Each connection runs on a
/// thread of its own: `ContextStarting` (with `PrepareConnection` and OnConnect), then
/// `ServeConnection` while it answers true, then `ContextFinished` (with OnDisconnect). Errors of a
/// connection end that connection only (and skip OnDisconnect when the connect step failed).
///
/// A subclass that overrides the `Active` setter sets `Active` to false in its own destructor; the
/// base destructor can only run the base deactivation.
class TIdCustomTCPServer : public TIdComponent {
 public:
  TIdCustomTCPServer();
  ~TIdCustomTCPServer() override;

  // ---- Settings ---------------------------------------------------------------------------------
  bool Active() const { return active_.load(std::memory_order_acquire); }
  /// True: activation (bind and listen on every binding, start the listeners); false: deactivation
  /// (stop the listeners, close every connection, wait for every connection thread).
  virtual void SetActive(bool value);
  /// The local addresses to listen on.
  TIdSocketHandles& Bindings() { return bindings_; }
  /// Copies the given bindings item by item.
  virtual void SetBindings(const TIdSocketHandles& value);
  /// Port of every new binding (0 here).
  int DefaultPort() const { return bindings_.DefaultPort(); }
  virtual void SetDefaultPort(int value);
  /// Optional factory of connection intercepts; referred to, not owned.
  TIdServerIntercept* Intercept() const { return intercept_; }
  virtual void SetIntercept(TIdServerIntercept* value);
  /// The server handler that accepts connections; made at activation when none is set. Set it
  /// while the server is inactive.
  TIdServerIOHandler* IOHandler() const { return ioHandler_; }
  virtual void SetIOHandler(TIdServerIOHandler* value);
  /// Backlog of every listening socket (15).
  int ListenQueue() const { return listenQueue_; }
  void SetListenQueue(int value) { listenQueue_ = value; }
  /// Whether accepted connections hold small sends back while earlier ones are unacknowledged
  /// (Nagle's algorithm, the system's default). Off, each send leaves at once; set on the listening
  /// socket at activation, and the accepted sockets take it from there.
  bool UseNagle() const { return useNagle_; }
  void SetUseNagle(bool value) { useNagle_ = value; }
  /// Most connections served at once; 0 or less: no limit. At the limit, a connection that waits
  /// between requests (its context is Idle) is asked to close and the new one takes its place at
  /// once (the closed one's thread may still be ending it); with none idle the new one is closed.
  /// The check and the new connection's registration are one step under the contexts list's lock,
  /// so threads that accept at the same moment cannot pass the limit together.
  int MaxConnections() const { return maxConnections_.load(); }
  void SetMaxConnections(int value) { maxConnections_ = value; }
  TIdReuseSocket ReuseSocket() const { return reuseSocket_; }
  void SetReuseSocket(TIdReuseSocket value) { reuseSocket_ = value; }
  /// Stored with the component; deactivation does not consult it (5000).
  int TerminateWaitTime() const { return terminateWaitTime_; }
  void SetTerminateWaitTime(int value) { terminateWaitTime_ = value; }
  /// Runs the connection contexts; made at activation when none is set.
  TIdScheduler* Scheduler() const { return scheduler_; }
  /// Raises EIdException "Cannot change the scheduler while the server is Active." while active.
  virtual void SetScheduler(TIdScheduler* value);

  /// Bytes per second that all connections together may send; 0: unlimited (the default). May be
  /// changed at any time from any thread: running transfers follow within a fraction of a second.
  std::int64_t MaxRate() const { return bandwidthLimits_.MaxRate(); }
  void SetMaxRate(std::int64_t bytesPerSecond) { bandwidthLimits_.SetMaxRate(bytesPerSecond); }
  /// Bytes per second that each connection may send; 0: unlimited (the default). As MaxRate.
  std::int64_t MaxRatePerConnection() const { return bandwidthLimits_.MaxRatePerConnection(); }
  void SetMaxRatePerConnection(std::int64_t bytesPerSecond) {
    bandwidthLimits_.SetMaxRatePerConnection(bytesPerSecond);
  }

  /// A copy of the status of every live connection, in the order they were accepted. Any thread;
  /// holds the list of contexts only for the copy.
  std::vector<TIdConnectionInfo> ConnectionSnapshot();
  /// Asks the live connection whose status has `connectionId` to close (its thread then closes and
  /// ends it); false when there is none. Any thread.
  bool CloseConnectionById(std::uint64_t connectionId);

  /// The scheduler / server handler was made by the server (and is destroyed by it).
  bool OwnsScheduler() const { return ownedScheduler_ != nullptr; }
  bool OwnsIOHandler() const { return ownedIOHandler_ != nullptr; }
  /// The live contexts; each adds itself when made and leaves when destroyed.
  TIdContextThreadList& Contexts() { return contexts_; }
  /// Makes the contexts (a plain TIdContext by default). Called on the accepting thread with the
  /// contexts list locked, so that the connection limit holds: keep it short.
  TIdContextClass ContextKind;

  // ---- Events -----------------------------------------------------------------------------------
  /// After all bindings are bound, on the activating thread.
  TNotifyEvent OnAfterBind;
  /// On each listener thread before its accept loop.
  TIdNotifyThreadEvent OnBeforeListenerRun;
  /// Assignable; the server never fires it.
  TIdServerThreadEvent OnBeforeConnect;
  /// On a connection's thread before its work starts.
  TIdServerThreadEvent OnConnect;
  /// On a connection's thread after its work ends.
  TIdServerThreadEvent OnDisconnect;
  /// On a connection's thread, for a failure that a protocol reports through NotifyException
  /// (other connection errors end their connection quietly).
  TIdServerThreadExceptionEvent OnException;
  /// On an accepting thread when accepting or setting up a connection fails (with the binding's
  /// listener thread), or on the listener thread when no accepting thread could be started.
  TIdListenExceptionEvent OnListenException;
  /// On a connection's thread, once per step of the base ServeConnection.
  TIdServerThreadEvent OnWorkStep;

 protected:
  friend class TIdListenerThread;

  /// Runs before activation; nothing here.
  virtual void CheckCanActivate() {}
  /// Runs on the thread that accepted the connection (and serves it) for each new context before
  /// its first step; nothing here.
  virtual void ContextMade(TIdContext& context);
  /// The connection's first step: its status and send throttle, the intercept set-up, then
  /// PrepareConnection.
  virtual void ContextStarting(TIdContext& context);
  /// The connection's last step: NotifyDisconnect, then the intercept is taken off.
  virtual void ContextFinished(TIdContext& context);
  virtual void NotifyAfterBind();
  /// Fires OnBeforeConnect; never called by the server.
  virtual void NotifyBeforeConnect(TIdContext& context);
  /// Fires OnConnect, on the connection's thread.
  virtual void PrepareConnection(TIdContext& context);
  /// Fires OnDisconnect, on the connection's thread.
  virtual void NotifyDisconnect(TIdContext& context);
  /// One work step: fires OnWorkStep, then answers whether the connection is still connected.
  virtual bool ServeConnection(TIdContext& context);
  /// Runs on the accepting thread when a connection is refused by MaxConnections; nothing here.
  virtual void ConnectionLimitReached(TIdIOHandler& handler);
  /// Activation, on the controlling thread.
  virtual void StartListening();
  /// Deactivation, on the controlling thread.
  virtual void StopListening();
  /// Fires OnException, on the connection's thread.
  virtual void NotifyException(TIdContext& context, const Exception& exception);
  /// Reports through OnStatus that accepting fails for lack of resources, once per such time; on
  /// an accepting thread.
  virtual void NotifyAcceptShortage(int socketError);
  /// Fires OnListenException, on the accepting (or listener) thread.
  void NotifyListenException(TIdListenerThread& thread, const Exception& exception);
  void Notification(TIdBaseComponent& component, TOperation operation) override;

 private:
  void StopListenerThreads();
  /// Asks every connection to close; then waits for every connection thread.
  void EndAllConnections();
  /// Makes and registers the context of an accepted connection when MaxConnections leaves room,
  /// checked and registered under the contexts list's lock; otherwise ConnectionLimitReached, the
  /// connection is closed and none is returned. On the accepting thread.
  std::unique_ptr<TIdContext> AdmitConnection(std::unique_ptr<TIdTCPConnection> connection, TIdYarn* yarn);
  /// Whether one more connection fits under MaxConnections, making room by CloseAnIdleConnection
  /// when needed. With the contexts list locked.
  bool HasRoomForConnection(const std::vector<TIdContext*>& contexts);
  /// Asks one connection that waits between requests to close (its thread ends it), and takes its
  /// place from the limit; false when none does. With the contexts list locked.
  bool CloseAnIdleConnection(const std::vector<TIdContext*>& contexts);
  /// Deactivates after a failed activation (through the overridable setter) and releases sockets.
  void RollBackActivation();
  void InstallScheduler(TIdScheduler* value);

  std::atomic<bool> active_{false};
  TIdSocketHandles bindings_;
  TIdServerIntercept* intercept_ = nullptr;
  TIdServerIOHandler* ioHandler_ = nullptr;
  std::unique_ptr<TIdServerIOHandler> ownedIOHandler_;
  TIdScheduler* scheduler_ = nullptr;
  std::unique_ptr<TIdScheduler> ownedScheduler_;
  int listenQueue_ = 15;
  bool useNagle_ = true;
  std::atomic<int> maxConnections_{0};  // read by the accepting threads
  TIdReuseSocket reuseSocket_ = TIdReuseSocket::rsOSDependent;
  int terminateWaitTime_ = 5000;
  TIdBandwidthLimits bandwidthLimits_;
  TIdContextThreadList contexts_;
  std::unique_ptr<TIdThreadSafeList<TIdListenerThread>> listeners_;
};

}  // namespace httpserver
