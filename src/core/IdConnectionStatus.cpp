/*
 * Keeps the live record of one connection under a single mutex. Sent bytes and received body bytes
 * both end in CountInSlot, which adds them to a ring of eight quarter-second slots numbered from
 * the connection time. Snapshot copies the record, then works out the response progress from the
 * mark BeginResponseBody left and the speed from the ring.
 */
#include "core/IdConnectionStatus.h"

#include <algorithm>
#include <atomic>

namespace httpserver {

namespace {

std::uint64_t NextConnectionId() {
  // Ids start at 1. Relaxed order is enough because only the uniqueness of the number matters.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

TIdConnectionStatus::TIdConnectionStatus(Clock::time_point connectedAt)
    : id_(NextConnectionId()), connectedAt_(connectedAt) {
  info_.Id = id_;
  // Quarters are numbered from 0, so -1 makes the first count in each slot claim it.
  slotIndex_.fill(-1);
}

void TIdConnectionStatus::SetPeer(std::string ip, int port) {
  std::lock_guard<std::mutex> guard(lock_);
  info_.PeerIP = std::move(ip);
  info_.PeerPort = port;
}

void TIdConnectionStatus::SetSecure(bool secure) {
  std::lock_guard<std::mutex> guard(lock_);
  info_.Secure = secure;
}

void TIdConnectionStatus::SetTls(std::string protocol, std::string cipher) {
  std::lock_guard<std::mutex> guard(lock_);
  info_.Secure = true;
  info_.TlsProtocol = std::move(protocol);
  info_.TlsCipher = std::move(cipher);
}

void TIdConnectionStatus::SetUserName(std::string userName) {
  std::lock_guard<std::mutex> guard(lock_);
  info_.UserName = std::move(userName);
}

void TIdConnectionStatus::SetSessionID(std::string sessionID) {
  std::lock_guard<std::mutex> guard(lock_);
  info_.SessionID = std::move(sessionID);
}

void TIdConnectionStatus::BeginRequest(std::string requestLine) {
  std::lock_guard<std::mutex> guard(lock_);
  info_.RequestLine = std::move(requestLine);
  info_.ResponseSent = -1;
  info_.ResponseTotal = -1;
  info_.RequestReceived = -1;
  info_.RequestTotal = -1;
}

void TIdConnectionStatus::EndRequest() {
  std::lock_guard<std::mutex> guard(lock_);
  // The user name, session and byte total stay, as they outlast the request.
  info_.RequestLine.clear();
  info_.ResponseSent = -1;
  info_.ResponseTotal = -1;
  info_.RequestReceived = -1;
  info_.RequestTotal = -1;
}

void TIdConnectionStatus::BeginResponseBody(std::int64_t total, std::int64_t queued) {
  std::lock_guard<std::mutex> guard(lock_);
  info_.ResponseTotal = std::max<std::int64_t>(total, -1);
  info_.ResponseSent = 0;
  // With 1000 bytes sent and 200 still queued the body starts at 1200: Snapshot shows 0 until
  // then, and 500 once 1700 are sent.
  bodyStart_ = info_.BytesSent + std::max<std::int64_t>(queued, 0);
}

std::int64_t TIdConnectionStatus::SlotIndex(Clock::time_point when) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - connectedAt_) / kSlotLength;
}

void TIdConnectionStatus::CountSent(std::int64_t bytes, Clock::time_point now) {
  if (bytes <= 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  info_.BytesSent += bytes;
  CountInSlot(bytes, now);
}

void TIdConnectionStatus::BeginRequestBody(std::int64_t total) {
  std::lock_guard<std::mutex> guard(lock_);
  info_.RequestTotal = std::max<std::int64_t>(total, -1);
  info_.RequestReceived = 0;
}

void TIdConnectionStatus::CountReceived(std::int64_t bytes, Clock::time_point now) {
  if (bytes <= 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Starts from 0 even when no body was begun, so the -1 marker never enters the sum.
  info_.RequestReceived = std::max<std::int64_t>(info_.RequestReceived, 0) + bytes;
  CountInSlot(bytes, now);
}

void TIdConnectionStatus::CountInSlot(std::int64_t bytes, Clock::time_point now) {
  const std::int64_t slot = SlotIndex(std::max(now, connectedAt_));
  const std::size_t place = static_cast<std::size_t>(slot) % kSlotCount;
  // Quarters 4 and 12 share place 4; the older bytes are dropped when the newer quarter first
  // counts there.
  if (slotIndex_[place] != slot) {
    slotIndex_[place] = slot;
    slotBytes_[place] = 0;
  }
  slotBytes_[place] += bytes;
}

TIdConnectionInfo TIdConnectionStatus::Snapshot(Clock::time_point now) const {
  now = std::max(now, connectedAt_);
  const std::int64_t slot = SlotIndex(now);
  const auto age = std::chrono::duration<double>(now - connectedAt_);
  // Only the constant connectedAt_ was read so far, which needs no lock.
  std::lock_guard<std::mutex> guard(lock_);
  TIdConnectionInfo info = info_;
  info.SecondsConnected = std::max(0.0, age.count());
  if (info.ResponseSent >= 0) {
    info.ResponseSent = std::max<std::int64_t>(info_.BytesSent - bodyStart_, 0);
    if (info.ResponseTotal >= 0) info.ResponseSent = std::min(info.ResponseSent, info.ResponseTotal);
  }
  // The window is the current quarter second so far and the seven before it.
  std::int64_t recent = 0;
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    // In quarter 12 this takes quarters 5 to 12. A slot untouched since quarter 4 still holds its
    // old bytes and is passed over.
    if (slotIndex_[i] > slot - static_cast<std::int64_t>(kSlotCount) && slotIndex_[i] <= slot) {
      recent += slotBytes_[i];
    }
  }
  // At an age of 3.1 s, quarter 12 is 0.1 s old, so the window is 1.75 + 0.1 = 1.85 s.
  const double window = std::chrono::duration<double>(kSpeedWindow - kSlotLength).count() +
                        (age - std::chrono::duration<double>(kSlotLength * slot)).count();
  // A connection 0.5 s old is averaged over 0.5 s; at age zero the speed is 0 rather than a
  // division by zero.
  const double span = std::min(window, age.count());
  info.BytesPerSecond = span > 0 ? static_cast<double>(recent) / span : 0.0;
  return info;
}

}  // namespace httpserver
