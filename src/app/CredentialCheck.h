// Checks Basic credentials against secrets.ini without paying for a password hash on every request:
// credentials that verified are remembered by a keyed hash, hash computations running at once are
// bounded, and an address with many failures is refused without hashing for the rest of a minute.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>

#include "app/KeyedHash.h"
#include "app/Secrets.h"

namespace httpserver {

/// The application's credential check. Reset on the controlling thread at every activation (when
/// secrets.ini is read); Accepts runs on connection threads, any number at once.
class TCredentialCheck {
 public:
  using TSteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  /// Compares presented credentials with the configured ones (the password by its crypt(3) hash).
  using TVerifier =
      std::function<bool(const TSecrets& secrets, std::string_view user, std::string_view password)>;

  /// Failed checks from one address within a minute after which it is refused without hashing.
  static constexpr int kFailuresPerMinute = 10;
  static constexpr std::chrono::seconds kFailureWindow{60};
  /// Verified credentials remembered at most (there is one user; the rest is headroom).
  static constexpr std::size_t kCacheCapacity = 64;
  /// Addresses whose failures are counted at most; beyond, new addresses are not counted.
  static constexpr std::size_t kTrackedAddresses = 4096;

  /// `concurrentHashes` 0: the number of processor cores. Without `clock` or `verifier`: the steady
  /// clock and TSecrets::CredentialsMatch.
  explicit TCredentialCheck(unsigned concurrentHashes = 0, TSteadyClock clock = {}, TVerifier verifier = {});
  TCredentialCheck(const TCredentialCheck&) = delete;
  TCredentialCheck& operator=(const TCredentialCheck&) = delete;

  /// Forgets every remembered credential and counted failure and draws a new key.
  void Reset();
  /// The users changed while the server runs: forgets every remembered credential (so that a
  /// removed user or an old password is hashed again) and from now on remembers only checks against
  /// `current`; a request still holding the previous secrets is checked by its hash alone. Counted
  /// failures stay.
  void Renew(const std::shared_ptr<const TSecrets>& current);
  /// True when `user` and `password` match `secrets`. A remembered match needs no hash; otherwise
  /// the check waits for a free hash slot. While `address` is paused, an unremembered check fails
  /// at once.
  bool Accepts(const TSecrets& secrets, const std::string& address, std::string_view user,
               std::string_view password);

  /// Called once when an address reaches the failure limit, with the address. Connection thread.
  std::function<void(const std::string& address)> OnAddressPaused;

  /// Hash computations started since construction (for tests and benchmarks).
  std::uint64_t HashesComputed() const;
  /// Hash computations that were running at once, at most, since construction.
  unsigned MostConcurrentHashes() const;

 private:
  class THashSlot;
  struct TFailures {
    std::chrono::steady_clock::time_point WindowStart;
    int Count = 0;
  };

  TKeyedHash::TDigest Fingerprint(std::string_view user, std::string_view password) const;
  /// A remembered match for these secrets; under lock_.
  bool Remembers(const TSecrets& secrets, const TKeyedHash::TDigest& fingerprint) const;
  bool Paused(const std::string& address, std::chrono::steady_clock::time_point now);
  /// Counts a failure; true when it is the one that pauses the address.
  bool CountFailure(const std::string& address, std::chrono::steady_clock::time_point now);

  const TSteadyClock clock_;
  const TVerifier verifier_;
  std::counting_semaphore<> hashSlots_;

  mutable std::mutex lock_;  // guards every member below
  std::array<std::uint8_t, TKeyedHash::kMaxKeySize> key_{};
  std::uint64_t generation_ = 0;  // advanced by Reset, so a check begun before it stores nothing
  std::set<TKeyedHash::TDigest> verified_;
  std::shared_ptr<const TSecrets> current_;  // since Renew: the only secrets whose checks are remembered
  std::map<std::string, TFailures> failures_;
  std::uint64_t hashesComputed_ = 0;
  unsigned hashesRunning_ = 0;
  unsigned mostConcurrentHashes_ = 0;
};

}  // namespace httpserver
