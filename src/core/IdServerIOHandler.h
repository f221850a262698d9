// Base of the server handlers that accept connections and make their IO handlers.
#pragma once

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
  /// Slice of the accept wait: a stopped listener is noticed within this many milliseconds.
  static constexpr int kAcceptWaitSlice = 250;
  /// First and longest wait between accepts that fail for lack of resources.
  static constexpr std::chrono::milliseconds kFirstShortagePause{10};
  static constexpr std::chrono::milliseconds kLongestShortagePause{1000};

  TIdServerIOHandler() = default;
  ~TIdServerIOHandler() override = default;

  /// Runs on a listener thread: waits for a connection on `listening` and returns its open IO
  /// handler, or none when `thread` has been stopped. None in this class.
  virtual std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& listening, TIdThread& thread,
                                                     TIdYarn* yarn);
  /// An unconnected IO handler of the kind this server handler makes; none in this class.
  virtual std::unique_ptr<TIdIOHandler> NewClientHandler();
  /// Runs on the activating thread before any socket is opened; nothing here.
  virtual void PrepareForListening();
  /// Stores the server's scheduler (none to forget it).
  virtual void AttachScheduler(TIdScheduler* scheduler);

  TIdScheduler* Scheduler() const { return scheduler_; }

  /// Fired on a listener thread when accepting starts to fail for lack of descriptors, buffers or
  /// memory (see IsAcceptShortage), once until an accept works again, with the socket error number.
  /// The server that uses this handler sets it.
  std::function<void(int socketError)> OnAcceptShortage;

 protected:
  /// Runs on the listener thread `thread`: accepts the next connection of `listening` (made
  /// non-blocking, so a queued client is taken at once) into `client`, waiting in slices while none
  /// is queued. While accept fails for lack of resources it waits 10 ms, doubling up to 1 s, before
  /// each new try. False once `thread` is stopped or `listening` has lost its socket.
  bool AcceptInto(TIdSocketHandle& listening, TIdSocketHandle& client, TIdThread& thread);

 private:
  TIdScheduler* scheduler_ = nullptr;
};

}  // namespace httpserver
