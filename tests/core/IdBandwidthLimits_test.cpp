// Token buckets and the send throttle: grants, waits, rate changes and the end of a wait on close.
#include "core/IdBandwidthLimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = TIdTokenBucket::Clock;

constexpr std::int64_t kMiB = 1024 * 1024;

TEST(IdTokenBucketTest, GrantsWhatGatheredAndTellsTheWaitOtherwise) {
  TIdTokenBucket bucket;
  const Clock::time_point start = Clock::now();
  Clock::duration wait{};
  // Nothing gathered yet: a send of 64 KiB at 1 MiB/s waits for its quantum (1/16 s).
  EXPECT_EQ(bucket.Take(64 * 1024, kMiB, start, wait), 0);
  EXPECT_NEAR(std::chrono::duration<double>(wait).count(), 1.0 / 16, 1e-3);
  // A tenth of a second later 104857 bytes have gathered: the whole send goes.
  EXPECT_EQ(bucket.Take(64 * 1024, kMiB, start + 100ms, wait), 64 * 1024);
  // The rest (about 40 KiB) is less than the next quantum.
  EXPECT_EQ(bucket.Take(64 * 1024, kMiB, start + 100ms, wait), 0);
  // A long pause fills the bucket only to its capacity, an eighth of a second.
  EXPECT_EQ(bucket.Take(kMiB, kMiB, start + 10s, wait), kMiB / 8);
  // Returned bytes can be taken again.
  bucket.GiveBack(1000);
  EXPECT_EQ(bucket.Take(500, kMiB, start + 10s, wait), 500);
}

TEST(IdTokenBucketTest, ALowerRateDropsWhatGatheredAtTheHigherOne) {
  TIdTokenBucket bucket;
  const Clock::time_point start = Clock::now();
  Clock::duration wait{};
  bucket.Take(1, 8 * kMiB, start, wait);
  // One second at 8 MiB/s, then the rate falls to 800 bytes a second: 100 bytes at most are left.
  EXPECT_EQ(bucket.Take(kMiB, 800, start + 1s, wait), 100);
  EXPECT_EQ(bucket.Take(kMiB, 800, start + 1s, wait), 0);
}

TEST(IdTokenBucketTest, SmallSendsGoWholeAndTinyRatesStillGrant) {
  struct Case {
    std::int64_t wanted;
    std::int64_t rate;
    std::int64_t quantum;
    std::int64_t capacity;
  };
  const Case cases[] = {
      {300, 2 * kMiB, 300, 2 * kMiB / 8},                   // a header goes in one piece
      {256 * 1024, 2 * kMiB, 2 * kMiB / 16, 2 * kMiB / 8},  // a file slice in sixteenths of a second
      {1000, 5, 1, 1},                                      // a few bytes a second still move
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TIdTokenBucket::SendQuantum(c.wanted, c.rate), c.quantum) << c.wanted << " at " << c.rate;
    EXPECT_EQ(TIdTokenBucket::Capacity(c.rate), c.capacity) << c.rate;
  }
}

TEST(IdSendThrottleTest, UnlimitedGrantsAtOnceInSlicesThatFollowTheConnectionsPace) {
  TIdBandwidthLimits limits;
  TIdSendThrottle throttle(limits);
  EXPECT_EQ(throttle.Acquire(100, {}), 100);
  throttle.Finished(100, 100);
  EXPECT_EQ(throttle.Acquire(10 * kMiB, {}), TIdSendThrottle::kMaxSendSize);
  // Sent whole at once (far under the send time): the next slice doubles.
  throttle.Finished(TIdSendThrottle::kMaxSendSize, TIdSendThrottle::kMaxSendSize);
  EXPECT_EQ(throttle.Acquire(10 * kMiB, {}), 2 * TIdSendThrottle::kMaxSendSize);
  // A send cut short tells nothing of the pace.
  throttle.Finished(2 * TIdSendThrottle::kMaxSendSize, 1000);
  EXPECT_EQ(throttle.Acquire(10 * kMiB, {}), 2 * TIdSendThrottle::kMaxSendSize);
  throttle.Finished(2 * TIdSendThrottle::kMaxSendSize, 2 * TIdSendThrottle::kMaxSendSize);
  // A limit bounds the grant again whatever the pace was.
  limits.SetMaxRatePerConnection(64 * kMiB);
  EXPECT_LE(throttle.Acquire(10 * kMiB, {}), TIdSendThrottle::kMaxSendSize);
}

TEST(IdSendThrottleTest, AnUnlimitedSliceLastsTheSendTimeAtMostDoublingOrHalving) {
  using Throttle = TIdSendThrottle;
  struct Case {
    std::int64_t size;
    Throttle::Clock::duration took;
    std::int64_t next;
  };
  const std::int64_t least = Throttle::kMaxSendSize;
  const std::int64_t most = Throttle::kMaxUnlimitedSendSize;
  const Case cases[] = {
      {least, 1ms, 2 * least},   // fast: doubles
      {most, 1ms, most},         // never beyond the largest
      {most / 2, 0ms, most},     // no measurable time at all
      {kMiB, 50ms, kMiB},        // lasted the send time: stays
      {2 * kMiB, 200ms, kMiB},   // slow: halves
      {most, 10s, most / 2},     // very slow: halves, no more at once
      {least, 1s, least},        // never below the smallest
      {4 * most, 1s, most / 2},  // a larger send counts as the largest
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Throttle::NextUnlimitedSendSize(c.size, c.took), c.next)
        << c.size << " bytes in " << std::chrono::duration<double>(c.took).count() << " s";
  }
}

TEST(IdSendThrottleTest, PacesToTheLowerOfTheTwoRates) {
  TIdBandwidthLimits limits;
  limits.SetMaxRate(4 * kMiB);
  limits.SetMaxRatePerConnection(kMiB);
  TIdSendThrottle throttle(limits);
  const auto start = Clock::now();
  std::int64_t sent = 0;
  while (sent < kMiB / 2) sent += throttle.Acquire(kMiB / 2 - sent, {});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Half a second at 1 MiB/s; generous above for a loaded machine.
  EXPECT_GE(seconds, 0.4);
  EXPECT_LT(seconds, 2.0);
}

TEST(IdSendThrottleTest, AWaitEndsWhenTheConnectionClosesOrTheLimitIsLifted) {
  TIdBandwidthLimits limits;
  limits.SetMaxRatePerConnection(1);  // one byte a second: the first byte waits a second
  TIdSendThrottle throttle(limits);
  std::atomic<bool> open{true};
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    open = false;
  });
  const auto start = Clock::now();
  EXPECT_EQ(throttle.Acquire(1000, [&] { return open.load(); }), 0);
  closer.join();
  EXPECT_LT(Clock::now() - start, 900ms);

  std::thread lifter([&] {
    std::this_thread::sleep_for(100ms);
    limits.SetMaxRatePerConnection(0);
  });
  EXPECT_EQ(throttle.Acquire(1000, {}), 1000);
  lifter.join();
}

}  // namespace
}  // namespace httpserver
