/*
 * Drives a timer that fires on chosen seconds of the minute, using a clock that the tests set by
 * hand. In the fixture each tick is called directly after the clock is moved, and the event
 * handler records the time it was given. The last test supplies a poll timer factory instead and
 * checks the interval, the ticking and the ownership. The timer remembers seconds between ticks,
 * so the order of ticks is part of every expectation.
 */
#include "app/HalfMinute.h"

#include <gtest/gtest.h>

#include <vector>

namespace httpserver {
namespace {

// A clock the test moves by hand, at 12:34 on a fixed day.
struct FakeClock {
  TDateTime now = EncodeDate(2024, 5, 6) + EncodeTime(12, 34, 0, 0);
  void Set(int second, int msec) { now = EncodeDate(2024, 5, 6) + EncodeTime(12, 34, second, msec); }
};

class HalfMinuteTest : public ::testing::Test {
 protected:
  // A null factory means no poll timer, so nothing ticks unless a test does. clock_ is declared
  // before timer_ because the timer gets a function that reads it.
  HalfMinuteTest() : timer_(nullptr, [this] { return clock_.now; }) {
    timer_.onHalfMinute = [this](THalfMinute& sender, TDateTime thetime) {
      EXPECT_EQ(&sender, &timer_);
      fired_.push_back(thetime);
    };
  }
  // Ticks at each (second, millisecond) and answers the seconds at which it fired.
  std::vector<int> TickAt(std::initializer_list<std::pair<int, int>> ticks) {
    std::vector<int> seconds;
    for (const auto& [second, msec] : ticks) {
      clock_.Set(second, msec);
      // Firing is detected by growth of the record, so a tick that does not fire adds no second to
      // the answer.
      const std::size_t before = fired_.size();
      timer_.HalfMinuteTick();
      if (fired_.size() != before) {
        EXPECT_EQ(fired_.back(), clock_.now);
        seconds.push_back(second);
      }
    }
    return seconds;
  }

  FakeClock clock_;
  THalfMinute timer_;
  std::vector<TDateTime> fired_;
};

TEST_F(HalfMinuteTest, StartsAtQuarterMinutesWithoutPollTimer) {
  // A new timer's kind differs from kStoredDefault, so the two must not be taken for one another.
  EXPECT_EQ(timer_.timeInterval(), TTimeSetting::quartminute);
  EXPECT_EQ(THalfMinute::kStoredDefault, TTimeSetting::dhalfminute);
  EXPECT_EQ(static_cast<int>(TTimeSetting::fullminute), 2);
  EXPECT_EQ(timer_.CurrentSecond(), 0);
  EXPECT_FALSE(timer_.HasPollTimer());
}

TEST_F(HalfMinuteTest, FirstTickInSecondZeroDoesNotFire) {
  // The current second starts as 0, so ticks within second 0 bring no change of second and nothing
  // fires; 15 is the first boundary entered.
  EXPECT_EQ(TickAt({{0, 100}, {0, 600}, {15, 100}}), (std::vector<int>{15}));
}

TEST_F(HalfMinuteTest, EachBoundaryFiresOnceOnTheFirstTickInsideIt) {
  EXPECT_EQ(TickAt({{14, 800}, {15, 300}, {15, 800}, {16, 300}}), (std::vector<int>{15}));
  EXPECT_EQ(timer_.PreviousSecond(), 15);
  EXPECT_EQ(timer_.CurrentSecond(), 16);
}

TEST_F(HalfMinuteTest, KindsChooseTheirBoundarySeconds) {
  const struct {
    TTimeSetting kind;
    std::vector<int> expected;
  } cases[] = {
      {TTimeSetting::quartminute, {15, 30, 45, 0}},
      {TTimeSetting::dhalfminute, {30, 0}},
      {TTimeSetting::fullminute, {0}},
  };
  // One timer serves all the cases. Each sequence ends in second 1, away from any boundary, so the
  // next case starts with no pending firing. Second 0 follows 59 and belongs to all three kinds.
  for (const auto& c : cases) {
    timer_.SetTimeInterval(c.kind);
    EXPECT_EQ(
        TickAt({{1, 0}, {14, 0}, {15, 0}, {16, 0}, {30, 0}, {44, 0}, {45, 0}, {59, 500}, {0, 0}, {1, 0}}),
        c.expected)
        << static_cast<int>(c.kind);
  }
}

TEST_F(HalfMinuteTest, SkippedBoundarySecondIsNotCaughtUp) {
  // Going from 14 to 16 passes over 15, and the tick at 16 does not fire late; the next firing
  // waits for 30.
  EXPECT_EQ(TickAt({{14, 900}, {16, 100}, {30, 200}}), (std::vector<int>{30}));
}

TEST_F(HalfMinuteTest, ChangedKindTakesEffectOnTheNextTick) {
  // This tick makes 15 the next boundary under the old kind; after the change, 15 and 30 pass
  // silently and only 0 fires.
  EXPECT_EQ(TickAt({{14, 0}}), std::vector<int>{});
  timer_.SetTimeInterval(TTimeSetting::quartminute);  // unchanged
  timer_.SetTimeInterval(TTimeSetting::fullminute);
  EXPECT_EQ(TickAt({{15, 0}, {30, 0}, {0, 0}}), (std::vector<int>{0}));
}

TEST_F(HalfMinuteTest, UnassignedEventIsHarmless) {
  timer_.onHalfMinute = nullptr;
  EXPECT_NO_THROW(TickAt({{14, 0}, {15, 0}}));
}

// A poll timer that remembers its tick and reports its destruction.
class FakePollTimer : public TPollTimer {
 public:
  FakePollTimer(std::function<void()> onTick, bool& destroyed)
      : onTick_(std::move(onTick)), destroyed_(destroyed) {}
  // The flag is held by reference, so it must outlive the poll timer.
  ~FakePollTimer() override { destroyed_ = true; }
  void Tick() { onTick_(); }

 private:
  std::function<void()> onTick_;
  bool& destroyed_;
};

TEST(HalfMinutePollTimerTest, OwnsA500MillisecondPollTimerThatDrivesTheTicks) {
  FakeClock clock;
  FakePollTimer* pollTimer = nullptr;
  int interval = 0;
  bool destroyed = false;
  TPollTimerFactory factory = [&](int intervalMs, std::function<void()> onTick) {
    interval = intervalMs;
    auto made = std::make_unique<FakePollTimer>(std::move(onTick), destroyed);
    // Ownership goes to the caller with the return, so this pointer is only borrowed and is
    // dangling once the THalfMinute is gone.
    pollTimer = made.get();
    return made;
  };
  int fired = 0;
  {
    THalfMinute timer(factory, [&] { return clock.now; });
    timer.onHalfMinute = [&](THalfMinute&, TDateTime) { ++fired; };
    ASSERT_NE(pollTimer, nullptr);
    EXPECT_TRUE(timer.HasPollTimer());
    EXPECT_EQ(interval, 500);
    // Second 45 is a boundary of the initial quarter-minute kind, so a single tick fires.
    clock.Set(45, 10);
    pollTimer->Tick();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace httpserver
