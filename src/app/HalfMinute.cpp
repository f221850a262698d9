/*
 * Turns a repeating poll into one event per boundary second: each tick compares the clock's second
 * with the one before and fires only when it has changed and fits the chosen interval.
 */
#include "app/HalfMinute.h"

namespace httpserver {

THalfMinute::THalfMinute(const TPollTimerFactory& timerFactory, TClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = Now;
  if (timerFactory) pollTimer_ = timerFactory(kPollIntervalMs, [this] { HalfMinuteTick(); });
}

THalfMinute::~THalfMinute() {
  pollTimer_.reset();
}

void THalfMinute::SetTimeInterval(TTimeSetting value) {
  if (value != timeInterval_) timeInterval_ = value;
}

void THalfMinute::HalfMinuteTick() {
  const TDateTime now = clock_();
  previousSecond_ = currentSecond_;
  int hour = 0, minute = 0, second = 0, msec = 0;
  DecodeTime(now, hour, minute, second, msec);
  currentSecond_ = static_cast<std::uint16_t>(second);
  // Ticks at 15.1 and 15.6 share second 15, so only the first fires. Both fields start at 0, so a
  // first tick within second 0 counts as unchanged.
  if (currentSecond_ == previousSecond_) return;

  bool fire = false;
  switch (timeInterval_) {
    case TTimeSetting::quartminute:
      fire = second % 15 == 0;
      break;
    case TTimeSetting::dhalfminute:
      fire = second % 30 == 0;
      break;
    case TTimeSetting::fullminute:
      fire = second == 0;
      break;
  }
  if (fire) FireTimeEvent(now);
}

void THalfMinute::FireTimeEvent(TDateTime thetime) {
  if (onHalfMinute) onHalfMinute(*this, thetime);
}

}  // namespace httpserver
