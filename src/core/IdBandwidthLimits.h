// Bandwidth limits of a server: token buckets for the whole server and for each connection, and the
// throttle that a connection's send path asks before each send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace httpserver {

/// A token bucket of bytes. The rate is given at every call, so that a change of rate applies at
/// the next take; what is held beyond the new rate's capacity is dropped then.
///
/// Any thread; the lock is held only for the arithmetic, never while anyone waits.
class TIdTokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  /// Takes up to `wanted` bytes at `rate` bytes per second (> 0). Answers how many were taken: 0
  /// when fewer than a send's worth have gathered yet, and then `wait` tells how long until they
  /// will have. A send's worth is `wanted` or, for larger sends, a sixteenth of a second at the rate.
  std::int64_t Take(std::int64_t wanted, std::int64_t rate, Clock::time_point now, Clock::duration& wait);
  /// Returns bytes that were taken but not sent.
  void GiveBack(std::int64_t bytes);

  /// Most bytes the bucket holds at `rate`: an eighth of a second's worth (at least one byte).
  static std::int64_t Capacity(std::int64_t rate);
  /// The smallest grant worth a send of `wanted` bytes at `rate`.
  static std::int64_t SendQuantum(std::int64_t wanted, std::int64_t rate);

 private:
  std::mutex lock_;
  double tokens_ = 0;
  Clock::time_point refilled_{};
  bool started_ = false;
};

/// The limits of one server: bytes per second for all its connections together and for each one
/// (0: unlimited), and the bucket they all share. The rates may be changed at any time from any
/// thread; sends in progress follow within a fraction of a second.
class TIdBandwidthLimits {
 public:
  std::int64_t MaxRate() const { return maxRate_.load(std::memory_order_relaxed); }
  void SetMaxRate(std::int64_t bytesPerSecond) { maxRate_.store(bytesPerSecond > 0 ? bytesPerSecond : 0); }
  std::int64_t MaxRatePerConnection() const { return maxRatePerConnection_.load(std::memory_order_relaxed); }
  void SetMaxRatePerConnection(std::int64_t bytesPerSecond) {
    maxRatePerConnection_.store(bytesPerSecond > 0 ? bytesPerSecond : 0);
  }
  /// The bucket of the whole server.
  TIdTokenBucket& ServerBucket() { return serverBucket_; }

 private:
  std::atomic<std::int64_t> maxRate_{0};
  std::atomic<std::int64_t> maxRatePerConnection_{0};
  TIdTokenBucket serverBucket_;
};

/// Paces the sends of one connection by its server's limits: each send asks how many bytes it may
/// carry and sleeps, holding no lock, until the buckets grant some. Other connections are never
/// held up by a waiting one. Used on the connection's thread only.
///
/// Without a limit a send is still bounded, so that a new limit and the connection's speed figures
/// reach a long transfer soon: it carries what lasts about `kUnlimitedSendTime` at the pace of the
/// connection's last full sends, between `kMaxSendSize` and `kMaxUnlimitedSendSize`. A fast client
/// thus takes a large file in a few calls (fewer, larger calls cost the kernel less per byte), and a
/// slow one in the same small pieces as under a limit.
class TIdSendThrottle {
 public:
  using Clock = TIdTokenBucket::Clock;

  /// Most bytes one send carries under a limit, and the first unlimited send of a connection.
  static constexpr std::int64_t kMaxSendSize = 256 * 1024;
  /// Most bytes one send carries without a limit.
  static constexpr std::int64_t kMaxUnlimitedSendSize = 4 * 1024 * 1024;
  /// How long an unlimited send should last at the connection's pace.
  static constexpr std::chrono::milliseconds kUnlimitedSendTime{50};
  /// Longest single sleep: a closed connection or a new rate is noticed at least this often.
  static constexpr std::chrono::milliseconds kLongestSleep{50};

  explicit TIdSendThrottle(TIdBandwidthLimits& limits) : limits_(limits) {}

  /// How many of `wanted` bytes (> 0) the next send may carry, at least one. Waits while the limits
  /// grant none; answers 0 when `stillOpen` turns false during the wait.
  std::int64_t Acquire(std::int64_t wanted, const std::function<bool()>& stillOpen);
  /// Reports how many of the bytes of the last grant were sent: the rest goes back to the buckets,
  /// and a full unlimited send teaches the connection's pace.
  void Finished(std::int64_t granted, std::int64_t sent);

  /// The size of the next unlimited send after one of `size` bytes that took `took` to go whole:
  /// what lasts `kUnlimitedSendTime` at that pace, at most double or half of `size`, within
  /// `kMaxSendSize` and `kMaxUnlimitedSendSize`.
  static std::int64_t NextUnlimitedSendSize(std::int64_t size, Clock::duration took);

 private:
  TIdBandwidthLimits& limits_;
  TIdTokenBucket ownBucket_;
  std::int64_t unlimitedSendSize_ = kMaxSendSize;
  Clock::time_point unlimitedGrantAt_{};  ///< when the last grant without a limit was made
  bool lastGrantUnlimited_ = false;
};

}  // namespace httpserver
