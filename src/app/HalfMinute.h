// Quarter-minute timer component: fires when the wall clock passes a quarter, half or full minute.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/DateTime.h"

namespace httpserver {

/// Boundary kinds, in their saved order.
enum class TTimeSetting : std::uint8_t {
  quartminute = 0,  // seconds 0, 15, 30 and 45
  dhalfminute = 1,  // seconds 0 and 30
  fullminute = 2,   // second 0
};

class THalfMinute;

/// Fired with the firing component and the local date-time read on the tick that saw the boundary.
using TTimeEvent = std::function<void(THalfMinute& sender, TDateTime thetime)>;

/// A repeating timer that calls back on its owner's thread until it is destroyed. The window makes
/// it over a GUI timer, the headless runner over its main loop.
class TPollTimer {
 public:
  virtual ~TPollTimer() = default;
};

/// Makes a running poll timer that calls `onTick` every `intervalMs` milliseconds.
using TPollTimerFactory =
    std::function<std::unique_ptr<TPollTimer>(int intervalMs, std::function<void()> onTick)>;

/// The source of the local date-time.
using TClock = std::function<TDateTime()>;

/// Polls the clock every 500 ms and fires onHalfMinute once per boundary second of its kind.
/// Every tick and every event runs on the thread of the poll timer (the GUI thread in the window).
class THalfMinute {
 public:
  static constexpr int kPollIntervalMs = 500;
  /// The default of timeInterval for saved component settings; a new component starts at quartminute.
  static constexpr TTimeSetting kStoredDefault = TTimeSetting::dhalfminute;

  /// Makes the component and its running poll timer through `timerFactory`. An empty factory makes a
  /// component without a poll timer (as placed in a designer), which never fires on its own.
  explicit THalfMinute(const TPollTimerFactory& timerFactory, TClock clock = Now);
  /// Frees the poll timer first, so that no tick reaches a half-destroyed component.
  virtual ~THalfMinute();

  THalfMinute(const THalfMinute&) = delete;
  THalfMinute& operator=(const THalfMinute&) = delete;

  TTimeSetting timeInterval() const { return timeInterval_; }
  /// Stores the new kind only when it differs; the next tick uses it.
  void SetTimeInterval(TTimeSetting value);

  /// Fired at each boundary; empty = not assigned.
  TTimeEvent onHalfMinute;

  /// One poll: reads the clock and fires when a new boundary second has begun. The poll timer calls
  /// it; tests call it directly.
  void HalfMinuteTick();

  std::uint16_t PreviousSecond() const { return previousSecond_; }
  std::uint16_t CurrentSecond() const { return currentSecond_; }
  bool HasPollTimer() const { return pollTimer_ != nullptr; }

 protected:
  /// Calls onHalfMinute when assigned.
  virtual void FireTimeEvent(TDateTime thetime);

 private:
  TClock clock_;
  std::uint16_t previousSecond_ = 0;
  std::uint16_t currentSecond_ = 0;
  TTimeSetting timeInterval_ = TTimeSetting::quartminute;
  std::unique_ptr<TPollTimer> pollTimer_;
};

}  // namespace httpserver
