/*
 * Pins down the edge values of timeouts and deadlines: none, zero, negative, very large and partly
 * elapsed. Deadline checks pass in explicit time points based on one start value, so their results
 * do not depend on how fast the test runs.
 */
#include "core/IdTimeout.h"

#include <gtest/gtest.h>

#include <chrono>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

TEST(IdTimeout, SettingsDurationsAndNone) {
  const struct {
    std::int64_t setting;
    bool none;
    int poll;
  } cases[] = {{0, true, -1}, {-5, true, -1}, {1, false, 1}, {30000, false, 30000}};
  for (const auto& c : cases) {
    const TIdTimeout timeout = TIdTimeout::FromSetting(c.setting);
    EXPECT_EQ(timeout.IsNone(), c.none) << c.setting;
    EXPECT_EQ(timeout.PollMilliseconds(), c.poll) << c.setting;
    // Settings of zero or below all read back as 0: -5 is not preserved.
    EXPECT_EQ(timeout.SettingMilliseconds(), c.none ? 0 : c.setting) << c.setting;
  }
  // A zero duration is "do not wait", not "none"; a negative one counts as zero; seconds convert.
  EXPECT_FALSE(TIdTimeout(0ms).IsNone());
  EXPECT_EQ(TIdTimeout(-3ms), TIdTimeout(0ms));
  EXPECT_EQ(TIdTimeout(2s), TIdTimeout(2000ms));
  // A year is 31,536,000,000 ms, more than an int holds, so the poll value is capped instead of
  // wrapping round.
  EXPECT_EQ(TIdTimeout(std::chrono::hours(24 * 365)).PollMilliseconds(), std::numeric_limits<int>::max());
}

TEST(IdTimeout, WithinIsTheShorterAndNoneIsTheLongest) {
  EXPECT_EQ(TIdTimeout(5ms).Within(TIdTimeout(9ms)), TIdTimeout(5ms));
  EXPECT_EQ(TIdTimeout(9ms).Within(TIdTimeout(5ms)), TIdTimeout(5ms));
  EXPECT_EQ(TIdTimeout::None().Within(TIdTimeout(5ms)), TIdTimeout(5ms));
  EXPECT_EQ(TIdTimeout(5ms).Within(TIdTimeout::None()), TIdTimeout(5ms));
  EXPECT_TRUE(TIdTimeout::None().Within(TIdTimeout::None()).IsNone());
}

TEST(IdDeadline, WhatIsLeftRoundsUpAndEndsAtZero) {
  const auto start = TIdDeadline::Clock::now();
  const TIdDeadline deadline = TIdDeadline::After(start, TIdTimeout(100ms));
  // Half a millisecond remains and counts as 1 ms; rounding down would give 0 before the deadline
  // has passed.
  EXPECT_EQ(deadline.Left(start + 99500us), TIdTimeout(1ms));
  EXPECT_FALSE(deadline.Passed(start + 99ms));
  EXPECT_TRUE(deadline.Passed(start + 100ms));
  EXPECT_EQ(deadline.Left(start + 150ms), TIdTimeout(0ms));
  EXPECT_TRUE(TIdDeadline::After(start, TIdTimeout::None()).IsNone());
  EXPECT_TRUE(TIdDeadline().Left().IsNone());
  EXPECT_FALSE(TIdDeadline().Passed());
}

}  // namespace
}  // namespace httpserver
