// Base of the server handlers that accept connections and make their IO handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/IdComponent.h"
#include "core/IdIOHandler.h"

namespace httpserver {

class TIdScheduler;
class TIdSocketHandle;
class TIdThread;
class TIdYarn;

/// True when a failed accept's socket error number says the process or the system is short of
/// descriptors, buffers or memory: accepting again at once would only fail the same way.
bool IsAcceptShortage(int socketError);

/// What a TCP server asks to accept its connections. Holds the server's scheduler (referred to,
/// not owned). This base accepts nothing.
class TIdServerIOHandler : public TIdComponent {
 public:
  /// First and longest wait between accepts that fail for lack of resources.
  static constexpr std::chrono::milliseconds kFirstShortagePause{10};
  static constexpr std::chrono::milliseconds kLongestShortagePause{1000};

  TIdServerIOHandler() = default;
  ~TIdServerIOHandler() override = default;

  /// Runs on an accepting connection thread: waits for a connection on `listening` and returns its
  /// open IO handler, or none when `thread` has been stopped (seen when a wait in accept ends), when
  /// `listening` was released or when its time limit passed without a client. None in this class.
  virtual std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& listening, TIdThread& thread,
                                                     TIdYarn* yarn);
  /// An unconnected IO handler of the kind this server handler makes; none in this class.
  virtual std::unique_ptr<TIdIOHandler> NewClientHandler();
  /// Runs on the activating thread before any socket is opened; nothing here.
  virtual void PrepareForListening();
  /// Stores the server's scheduler (none to forget it).
  virtual void AttachScheduler(TIdScheduler* scheduler);
  /// Whether the connections it accepts begin with a handshake that waits on the client (TLS), which
  /// holds their threads long after the accept. False in this class.
  virtual bool HandshakeFirst() const { return false; }

  TIdScheduler* Scheduler() const { return scheduler_; }

  /// Fired on an accepting thread when accepting starts to fail for lack of descriptors, buffers or
  /// memory (see IsAcceptShortage), once until an accept works again (whichever thread's), with the
  /// socket error number. The server that uses this handler sets it.
  std::function<void(int socketError)> OnAcceptShortage;

 protected:
  /// Runs on the accepting thread `thread`: accepts the next connection of `listening` into
  /// `client`, waiting in the accept itself (several threads may wait on one socket; the system
  /// wakes one per connection). While accept fails for lack of resources it waits 10 ms, doubling
  /// up to 1 s, before each new try. False once `thread` is stopped or `listening` has lost its
  /// socket (its release wakes every waiting thread), and when the time limit set on the listening
  /// socket passed without a client.
  bool AcceptInto(TIdSocketHandle& listening, TIdSocketHandle& client, TIdThread& thread);

 private:
  TIdScheduler* scheduler_ = nullptr;
  std::atomic<bool> inShortage_{false};  // accepting fails for lack of resources; reported
};

}  // namespace httpserver
