// Operating-system threads that outlive the thread bodies they run, so that a new body can start on a
// parked thread instead of a freshly created one.
#pragma once

#include <cstddef>

namespace httpserver {

/// The process-wide pool of carrier threads behind `TThread`.
///
/// Creating an operating-system thread (clone, stack mapping, guard page) costs tens of microseconds;
/// handing a parked one a new body costs one wake-up. A thread object reserves a carrier when it is
/// made (a parked one with the same stack size, or a new one) and launches its body on it when it is
/// started; a carrier whose body returned parks again, up to `kMaxParked` carriers, and ends after
/// `kIdleMilliseconds` without work. A carrier runs one body at a time and nothing else. Carriers
/// are detached: no thread joins them; a body's end is signalled by the body itself.
class TThreadCarriers {
 public:
  using TBody = void (*)(void* argument);
  /// A reserved carrier, waiting for its body.
  struct TCarrier;

  static constexpr std::size_t kMaxParked = 128;
  static constexpr int kIdleMilliseconds = 2000;

  /// A carrier made with `stackSize` (0: the system's default), kept for one `Launch` or `Cancel`.
  /// Raises EThread when no thread can be made. Any thread.
  static TCarrier* Reserve(std::size_t stackSize);
  /// Runs `body(argument)` on the reserved carrier. Any thread.
  static void Launch(TCarrier* carrier, TBody body, void* argument);
  /// Gives an unused reservation back. Any thread.
  static void Cancel(TCarrier* carrier);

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
