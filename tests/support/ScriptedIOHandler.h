// An IO handler over a scripted in-memory transport, for tests that need a connection without
// sockets: it returns chosen chunks of bytes, reports time-outs and a peer close, fails after a
// number of operations, and records every byte written.
//
//   TScriptedIOHandler io;                       // opened, script empty
//   io.AddData("GET / HTTP/1.1\r\n").AddData("Host: x\r\n\r\n").AddClose();
//   io.ReadTextLine();                           // "GET / HTTP/1.1"
//   io.WriteText("HTTP/1.1 200 OK\r\n");
//   io.Written();                                // everything sent, in order
//   io.Sends();                                  // each send on its own
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/IdIOHandler.h"

namespace httpserver::testing {

/// An IO handler whose transport plays a script. Each transport read takes the next step:
/// data (at most ReceiveSize bytes of it, and at most LargestArrival; the rest stays for the next
/// read), a time-out, a peer
/// close, or an error. When the script is used up the transport behaves as `WhenExhausted` says
/// (a peer close by default). Sends are recorded. Single-threaded, except CloseTransport().
///
/// `Base` is TIdIOHandler or a subclass of it: `TScriptedIOHandlerOf<TIdIOHandlerSocket>` keeps the
/// socket handler's binding (for a peer address set by hand) while the script replaces the socket.
template <class Base>
class TScriptedIOHandlerOf : public Base {
  static_assert(std::is_base_of_v<TIdIOHandler, Base>, "Base must be an IO handler");

 public:
  enum class Exhausted { PeerClose, TimeOut };

  /// Opens the handler unless `open` is false (then call OpenTransport() yourself).
  explicit TScriptedIOHandlerOf(bool open = true) {
    if (open) TScriptedIOHandlerOf::OpenTransport();
  }

  // ---- Script ---------------------------------------------------------------------------------
  /// The next read returns these bytes (in ReceiveSize pieces if longer).
  TScriptedIOHandlerOf& AddData(std::string_view bytes) {
    script_.push_back(Step{StepKind::Data, std::string(bytes), {}});
    return *this;
  }
  /// The next read finds nothing readable within its time-out.
  TScriptedIOHandlerOf& AddTimeout() {
    script_.push_back(Step{StepKind::TimeOut, {}, {}});
    return *this;
  }
  /// Plays `bytes` as data, each pair FE FF in them taken out and played as a read that times out
  /// instead: a whole script in one text, as a fuzz input gives it.
  TScriptedIOHandlerOf& AddDataWithTimeoutMarks(std::string_view bytes) {
    for (std::size_t mark; (mark = bytes.find("\xFE\xFF")) != std::string_view::npos;) {
      if (mark > 0) AddData(bytes.substr(0, mark));
      AddTimeout();
      bytes.remove_prefix(mark + 2);
    }
    if (!bytes.empty()) AddData(bytes);
    return *this;
  }
  /// The next read finds that the peer has closed (a read of 0 bytes).
  TScriptedIOHandlerOf& AddClose() {
    script_.push_back(Step{StepKind::PeerClose, {}, {}});
    return *this;
  }
  /// The next read raises `error` (any exception object, for example an EIdSocketError).
  template <class E>
  TScriptedIOHandlerOf& AddError(E error) {
    script_.push_back(Step{StepKind::Error, {}, [error] { throw error; }});
    return *this;
  }
  /// What a read does once the script is used up.
  void SetWhenExhausted(Exhausted behaviour) { whenExhausted_ = behaviour; }
  /// After `operations` more transport operations (reads and sends), every further one raises
  /// `error`.
  template <class E>
  void FailAfter(int operations, E error) {
    failAfter_ = operationCount_ + operations;
    failure_ = [error] { throw error; };
  }
  /// The peer has closed its side for writing too: the next send finds it closed (a send of 0).
  void SetPeerRefusesWrites(bool value) { peerRefusesWrites_ = value; }
  /// Each read returns at most this many bytes, however many it asks for, as a socket does when
  /// the bytes come in small packets; 0 (the default): no bound.
  void SetLargestArrival(std::size_t bytes) { largestArrival_ = bytes; }

  // ---- Record ---------------------------------------------------------------------------------
  /// Every byte sent, in order.
  std::string Written() const {
    std::string all;
    for (const std::string& piece : sends_) all += piece;
    return all;
  }
  /// Each send, as the transport received it.
  const std::vector<std::string>& Sends() const { return sends_; }
  void ClearWritten() { sends_.clear(); }
  /// Transport reads asked for, and the time-out argument of the last one.
  int ReadCount() const { return readCount_; }
  TIdTimeout LastReadTimeout() const { return lastReadTimeout_; }
  /// Reads and sends so far.
  int OperationCount() const { return operationCount_; }
  /// Steps not yet played.
  std::size_t StepsLeft() const { return script_.size(); }
  /// True while the transport is open (between OpenTransport and CloseTransport).
  bool TransportOpen() const { return transportOpen_.load(); }
  int CloseCount() const { return closeCount_.load(); }

  // ---- Transport ------------------------------------------------------------------------------
  int FillInputBuffer(bool raiseIfDisconnected, TIdTimeout timeout, bool raiseOnTimeout) override {
    ++readCount_;
    lastReadTimeout_ = timeout;
    CountOperation();
    this->DetectPeerClose(raiseIfDisconnected, false);
    if (!transportOpen_) {
      if (raiseIfDisconnected) throw EIdException(RSNotConnected);
      return 0;
    }
    StepKind kind = StepKind::PeerClose;
    if (!script_.empty()) {
      kind = script_.front().kind;
    } else if (whenExhausted_ == Exhausted::TimeOut) {
      kind = StepKind::TimeOut;
    }
    switch (kind) {
      case StepKind::TimeOut:
        if (!script_.empty()) script_.pop_front();
        if (raiseOnTimeout) throw EIdReadTimeout(RSReadTimeout);
        return -1;
      case StepKind::Error: {
        auto raise = std::move(script_.front().raise);
        script_.pop_front();
        raise();
        return 0;
      }
      case StepKind::Data: {
        Step& step = script_.front();
        std::size_t n = std::min(step.bytes.size(), static_cast<std::size_t>(this->ReceiveSize()));
        if (largestArrival_ > 0) n = std::min(n, largestArrival_);
        const std::string piece = step.bytes.substr(0, n);
        step.bytes.erase(0, n);
        if (step.bytes.empty()) script_.pop_front();
        const int count = this->AppendReceived(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        if (count != 0) return count;
        // An intercept that swallowed everything: as a socket read would, try again.
        return this->FillInputBuffer(raiseIfDisconnected, timeout, raiseOnTimeout);
      }
      case StepKind::PeerClose:
        if (!script_.empty()) script_.pop_front();
        this->SetPeerClosed(true);
        this->DetectPeerClose(raiseIfDisconnected, false);
        return 0;
    }
    return 0;
  }

  void DetectPeerClose(bool raiseIfDisconnected, bool ignoreBuffer) override {
    bool closed;
    if (this->PeerClosed()) {
      if (transportOpen_) {
        this->CloseTransport();
        this->RaiseStatus(TIdStatus::hsDisconnected);
      }
      closed = true;
    } else {
      closed = !transportOpen_;
    }
    if (closed && this->PendingInput() != nullptr && (this->PendingInput()->Size() == 0 || ignoreBuffer) &&
        raiseIfDisconnected) {
      this->FailClosedGracefully();
    }
  }

  void PollInput(TIdTimeout timeout) override {
    if (this->IsConnected()) this->FillInputBuffer(false, timeout, false);
  }

  bool WaitReadable(TIdTimeout /*timeout*/) override {
    return !script_.empty() && script_.front().kind != StepKind::TimeOut;
  }

  void SendRaw(std::span<const std::uint8_t> bytes) override {
    TIdBytes scratch;
    const std::span<const std::uint8_t> out = this->BeginSend(bytes, scratch);
    CountOperation();
    if (peerRefusesWrites_) {
      this->SetPeerClosed(true);
      this->DetectPeerClose(true, false);
    }
    sends_.emplace_back(reinterpret_cast<const char*>(out.data()), out.size());
    this->DoWork(TWorkMode::wmWrite, static_cast<std::int64_t>(out.size()));
  }

  void OpenTransport() override {
    Base::OpenTransport();
    transportOpen_ = true;
  }

  void CloseTransport() override {
    transportOpen_ = false;
    ++closeCount_;
    Base::CloseTransport();
  }

  bool IsConnected() override {
    return (transportOpen_ && TIdIOHandler::IsConnected()) || !this->InputIsEmpty();
  }

 private:
  enum class StepKind { Data, TimeOut, PeerClose, Error };
  struct Step {
    StepKind kind;
    std::string bytes;
    std::function<void()> raise;
  };

  void CountOperation() {
    ++operationCount_;
    if (failure_ && operationCount_ > failAfter_) failure_();
  }

  std::deque<Step> script_;
  Exhausted whenExhausted_ = Exhausted::PeerClose;
  std::function<void()> failure_;
  int failAfter_ = 0;
  int operationCount_ = 0;
  int readCount_ = 0;
  TIdTimeout lastReadTimeout_;
  bool peerRefusesWrites_ = false;
  std::size_t largestArrival_ = 0;
  std::vector<std::string> sends_;
  std::atomic<bool> transportOpen_{false};
  std::atomic<int> closeCount_{0};
};

/// The scripted handler over the plain IO handler base.
using TScriptedIOHandler = TScriptedIOHandlerOf<TIdIOHandler>;

}  // namespace httpserver::testing
