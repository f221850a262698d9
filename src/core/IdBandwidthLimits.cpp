#include "core/IdBandwidthLimits.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace httpserver {

// ---- TIdTokenBucket ----------------------------------------------------------------------------

std::int64_t TIdTokenBucket::Capacity(std::int64_t rate) {
  return std::max<std::int64_t>(1, rate / 8);
}

std::int64_t TIdTokenBucket::SendQuantum(std::int64_t wanted, std::int64_t rate) {
  // Small sends go whole; large ones in pieces of a sixteenth of a second, so that a slow rate does
  // not turn into a storm of tiny sends. Never more than the bucket can hold.
  return std::max<std::int64_t>(1, std::min(wanted, rate / 16));
}

std::int64_t TIdTokenBucket::Take(std::int64_t wanted, std::int64_t rate, Clock::time_point now,
                                  Clock::duration& wait) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!started_) {
    started_ = true;
    refilled_ = now;
  } else if (now > refilled_) {
    tokens_ += static_cast<double>(rate) * std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
  }
  // A lower rate takes effect at once: what gathered at the old one is not kept beyond the new capacity.
  tokens_ = std::min(tokens_, static_cast<double>(Capacity(rate)));
  const std::int64_t quantum = SendQuantum(wanted, rate);
  if (tokens_ >= static_cast<double>(quantum)) {
    const std::int64_t granted = std::min(wanted, static_cast<std::int64_t>(tokens_));
    tokens_ -= static_cast<double>(granted);
    return granted;
  }
  wait = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>((static_cast<double>(quantum) - tokens_) / static_cast<double>(rate)));
  return 0;
}

void TIdTokenBucket::GiveBack(std::int64_t bytes) {
  if (bytes <= 0) return;
  std::lock_guard<std::mutex> guard(lock_);
  tokens_ += static_cast<double>(bytes);
}

// ---- TIdSendThrottle ---------------------------------------------------------------------------

std::int64_t TIdSendThrottle::Acquire(std::int64_t wanted, const std::function<bool()>& stillOpen) {
  lastGrantUnlimited_ = false;
  while (true) {
    const std::int64_t connectionRate = limits_.MaxRatePerConnection();
    const std::int64_t serverRate = limits_.MaxRate();
    if (connectionRate == 0 && serverRate == 0) {
      lastGrantUnlimited_ = true;
      unlimitedGrantAt_ = Clock::now();
      return std::min(wanted, unlimitedSendSize_);
    }
    wanted = std::min(wanted, kMaxSendSize);
    const auto now = Clock::now();
    TIdTokenBucket::Clock::duration wait{};
    std::int64_t granted = wanted;
    if (connectionRate > 0) granted = ownBucket_.Take(granted, connectionRate, now, wait);
    if (granted > 0 && serverRate > 0) {
      // The buckets are asked one after the other, never locked together.
      const std::int64_t shared = limits_.ServerBucket().Take(granted, serverRate, now, wait);
      if (connectionRate > 0) ownBucket_.GiveBack(granted - shared);
      granted = shared;
    }
    if (granted > 0) return granted;
    if (stillOpen && !stillOpen()) return 0;
    std::this_thread::sleep_for(std::min<TIdTokenBucket::Clock::duration>(wait, kLongestSleep));
  }
}

void TIdSendThrottle::Finished(std::int64_t granted, std::int64_t sent) {
  if (lastGrantUnlimited_) {
    lastGrantUnlimited_ = false;
    // Only a send of the full size tells the pace: a shorter one was the end of the data.
    if (granted == unlimitedSendSize_ && sent == granted) {
      unlimitedSendSize_ = NextUnlimitedSendSize(granted, Clock::now() - unlimitedGrantAt_);
    }
    return;
  }
  const std::int64_t unsent = granted - sent;
  if (unsent <= 0) return;
  if (limits_.MaxRatePerConnection() > 0) ownBucket_.GiveBack(unsent);
  if (limits_.MaxRate() > 0) limits_.ServerBucket().GiveBack(unsent);
}

std::int64_t TIdSendThrottle::NextUnlimitedSendSize(std::int64_t size, Clock::duration took) {
  const double seconds = std::max(std::chrono::duration<double>(took).count(), 1e-6);
  const double lasting =
      static_cast<double>(size) / seconds * std::chrono::duration<double>(kUnlimitedSendTime).count();
  const std::int64_t from = std::clamp(size, kMaxSendSize, kMaxUnlimitedSendSize);
  const std::int64_t lowest = std::max(kMaxSendSize, from / 2);
  const std::int64_t highest = std::min(kMaxUnlimitedSendSize, from * 2);
  return std::llround(std::clamp(lasting, static_cast<double>(lowest), static_cast<double>(highest)));
}

}  // namespace httpserver
