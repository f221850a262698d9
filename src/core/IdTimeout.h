// Time limits of waits on a connection: a duration, or none.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace httpserver {

/// How long a wait may last: a duration (zero: do not wait at all) or none (wait without limit).
/// Replaces the integer codes that meant "the default", "without limit" or "at once" in different
/// places; a limit is always one of these two kinds.
class TIdTimeout {
 public:
  using Duration = std::chrono::milliseconds;

  /// Without limit.
  constexpr TIdTimeout() = default;
  /// At most `limit`, in whole milliseconds rounded up (a negative one counts as zero).
  template <class Rep, class Period>
  constexpr TIdTimeout(std::chrono::duration<Rep, Period> limit)  // NOLINT: a duration is a limit
      : limit_(std::max(std::chrono::ceil<Duration>(limit), Duration::zero())) {}

  static constexpr TIdTimeout None() { return {}; }
  /// A setting in milliseconds, where 0 or less turns the limit off.
  static constexpr TIdTimeout FromSetting(std::int64_t milliseconds) {
    return milliseconds > 0 ? TIdTimeout(Duration(milliseconds)) : None();
  }

  constexpr bool IsNone() const { return !limit_.has_value(); }
  /// The duration; only for a limit that is not none.
  constexpr Duration Limit() const { return limit_.value_or(Duration::max()); }
  /// The setting this limit is made from: milliseconds, 0 for none.
  constexpr std::int64_t SettingMilliseconds() const { return limit_ ? limit_->count() : 0; }
  /// For poll(2) and the like: milliseconds clamped to int, -1 without limit.
  constexpr int PollMilliseconds() const {
    if (!limit_) return -1;
    return static_cast<int>(std::min<Duration::rep>(limit_->count(), std::numeric_limits<int>::max()));
  }
  /// The shorter of the two limits.
  constexpr TIdTimeout Within(TIdTimeout other) const {
    if (IsNone()) return other;
    if (other.IsNone()) return *this;
    return std::min(*limit_, *other.limit_);
  }

  friend constexpr bool operator==(const TIdTimeout&, const TIdTimeout&) = default;

 private:
  std::optional<Duration> limit_;
};

/// A moment by which a series of waits must end, or none.
class TIdDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// No deadline.
  constexpr TIdDeadline() = default;
  constexpr explicit TIdDeadline(Clock::time_point at) : at_(at) {}
  /// `timeout` after `start`; none for a limit that is none.
  static TIdDeadline After(Clock::time_point start, TIdTimeout timeout) {
    if (timeout.IsNone()) return {};
    return TIdDeadline(start + timeout.Limit());
  }

  constexpr bool IsNone() const { return !at_.has_value(); }
  bool Passed(Clock::time_point now = Clock::now()) const { return at_ && now >= *at_; }
  /// What is left of it, rounded up to whole milliseconds (zero once passed); none without a deadline.
  TIdTimeout Left(Clock::time_point now = Clock::now()) const {
    if (!at_) return TIdTimeout::None();
    return std::chrono::ceil<TIdTimeout::Duration>(*at_ - now);
  }

 private:
  std::optional<Clock::time_point> at_;
};

}  // namespace httpserver
