/*
 * Decides whether a user and password are right while keeping costly password hashes few. Accepts
 * first looks for a remembered fingerprint, then for a pause on the address, and only then waits
 * for a hash slot, looks again and runs the verifier. The verifier runs outside the mutex, so a
 * generation number taken before it tells whether Reset or Renew came in between. Successes go
 * into the remembered set and failures into a count for each address, both under the same mutex.
 */
#include "app/CredentialCheck.h"

#include <algorithm>
#include <span>
#include <thread>

#include "platform/Random.h"

namespace httpserver {

namespace {

unsigned CoreCount() {
  // hardware_concurrency may return 0, which would leave the semaphore without slots and every
  // hash waiting forever.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Feeds the length as eight bytes, lowest first: 300 becomes 44, 1 and six zeros. The fixed width
// keeps "ab" with "c" apart from "a" with "bc".
void AddLength(TKeyedHash& hash, std::size_t length) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(length >> (8 * i));
  hash.Update(bytes);
}

}  // namespace

TCredentialCheck::TCredentialCheck(unsigned concurrentHashes, TSteadyClock clock, TVerifier verifier)
    : clock_(clock ? std::move(clock) : TSteadyClock([] { return std::chrono::steady_clock::now(); })),
      verifier_(
          verifier ? std::move(verifier)
                   : TVerifier([](const TSecrets& secrets, std::string_view user, std::string_view password) {
                       return secrets.CredentialsMatch(user, password);
                     })),
      hashSlots_(static_cast<std::ptrdiff_t>(concurrentHashes == 0 ? CoreCount() : concurrentHashes)) {
  // Draws the first key, so no fingerprint is made with the zeroed one.
  Reset();
}

// Old fingerprints are useless under a new key, so both change under one lock. The hash counters
// stay, because computations still running will decrement hashesRunning_ when they end.
void TCredentialCheck::Reset() {
  std::array<std::uint8_t, TKeyedHash::kMaxKeySize> key{};
  SecureRandomBytes(key.data(), key.size());
  std::lock_guard<std::mutex> guard(lock_);
  key_ = key;
  ++generation_;
  verified_.clear();
  failures_.clear();
  current_.reset();
}

// Reads key_, so the caller holds lock_.
TKeyedHash::TDigest TCredentialCheck::Fingerprint(std::string_view user, std::string_view password) const {
  // The lengths go first, so that no two user and password pairs give the same message.
  TKeyedHash hash(key_);
  AddLength(hash, user.size());
  hash.Update(Bytes(user));
  AddLength(hash, password.size());
  hash.Update(Bytes(password));
  return hash.Final();
}

/// One of the hash slots, held for the length of a scope; counts the computation while it runs.
class TCredentialCheck::THashSlot {
 public:
  // May block, so the caller must not hold lock_: a slot's holder needs that lock to finish and
  // release.
  explicit THashSlot(TCredentialCheck& check) : check_(check) { check_.hashSlots_.acquire(); }
  ~THashSlot() {
    // A check that returned before its computation started was not counted, and subtracting it
    // would wrap the unsigned counter. The count drops before the slot is released, so the next
    // holder cannot push the recorded maximum above the number of slots.
    if (running_) {
      std::lock_guard<std::mutex> guard(check_.lock_);
      --check_.hashesRunning_;
    }
    check_.hashSlots_.release();
  }
  THashSlot(const THashSlot&) = delete;
  THashSlot& operator=(const THashSlot&) = delete;

  /// Counts the computation that starts now; under the check's lock.
  void StartComputation() {
    running_ = true;
    ++check_.hashesComputed_;
    check_.mostConcurrentHashes_ = std::max(check_.mostConcurrentHashes_, ++check_.hashesRunning_);
  }

 private:
  TCredentialCheck& check_;
  bool running_ = false;
};

bool TCredentialCheck::Accepts(const TSecrets& secrets, const std::string& address, std::string_view user,
                               std::string_view password) {
  TKeyedHash::TDigest fingerprint{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    fingerprint = Fingerprint(user, password);
    // Asked before the pause, so remembered credentials still pass from a paused address.
    if (Remembers(secrets, fingerprint)) return true;
    if (Paused(address, clock_())) return false;
  }
  // A password hash may take tens of milliseconds and megabytes: only so many run at once, and the
  // rest wait their turn.
  THashSlot slot(*this);
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // While this check waited, another may have verified the same credentials or paused the address.
    if (Remembers(secrets, fingerprint)) return true;
    if (Paused(address, clock_())) return false;
    // Taken under the same lock as the second look, so any later Reset or Renew shows as a
    // different number.
    generation = generation_;
    slot.StartComputation();
  }
  const bool ok = verifier_(secrets, user, password);
  bool nowPaused = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (generation != generation_) return ok;  // reset meanwhile: the result is for older secrets
    // Covers a check that began after Renew but still holds the previous secrets, where the
    // generation is unchanged. Its success is not remembered, while a failure is still counted
    // below.
    if (ok && current_ && current_.get() != &secrets) return ok;  // checked against replaced secrets
    if (ok) {
      // A full set is dropped whole; the cost is one new hash for each forgotten pair.
      if (verified_.size() >= kCacheCapacity) verified_.clear();
      verified_.insert(fingerprint);
    } else {
      nowPaused = CountFailure(address, clock_());
    }
  }
  // Called after lock_ is released, so the handler may use methods that take it. The hash slot is
  // still held here.
  if (nowPaused && OnAddressPaused) OnAddressPaused(address);
  return ok;
}

bool TCredentialCheck::Remembers(const TSecrets& secrets, const TKeyedHash::TDigest& fingerprint) const {
  // Secrets are compared by address. current_ keeps its object alive, so no other object can take
  // that address. After Reset it is empty, and any secrets object may use the set.
  if (current_ && current_.get() != &secrets) return false;
  return verified_.count(fingerprint) != 0;
}

void TCredentialCheck::Renew(const std::shared_ptr<const TSecrets>& current) {
  std::lock_guard<std::mutex> guard(lock_);
  verified_.clear();
  ++generation_;
  current_ = current;
}

bool TCredentialCheck::Paused(const std::string& address, std::chrono::steady_clock::time_point now) {
  const auto found = failures_.find(address);
  if (found == failures_.end()) return false;
  // The window runs from the first failure and is not extended: failures from second 0 to a tenth
  // at second 20 pause the address until second 60.
  if (now - found->second.WindowStart >= kFailureWindow) {
    failures_.erase(found);
    return false;
  }
  return found->second.Count >= kFailuresPerMinute;
}

bool TCredentialCheck::CountFailure(const std::string& address, std::chrono::steady_clock::time_point now) {
  auto found = failures_.find(address);
  if (found == failures_.end() || now - found->second.WindowStart >= kFailureWindow) {
    // Only a new address needs room; one with an expired window reuses its entry. Expired entries
    // are swept out when the table is full, and if none go, the failure stays uncounted.
    if (found == failures_.end() && failures_.size() >= kTrackedAddresses) {
      std::erase_if(failures_,
                    [&](const auto& entry) { return now - entry.second.WindowStart >= kFailureWindow; });
      if (failures_.size() >= kTrackedAddresses) return false;
    }
    failures_[address] = TFailures{now, 0};
    found = failures_.find(address);
  }
  // Equality makes this true once in a window. Checks already hashing when the tenth failure lands
  // can raise the count to 11 or more without a second report.
  return ++found->second.Count == kFailuresPerMinute;
}

std::uint64_t TCredentialCheck::HashesComputed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hashesComputed_;
}

unsigned TCredentialCheck::MostConcurrentHashes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return mostConcurrentHashes_;
}

}  // namespace httpserver
