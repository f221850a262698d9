// Operating-system threads that outlive the thread bodies they run, so that a new body can start on a
// parked thread instead of a freshly created one.
#pragma once

#include <cstddef>

namespace httpserver {

/// The process-wide pool of carrier threads behind `TThread`.
///
/// Creating an operating-system thread (clone, stack mapping, guard page) costs tens of microseconds;
/// handing a parked one a new body costs one wake-up. A carrier whose body returned parks for the
/// next body with the same stack size, up to `kMaxParked` carriers per pool, and ends after
/// `kIdleMilliseconds` without work. A carrier runs only one body at a time and nothing else.
/// Carriers are detached: no thread joins them; a body's end is signalled by the body itself.
class TThreadCarriers {
 public:
  using TBody = void (*)(void* argument);

  static constexpr std::size_t kMaxParked = 128;
  static constexpr int kIdleMilliseconds = 2000;

  /// Runs `body(argument)` on a parked carrier made with `stackSize` (0: the system's default), or on
  /// a new one. Raises EThread when no thread can be made. Any thread.
  static void Run(std::size_t stackSize, TBody body, void* argument);

  /// Called from a body: the carrier ends after this body instead of parking, because the body
  /// changed the thread in a way that cannot be undone (for example lowered its priority).
  static void RetireCurrentCarrier();

  /// Ends every parked carrier and waits until they have left the pool; for leak checks that count
  /// the process's threads. Any thread.
  static void EndParked();

  /// Carriers parked now.
  static std::size_t ParkedCount();
};

}  // namespace httpserver
