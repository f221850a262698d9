// What one connection is doing and how fast it sends, published by its thread for any thread to copy.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace httpserver {

/// A copy of one connection's status at one moment.
struct TIdConnectionInfo {
  /// Tells this connection from every other of the process; stays the same while it lives.
  std::uint64_t Id = 0;
  std::string PeerIP;
  int PeerPort = 0;
  /// TLS, with the protocol and cipher once known (empty before).
  bool Secure = false;
  std::string TlsProtocol;
  std::string TlsCipher;
  /// The user whose credentials were accepted on this connection; empty when none were.
  std::string UserName;
  /// The session of the last request, if it had one.
  std::string SessionID;
  /// The request being answered, exactly as read; empty while the connection is idle.
  std::string RequestLine;
  /// Body bytes of the current response sent so far (-1: no response under way) and announced in
  /// all (-1: not announced).
  std::int64_t ResponseSent = -1;
  std::int64_t ResponseTotal = -1;
  /// Body bytes of the current request received so far (-1: no body under way) and announced in all
  /// (-1: not announced, as for a chunked body).
  std::int64_t RequestReceived = -1;
  std::int64_t RequestTotal = -1;
  /// Every byte sent since the connection was accepted.
  std::int64_t BytesSent = 0;
  /// Bytes per second sent and body bytes received over the last two seconds (or since the start,
  /// when younger): the pace of a download or of an upload.
  double BytesPerSecond = 0;
  double SecondsConnected = 0;
};

/// The status record of one connection. The connection's thread updates it as it works; any thread
/// copies it with Snapshot(). Each call holds the record's own lock for a short copy, so the
/// connection never waits for a reader.
class TIdConnectionStatus {
 public:
  using Clock = std::chrono::steady_clock;
  /// The span that the speed is averaged over.
  static constexpr std::chrono::milliseconds kSpeedWindow{2000};

  /// A new record with a fresh id, connected at `connectedAt`.
  explicit TIdConnectionStatus(Clock::time_point connectedAt = Clock::now());

  std::uint64_t Id() const { return id_; }

  void SetPeer(std::string ip, int port);
  void SetSecure(bool secure);
  void SetTls(std::string protocol, std::string cipher);
  void SetUserName(std::string userName);
  void SetSessionID(std::string sessionID);
  /// A request was read; the line is shown until EndRequest.
  void BeginRequest(std::string requestLine);
  /// The connection waits again: no request, no response.
  void EndRequest();
  /// The header of a response announcing `total` body bytes (-1: no length) has been written; `queued` of the
  /// bytes written so far (the header, perhaps more) have not been sent yet.
  void BeginResponseBody(std::int64_t total, std::int64_t queued);
  /// `bytes` more left the connection (at `now`).
  void CountSent(std::int64_t bytes, Clock::time_point now = Clock::now());
  /// A request body announcing `total` bytes (-1: no length) is being taken in.
  void BeginRequestBody(std::int64_t total);
  /// `bytes` more of the request body arrived (at `now`).
  void CountReceived(std::int64_t bytes, Clock::time_point now = Clock::now());

  /// A copy of the record as of `now`.
  TIdConnectionInfo Snapshot(Clock::time_point now = Clock::now()) const;

 private:
  static constexpr std::chrono::milliseconds kSlotLength{250};
  static constexpr std::size_t kSlotCount = 8;  // kSpeedWindow / kSlotLength

  std::int64_t SlotIndex(Clock::time_point when) const;
  /// Adds `bytes` to the speed window's slot of `now`; the lock is held.
  void CountInSlot(std::int64_t bytes, Clock::time_point now);

  const std::uint64_t id_;
  const Clock::time_point connectedAt_;
  mutable std::mutex lock_;
  TIdConnectionInfo info_;
  std::int64_t bodyStart_ = 0;  // BytesSent at which the current response's body begins
  // Bytes sent in each quarter second of the speed window, and which quarter each slot holds.
  std::array<std::int64_t, kSlotCount> slotBytes_{};
  std::array<std::int64_t, kSlotCount> slotIndex_{};
};

}  // namespace httpserver
