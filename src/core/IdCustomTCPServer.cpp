#include "core/IdCustomTCPServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "core/IdIOHandlerSocket.h"
#include "core/IdSchedulerOfThreadDefault.h"
#include "core/IdServerIOHandlerStack.h"
#include "core/IdStack.h"
#include "platform/Socket.h"
#include "platform/SysUtils.h"

namespace httpserver {

// ---- TIdListenerThread ---------------------------------------------------------------------------

/// The work of a connection thread in the accepting role: accept, serve, and again.
class TIdListenerThread::TAcceptTask : public TIdTask {
 public:
  TAcceptTask(TIdListenerThread& listener, TIdYarn* yarn) : TIdTask(yarn), listener_(listener) {}

  bool TaskStep() override {
    auto* thread = dynamic_cast<TIdThread*>(TThread::Current());
    return thread != nullptr && listener_.AcceptAndServe(*thread, Yarn(), accepting_);
  }
  /// A thread that ends in the accepting role leaves it.
  void TaskFinish() override {
    if (accepting_) --listener_.acceptors_;
  }

 private:
  TIdListenerThread& listener_;
  bool accepting_ = true;  // counted in the listener's acceptors_ (it was when the task was made)
};

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer& server, TIdSocketHandle& binding)
    : TIdThread(true, true, ""),
      server_(server),
      binding_(binding),
      maxWaitingAcceptors_(server.IOHandler() != nullptr && server.IOHandler()->HandshakeFirst()
                               ? kMaxWaitingAcceptors
                               : kMaxWaitingPlainAcceptors) {}

TIdListenerThread::~TIdListenerThread() {
  StopAccepting();
  EndBody();
}

void TIdListenerThread::PrepareRun() {
  TIdThread::PrepareRun();
  if (OnBeforeAcceptLoop) OnBeforeAcceptLoop(*this);
}

void TIdListenerThread::RunStep() {
  if (!started_) {
    started_ = true;
    StartAcceptor();
  }
  while (!AcceptingStopped()) {
    {
      std::unique_lock lock(wantLock_);
      wanted_.wait(lock, [this] { return acceptorWanted_.load(); });
    }
    WatchAccepting();
  }
  StopThread();
}

void TIdListenerThread::WantAcceptor() {
  if (!acceptorWanted_.exchange(true)) {
    // Taken between the change and the notice, so that a listener about to sleep cannot miss it.
    std::lock_guard guard(wantLock_);
    wanted_.notify_one();
  }
}

void TIdListenerThread::WatchAccepting() {
  std::uint64_t seen = accepted_.load();
  const bool soonAgain = seen - takenAtWatch_ < kTakenPerWatch;
  takenAtWatch_ = seen;
  if (soonAgain) {
    acceptorWanted_.store(false);
    if (acceptors_.load() == 0) StartAcceptor();
    return;
  }
  int stillLooks = 0;  // looks in a row that saw connections queued and none taken
  while (!AcceptingStopped()) {
    std::this_thread::sleep_for(kAcceptorGrace);
    // Cleared before the look at acceptors_: a thread that takes a connection after the look sets
    // it again, so no request to watch is lost.
    acceptorWanted_.store(false);
    if (AcceptingStopped() || acceptors_.load() > 0) return;
    acceptorWanted_.store(true);
    const TSocketRef socket = binding_.Socket();
    if (socket == nullptr) return;
    const int queued = SocketPendingConnections(socket->Fd());
    const std::uint64_t taken = accepted_.load();
    stillLooks = queued != 0 && taken == seen ? stillLooks + 1 : 0;
    if (queued == 0) {
      // Nothing waits: the next connection is looked at a moment after it comes (or a thread
      // comes back to accept first).
      SocketWaitReadable(socket->Fd(), static_cast<int>(kAcceptorIdleTime.count()));
    } else if (stillLooks > std::min(serving_.load() / kServingPerLook, kMaxExtraLooks)) {
      // No thread came back for them: a thread for each connection left waiting. With many threads
      // serving, a moment without an accept more likely means they share the processors than that
      // they are held by long connections: the more there are, the longer (up to a limit) the
      // wait before more.
      stillLooks = 0;
      const int wanted = std::clamp(queued, 1, kMaxStartsPerLook);
      for (int i = 0; i < wanted; ++i) {
        if (!StartAcceptor()) {
          // No thread to be had: those serving come back to accept when their connections end.
          acceptorWanted_.store(false);
          return;
        }
      }
    }
    seen = accepted_.load();
  }
}

void TIdListenerThread::FinishRun() {
  TIdThread::FinishRun();
  binding_.ReleaseSocket();
}

void TIdListenerThread::StopAccepting() {
  {
    // Waits for a start in progress: from here no accepting thread is being started, and every one
    // started before is registered with the scheduler, which deactivation waits for.
    std::lock_guard guard(startLock_);
    stopped_.store(true);
  }
  acceptorWanted_.store(true);
  {
    std::lock_guard guard(wantLock_);
    wanted_.notify_all();
  }
  binding_.ReleaseSocket();  // wakes every thread waiting in accept on it
}

bool TIdListenerThread::StartAcceptor() {
  std::lock_guard guard(startLock_);
  TIdScheduler* scheduler = server_.Scheduler();
  if (scheduler == nullptr || AcceptingStopped()) return false;
  TIdYarn* yarn = nullptr;
  ++acceptors_;
  try {
    yarn = scheduler->ClaimYarn();
    TIdYarn* launched = yarn;
    yarn = nullptr;  // from here the yarn's thread owns the task and the yarn
    try {
      scheduler->LaunchYarn(launched, std::make_unique<TAcceptTask>(*this, launched));
    } catch (...) {
      scheduler->StopYarn(launched);
      throw;
    }
  } catch (const Exception& error) {
    --acceptors_;
    server_.NotifyListenException(*this, error);
    return false;
  } catch (const std::exception& error) {
    --acceptors_;
    server_.NotifyListenException(*this, Exception(error.what()));
    return false;
  }
  return true;
}

void TIdListenerThread::ServeContext(TIdThread& thread, TIdContext& context) {
  context.TaskPrepare();
  try {
    while (!thread.IsStopped() && context.TaskStep()) {
    }
  } catch (...) {
    context.TaskFinish();
    throw;
  }
  context.TaskFinish();
}

bool TIdListenerThread::AcceptAndServe(TIdThread& thread, TIdYarn* yarn, bool& accepting) {
  std::unique_ptr<TIdContext> context;
  bool serving = false;
  try {
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<TIdIOHandler> handler = server_.IOHandler()->AcceptClient(binding_, thread, yarn);
    if (!handler) {
      if (thread.IsStopped() || AcceptingStopped() || !binding_.HasSocket()) return false;
      // Nothing came for a while: one thread fewer waits, unless it is the last one. A handler that
      // cannot accept at all ends the thread as a stop would.
      if (std::chrono::steady_clock::now() - started < kAcceptorIdleTime / 2) return false;
      int count = acceptors_.load();
      while (count > 1 && !acceptors_.compare_exchange_weak(count, count - 1)) {
      }
      if (count <= 1) return true;
      accepting = false;
      return false;
    }
    // This thread serves what it took; someone else must wait for the next client meanwhile. With
    // other threads serving, one of them soon comes back for it (or the listener sees to it).
    accepting = false;
    ++accepted_;
    serving = true;
    const bool othersServing = serving_.fetch_add(1) > 0;
    if (--acceptors_ == 0) {
      if (othersServing) {
        WantAcceptor();
      } else {
        StartAcceptor();
      }
    }

    auto connection = std::make_unique<TIdTCPConnection>();
    connection->SetIOHandler(std::move(handler));
    context = server_.AdmitConnection(std::move(connection), yarn);
    if (context) {
      TIdCustomTCPServer* server = &server_;
      context->BeforeRunCallback = [server](TIdContext& c) { server->ContextStarting(c); };
      context->RunCallback = [server](TIdContext& c) { return server->ServeConnection(c); };
      context->AfterRunCallback = [server](TIdContext& c) { server->ContextFinished(c); };
      server_.ContextMade(*context);
      // Registered before this look: a deactivation either closes it with the others or is seen
      // here, so no connection taken while it runs is left open.
      if (AcceptingStopped() && context->Connection() != nullptr)
        context->Connection()->CloseConnection(false);
    }
  } catch (const Exception& error) {
    context.reset();
    server_.NotifyListenException(*this, error);
  } catch (const std::exception& error) {
    context.reset();
    server_.NotifyListenException(*this, Exception(error.what()));
  }
  if (context) {
    try {
      ServeContext(thread, *context);
    } catch (...) {
      // A connection's failure ends that connection only.
    }
    // A close another thread asked for is run here when the finish step did not run it (a failed
    // connect step skips that step): on this thread, before the connection goes.
    try {
      if (context->Connection() != nullptr) context->Connection()->CloseConnection(false);
    } catch (...) {
    }
    context.reset();
  }
  if (serving) --serving_;
  if (thread.IsStopped() || AcceptingStopped()) return false;
  // Back to accepting, unless enough threads wait there already.
  if (!accepting) {
    if (acceptors_.fetch_add(1) >= maxWaitingAcceptors_) {
      --acceptors_;
      return false;
    }
    accepting = true;
  }
  return true;
}

// ---- TIdCustomTCPServer --------------------------------------------------------------------------

TIdCustomTCPServer::TIdCustomTCPServer()
    : ContextKind(
          [](std::unique_ptr<TIdTCPConnection> connection, TIdYarn* yarn, TIdContextThreadList* list) {
            return std::make_unique<TIdContext>(std::move(connection), yarn, list);
          }) {}

TIdCustomTCPServer::~TIdCustomTCPServer() {
  TIdCustomTCPServer::SetActive(false);
  // Connection threads that let go of their yarn may still be destroying their context; the list
  // they leave must outlive them.
  while (!contexts_.IsEmpty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  DetachFreeNotifications();
  SetScheduler(nullptr);
  SetIOHandler(nullptr);
  SetIntercept(nullptr);
}

void TIdCustomTCPServer::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    CheckCanActivate();
    StartListening();
  } else {
    StopListening();
  }
}

void TIdCustomTCPServer::SetBindings(const TIdSocketHandles& value) {
  bindings_.Assign(value);
}

void TIdCustomTCPServer::SetDefaultPort(int value) {
  bindings_.SetDefaultPort(value);
}

void TIdCustomTCPServer::SetIntercept(TIdServerIntercept* value) {
  if (value == intercept_) return;
  if (intercept_ != nullptr) intercept_->RemoveFreeNotification(*this);
  intercept_ = value;
  if (intercept_ != nullptr) intercept_->FreeNotification(*this);
}

void TIdCustomTCPServer::SetIOHandler(TIdServerIOHandler* value) {
  if (value == ioHandler_) return;
  if (ioHandler_ != nullptr) {
    ioHandler_->RemoveFreeNotification(*this);
    ioHandler_->OnAcceptShortage = nullptr;
  }
  ioHandler_ = nullptr;
  ownedIOHandler_.reset();
  ioHandler_ = value;
  if (ioHandler_ != nullptr) {
    ioHandler_->FreeNotification(*this);
    ioHandler_->AttachScheduler(scheduler_);
    ioHandler_->OnAcceptShortage = [this](int socketError) { NotifyAcceptShortage(socketError); };
  }
}

void TIdCustomTCPServer::SetScheduler(TIdScheduler* value) {
  if (Active()) throw EIdException("Cannot change the scheduler while the server is Active.");
  InstallScheduler(value);
}

void TIdCustomTCPServer::InstallScheduler(TIdScheduler* value) {
  if (value == scheduler_) return;
  if (scheduler_ != nullptr) scheduler_->RemoveFreeNotification(*this);
  scheduler_ = nullptr;
  ownedScheduler_.reset();
  scheduler_ = value;
  if (scheduler_ != nullptr) scheduler_->FreeNotification(*this);
  if (ioHandler_ != nullptr) ioHandler_->AttachScheduler(scheduler_);
}

void TIdCustomTCPServer::Notification(TIdBaseComponent& component, TOperation operation) {
  if (operation == TOperation::opRemove) {
    // Only the pointers are compared: the component is already partly destroyed.
    if (&component == scheduler_) {
      scheduler_ = nullptr;
      if (ioHandler_ != nullptr) ioHandler_->AttachScheduler(nullptr);
    } else if (&component == ioHandler_) {
      ioHandler_ = nullptr;
    } else if (&component == intercept_) {
      intercept_ = nullptr;
    }
  }
  TIdComponent::Notification(component, operation);
}

void TIdCustomTCPServer::ContextMade(TIdContext&) {}

void TIdCustomTCPServer::ContextStarting(TIdContext& context) {
  TIdTCPConnection* connection = context.Connection();
  if (connection != nullptr && connection->IOHandler() != nullptr) {
    TIdIOHandler& handler = *connection->IOHandler();
    if (TIdIOHandlerSocket* socket = connection->SocketHandler();
        socket != nullptr && socket->Binding() != nullptr) {
      context.Status().SetPeer(socket->Binding()->RemoteIP(), socket->Binding()->RemotePort());
    }
    context.SendThrottle = std::make_unique<TIdSendThrottle>(bandwidthLimits_);
    handler.SetSendThrottle(context.SendThrottle.get());
    handler.SetConnectionStatus(&context.Status());
  }
  if (intercept_ != nullptr && connection != nullptr && connection->IOHandler() != nullptr) {
    std::unique_ptr<TIdConnectionIntercept> connectionIntercept = intercept_->Accept(connection);
    if (connectionIntercept) {
      connection->IOHandler()->SetIntercept(connectionIntercept.get());
      context.ConnectionIntercept = std::move(connectionIntercept);
      context.ConnectionIntercept->Connect(connection);
    }
  }
  PrepareConnection(context);
}

void TIdCustomTCPServer::ContextFinished(TIdContext& context) {
  TIdTCPConnection* connection = context.Connection();
  // The connection is closed on its own thread before it is reported gone, also when another
  // thread asked for the close.
  if (connection != nullptr) connection->CloseConnection(false);
  NotifyDisconnect(context);
  TIdIOHandler* handler = connection != nullptr ? connection->IOHandler() : nullptr;
  if (handler != nullptr && handler->Intercept() != nullptr) {
    TIdConnectionIntercept* connectionIntercept = handler->Intercept();
    // Closing the transport already told it when the peer closed first; tell it once only.
    if (connectionIntercept->Connection() != nullptr) connectionIntercept->Disconnect();
    handler->SetIntercept(nullptr);
    if (context.ConnectionIntercept.get() == connectionIntercept) context.ConnectionIntercept.reset();
  }
}

void TIdCustomTCPServer::NotifyAcceptShortage(int socketError) {
  if (!OnStatus) return;
  // Straight to the event, on the path accepts already take: no descriptor is free now, and a
  // sanitizer build needs one for its first check of any other call.
  const char* reason = SocketErrorText(socketError);
  OnStatus(*this, TIdStatus::hsStatusText, Format(RSAcceptShortage, reason != nullptr ? reason : ""));
}

void TIdCustomTCPServer::NotifyAfterBind() {
  if (OnAfterBind) OnAfterBind(*this);
}

void TIdCustomTCPServer::NotifyBeforeConnect(TIdContext& context) {
  if (OnBeforeConnect) OnBeforeConnect(context);
}

void TIdCustomTCPServer::PrepareConnection(TIdContext& context) {
  if (OnConnect) OnConnect(context);
}

void TIdCustomTCPServer::NotifyDisconnect(TIdContext& context) {
  if (OnDisconnect) OnDisconnect(context);
}

bool TIdCustomTCPServer::ServeConnection(TIdContext& context) {
  if (OnWorkStep) OnWorkStep(context);
  return context.Connection() != nullptr && context.Connection()->IsConnected();
}

void TIdCustomTCPServer::ConnectionLimitReached(TIdIOHandler&) {}

void TIdCustomTCPServer::NotifyException(TIdContext& context, const Exception& exception) {
  if (OnException) OnException(context, exception);
}

void TIdCustomTCPServer::NotifyListenException(TIdListenerThread& thread, const Exception& exception) {
  if (OnListenException) OnListenException(thread, exception);
}

void TIdCustomTCPServer::StartListening() {
  if (bindings_.Count() == 0) {
    bindings_.AddBinding();
    if (IdIPv6Available()) bindings_.AddBinding().SetIPVersion(TIdIPVersion::Id_IPv6);
  }
  if (ioHandler_ == nullptr) {
    auto handler = std::make_unique<TIdServerIOHandlerStack>();
    SetIOHandler(handler.get());
    ownedIOHandler_ = std::move(handler);
  }
  ioHandler_->PrepareForListening();
  if (scheduler_ == nullptr) {
    auto scheduler = std::make_unique<TIdSchedulerOfThreadDefault>();
    scheduler->SetName(Name() + "Scheduler");
    SetScheduler(scheduler.get());
    ownedScheduler_ = std::move(scheduler);
  }
  scheduler_->PrepareScheduler();

  for (int i = 0; i < bindings_.Count(); ++i) {
    TIdSocketHandle& binding = bindings_[i];
    try {
      binding.OpenSocket();
      // Without the option Linux refuses to bind a port that still has connections in TIME_WAIT, so
      // a server could not be activated again on its port for a minute after it served clients. The
      // option does not let two listening sockets share a port here, so it is what this system
      // needs by default.
      if (reuseSocket_ != TIdReuseSocket::rsFalse) binding.SetSockOpt(SOL_SOCKET, SO_REUSEADDR, 1);
      binding.BindLocal();
    } catch (...) {
      for (int j = i - 1; j >= 0; --j) bindings_[j].ReleaseSocket();
      RollBackActivation();
      throw;
    }
  }
  NotifyAfterBind();

  listeners_ = std::make_unique<TIdThreadSafeList<TIdListenerThread>>();
  for (int i = 0; i < bindings_.Count(); ++i) {
    TIdSocketHandle& binding = bindings_[i];
    try {
      try {
        binding.ListenOn(listenQueue_);
      } catch (const EIdSocketError& error) {
        // With the reuse option two bindings of one server may bind the same address and port;
        // the clash only shows when the second one listens. It is the bind error all the same.
        if (error.LastError() == 10048) throw EIdCouldNotBindSocket(RSCouldNotBindSocket);
        throw;
      }
      // A thread that waits this long in accept without a client may end.
      if (const TSocketRef socket = binding.Socket()) {
        socket->SetReceiveLimit(static_cast<int>(TIdListenerThread::kAcceptorIdleTime.count()));
      }
      if (!useNagle_) binding.SetSockOpt(IPPROTO_TCP, TCP_NODELAY, 1);
      auto listener = std::make_unique<TIdListenerThread>(*this, binding);
      listener->SetDebugName(Name() + " Listener #" + std::to_string(i + 1));
      listener->OnBeforeAcceptLoop = OnBeforeListenerRun;
      listener->SetPriority(TThreadPriority::tpHighest);
      listeners_->Add(listener.get());
      listener.release()->StartThread();  // owned through the list from here
    } catch (...) {
      // Listeners already running for earlier bindings are stopped again rather than left behind
      // on a server that reads as inactive.
      RollBackActivation();
      for (const auto& other : bindings_) other->ReleaseSocket();
      throw;
    }
  }
  active_.store(true, std::memory_order_release);
}

void TIdCustomTCPServer::RollBackActivation() {
  active_.store(true, std::memory_order_release);
  SetActive(false);
}

void TIdCustomTCPServer::StopListening() {
  active_.store(false, std::memory_order_release);
  // Accepting ends first: every thread waiting in accept wakes and ends, and a connection taken
  // from here on is closed by the thread that took it.
  if (listeners_) {
    auto listeners = listeners_->LockList();
    for (TIdListenerThread* listener : *listeners) listener->StopAccepting();
  }
  std::exception_ptr failure;
  try {
    EndAllConnections();
  } catch (...) {
    failure = std::current_exception();
  }
  // Only now: the connection threads use their listener until they end.
  StopListenerThreads();
  if (ownedScheduler_) SetScheduler(nullptr);
  if (failure) std::rethrow_exception(failure);
}

void TIdCustomTCPServer::StopListenerThreads() {
  if (!listeners_) return;
  {
    auto listeners = listeners_->LockList();
    for (TIdListenerThread* listener : *listeners) {
      std::unique_ptr<TIdListenerThread> owned(listener);
      listener->RequestTerminate();
      listener->StopAccepting();
      listener->TerminateAndWaitFor();
    }
    listeners->clear();
  }
  listeners_.reset();
}

std::unique_ptr<TIdContext> TIdCustomTCPServer::AdmitConnection(std::unique_ptr<TIdTCPConnection> connection,
                                                                TIdYarn* yarn) {
  {
    // Held until the new context has registered itself: no other accepting thread can count the
    // list between this one's check and its registration.
    auto contexts = contexts_.LockList();
    if (HasRoomForConnection(*contexts)) return ContextKind(std::move(connection), yarn, &contexts_);
  }
  ConnectionLimitReached(*connection->IOHandler());
  connection->CloseConnection(true);
  return nullptr;
}

bool TIdCustomTCPServer::HasRoomForConnection(const std::vector<TIdContext*>& contexts) {
  const int limit = maxConnections_.load();
  if (limit <= 0 || contexts.size() < static_cast<std::size_t>(limit)) return true;
  // Connections closed to make room still in the list do not count.
  const auto counted = std::count_if(contexts.begin(), contexts.end(),
                                     [](const TIdContext* context) { return !context->GaveUpPlace(); });
  if (counted < limit) return true;
  // At the limit, a connection that only waits for its next request makes room for this one.
  return CloseAnIdleConnection(contexts);
}

bool TIdCustomTCPServer::CloseAnIdleConnection(const std::vector<TIdContext*>& contexts) {
  for (TIdContext* context : contexts) {
    if (context->GaveUpPlace() || !context->Idle() || context->Connection() == nullptr) continue;
    // A connection whose close is under way already (by its own thread or another) is left to it.
    if (!context->Connection()->RequestClose()) continue;
    context->SetIdle(false);
    context->GiveUpPlace();
    return true;
  }
  return false;
}

std::vector<TIdConnectionInfo> TIdCustomTCPServer::ConnectionSnapshot() {
  const auto now = TIdConnectionStatus::Clock::now();
  std::vector<TIdConnectionInfo> snapshot;
  auto contexts = contexts_.LockList();
  snapshot.reserve(contexts->size());
  for (const TIdContext* context : *contexts) snapshot.push_back(context->Status().Snapshot(now));
  return snapshot;
}

bool TIdCustomTCPServer::CloseConnectionById(std::uint64_t connectionId) {
  auto contexts = contexts_.LockList();
  for (TIdContext* context : *contexts) {
    if (context->Status().Id() == connectionId && context->Connection() != nullptr) {
      // Found is enough: a close under way already ends it all the same.
      context->Connection()->RequestClose();
      return true;
    }
  }
  return false;
}

void TIdCustomTCPServer::EndAllConnections() {
  {
    auto contexts = contexts_.LockList();
    // Each connection's thread wakes, closes its connection and ends; the wait is below.
    for (TIdContext* context : *contexts) {
      if (context->Connection() != nullptr) context->Connection()->RequestClose();
    }
  }
  if (scheduler_ != nullptr) scheduler_->StopAllYarns();
}

}  // namespace httpserver
