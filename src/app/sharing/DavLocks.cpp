/*
 * Keeps locks in a map ordered by root path and decides from it whether a new lock may be taken
 * and which tokens a write still lacks. Calls that take a path bring it to one spelling, then take
 * the mutex, on which the private helpers rely. Questions about what covers a path walk its
 * ancestors; questions about what lies below it scan one run of neighbouring keys. Lock, Refresh
 * and Unlock sweep out expired entries before they act, while the const queries leave such entries
 * in place.
 */
#include "app/sharing/DavLocks.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/Random.h"

namespace httpserver {

namespace {

using std::chrono::seconds;
using TTime = std::chrono::steady_clock::time_point;

// The floor keeps a new lock live at birth: with a timeout of zero, Expires would equal now, which
// Live already counts as over.
constexpr seconds kMinLockTimeout{1};

// Writes 16 random bytes as hex in groups of 8-4-4-4-12 digits. Two bytes give up some bits to
// fixed marks: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
std::string NewLockToken() {
  std::array<std::uint8_t, 16> bytes{};
  SecureRandomBytes(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token = "opaquelocktoken:";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) token += '-';
    token += kHex[bytes[i] >> 4];
    token += kHex[bytes[i] & 0x0F];
  }
  return token;
}

// The handler may pass a folder's path as the request named it, with its slash.
std::string CanonicalPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? std::string("/") : std::string(path);
}

// "/a/b" -> "/", "/a": the folders above `path`, from the top down.
std::vector<std::string_view> Ancestors(std::string_view path) {
  std::vector<std::string_view> ancestors;
  if (path == "/") return ancestors;
  ancestors.push_back("/");
  for (std::size_t slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    ancestors.push_back(path.substr(0, slash));
  }
  return ancestors;
}

seconds HeldTimeout(seconds timeout) {
  return std::clamp(timeout, kMinLockTimeout, kMaxLockTimeout);
}

bool Live(const TDavLock& lock, TTime now) {
  return lock.Expires > now;
}

bool Conflicting(TLockScope wanted, const TDavLock& held) {
  return wanted == TLockScope::Exclusive || held.Scope == TLockScope::Exclusive;
}

// Several shared locks can have the same root, hence a range. The visitor gets the iterator, so
// that FindCovering can hand it on; it must not erase, as the loop still steps on from it.
template <typename TMap, typename TVisit>
void ForEachRootedAt(TMap& locks, std::string_view root, TVisit visit) {
  const auto [first, last] = locks.equal_range(root);
  for (auto it = first; it != last; ++it) visit(it);
}

// Every lock rooted strictly below `path`, in order of root.
template <typename TMap, typename TVisit>
void ForEachBelow(TMap& locks, std::string_view path, TVisit visit) {
  // The trailing slash keeps siblings out: "/ab" does not start with "/a/". The search starts at
  // the prefix and not at the path, since "/a-b" sorts between "/a" and "/a/x" and would end the
  // loop too soon.
  const std::string prefix = path == "/" ? std::string("/") : std::string(path) + '/';
  for (auto it = locks.lower_bound(prefix); it != locks.end() && it->first.starts_with(prefix); ++it) {
    if (it->first != path) visit(it);
  }
}

// The live locks covering `path`: infinite ones rooted above it from the top down, then its own.
// With `members`, only infinite ones at `path` itself: what covers the members of the folder.
template <typename TMap>
std::vector<const TDavLock*> Covering(const TMap& locks, std::string_view path, TTime now,
                                      bool members = false) {
  // These pointers lead into the map, so they hold only while the caller keeps the mutex and
  // erases nothing.
  std::vector<const TDavLock*> covering;
  const auto take = [&](bool infiniteOnly) {
    return [&covering, now, infiniteOnly](auto it) {
      if (Live(it->second, now) && (it->second.Infinite || !infiniteOnly)) covering.push_back(&it->second);
    };
  };
  for (const std::string_view ancestor : Ancestors(path)) ForEachRootedAt(locks, ancestor, take(true));
  ForEachRootedAt(locks, path, take(members));
  return covering;
}

}  // namespace

TDavLockManager::TDavLockManager(TClock clock) : clock_(std::move(clock)) {}

TTime TDavLockManager::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// earliestExpiry_ is never later than the first expiry in the map, so an earlier `now` proves
// there is nothing to drop. After an Unlock or a Refresh it may be too early, which costs one
// needless sweep that sets it right.
void TDavLockManager::DropExpired(TTime now) {
  if (now < earliestExpiry_) return;
  earliestExpiry_ = TTime::max();
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (!Live(it->second, now)) {
      it = locks_.erase(it);
    } else {
      earliestExpiry_ = std::min(earliestExpiry_, it->second.Expires);
      ++it;
    }
  }
}

TDavLockManager::TLocksByRoot::iterator TDavLockManager::FindCovering(const std::string& path,
                                                                      const std::string& token, TTime now) {
  auto found = locks_.end();
  const auto match = [&](bool infiniteOnly) {
    return [&, infiniteOnly](TLocksByRoot::iterator it) {
      const TDavLock& lock = it->second;
      if (lock.Token == token && Live(lock, now) && (lock.Infinite || !infiniteOnly)) found = it;
    };
  };
  for (const std::string_view ancestor : Ancestors(path)) ForEachRootedAt(locks_, ancestor, match(true));
  ForEachRootedAt(locks_, path, match(false));
  return found;
}

TDavLock TDavLockManager::Lock(const std::string& path, TLockScope scope, bool infinite, seconds timeout,
                               std::string ownerXml, std::string user) {
  const std::string root = CanonicalPath(path);
  const std::lock_guard guard(mutex_);
  const TTime now = Now();
  DropExpired(now);
  for (const TDavLock* held : Covering(locks_, root, now)) {
    if (Conflicting(scope, *held)) throw EDavLockConflict(held->Root);
  }
  // A depth-0 lock does not reach below its root, so only an infinite one must look down: with
  // "/a/b" locked exclusively, an infinite lock on "/a" is refused and a depth-0 one is not.
  if (infinite) {
    ForEachBelow(locks_, root, [&](TLocksByRoot::const_iterator it) {
      if (Live(it->second, now) && Conflicting(scope, it->second)) throw EDavLockConflict(it->second.Root);
    });
  }
  // The sweep has left only live locks, so expired ones do not use up the limit. Both kinds of
  // refusal come before the new lock is stored.
  if (locks_.size() >= kMaxDavLocks) throw EDavLockLimit("Too many locks are held");

  TDavLock lock;
  lock.Token = NewLockToken();
  lock.Root = root;
  lock.Infinite = infinite;
  lock.Scope = scope;
  lock.OwnerXml = std::move(ownerXml);
  lock.User = std::move(user);
  lock.Timeout = HeldTimeout(timeout);
  lock.Expires = now + lock.Timeout;
  // Without this, a lock ending sooner than the rest would be missed by the shortcut in
  // DropExpired.
  earliestExpiry_ = std::min(earliestExpiry_, lock.Expires);
  locks_.emplace(root, lock);
  return lock;
}

std::optional<TDavLock> TDavLockManager::Refresh(const std::string& path, const std::string& token,
                                                 seconds timeout) {
  const std::string canonical = CanonicalPath(path);
  const std::lock_guard guard(mutex_);
  const TTime now = Now();
  DropExpired(now);
  const auto found = FindCovering(canonical, token, now);
  if (found == locks_.end()) return std::nullopt;
  TDavLock& lock = found->second;
  lock.Timeout = HeldTimeout(timeout);
  lock.Expires = now + lock.Timeout;
  earliestExpiry_ = std::min(earliestExpiry_, lock.Expires);
  return lock;
}

bool TDavLockManager::Unlock(const std::string& path, const std::string& token) {
  const std::string canonical = CanonicalPath(path);
  const std::lock_guard guard(mutex_);
  const TTime now = Now();
  DropExpired(now);
  const auto found = FindCovering(canonical, token, now);
  if (found == locks_.end()) return false;
  // Erasing by iterator and not by key leaves the other shared locks on the same root.
  locks_.erase(found);
  return true;
}

bool TDavLockManager::HasLocks() const {
  const std::lock_guard guard(mutex_);
  return !locks_.empty();
}

std::vector<TDavLock> TDavLockManager::LocksCovering(const std::string& path) const {
  const std::string canonical = CanonicalPath(path);
  const std::lock_guard guard(mutex_);
  std::vector<TDavLock> covering;
  for (const TDavLock* lock : Covering(locks_, canonical, Now())) covering.push_back(*lock);
  return covering;
}

std::optional<std::string> TDavLockManager::MissingToken(const std::string& path, bool recursive,
                                                         const std::vector<std::string>& submitted) const {
  const std::string canonical = CanonicalPath(path);
  const std::lock_guard guard(mutex_);
  const TTime now = Now();
  // A resource covered by locks needs the token of one of them.
  const auto lacking = [&](const std::vector<const TDavLock*>& covering) -> std::optional<std::string> {
    if (covering.empty()) return std::nullopt;
    for (const TDavLock* lock : covering) {
      if (std::find(submitted.begin(), submitted.end(), lock->Token) != submitted.end()) return std::nullopt;
    }
    return covering.front()->Root;
  };

  if (auto missing = lacking(Covering(locks_, canonical, now))) return missing;
  if (!recursive) return std::nullopt;
  // The members can need another token than the folder. Take two shared locks on "/a", T1 of depth
  // 0 and T2 infinite: T1 alone satisfies the check of "/a" above, but only T2 covers the members,
  // so "/a" is returned here.
  if (auto missing = lacking(Covering(locks_, canonical, now, true))) return missing;
  // Below, only the roots of locks differ in what covers them: each root itself and, where an
  // infinite lock starts, the members under it.
  std::optional<std::string> missing;
  std::string_view lastRoot;
  ForEachBelow(locks_, canonical, [&](TLocksByRoot::const_iterator it) {
    // The walk cannot be broken off, so once a root is found the remaining visits do nothing.
    // Locks with the same root are neighbours and are checked once; an expired one returns before
    // lastRoot is set, so a live one beside it still counts.
    if (missing || it->first == lastRoot || !Live(it->second, now)) return;
    lastRoot = it->first;
    missing = lacking(Covering(locks_, it->first, now));
    if (!missing) missing = lacking(Covering(locks_, it->first, now, true));
  });
  return missing;
}

void TDavLockManager::Forget(const std::string& path) {
  const std::string canonical = CanonicalPath(path);
  const std::lock_guard guard(mutex_);
  const auto [first, last] = locks_.equal_range(canonical);
  locks_.erase(first, last);
  // Collected first, because erasing during the walk would invalidate the iterator the loop is
  // about to advance. Erasing one entry of a multimap leaves the iterators to the others valid.
  std::vector<TLocksByRoot::const_iterator> below;
  ForEachBelow(locks_, canonical, [&](TLocksByRoot::const_iterator it) { below.push_back(it); });
  for (const auto it : below) locks_.erase(it);
}

seconds TDavLockManager::GrantedTimeout(std::string_view timeoutHeader) {
  constexpr std::string_view kSecondPrefix = "Second-";
  std::size_t start = 0;
  while (start <= timeoutHeader.size()) {
    std::size_t comma = timeoutHeader.find(',', start);
    if (comma == std::string_view::npos) comma = timeoutHeader.size();
    const std::string entry = Trim(timeoutHeader.substr(start, comma - start));
    start = comma + 1;
    if (SameText(entry, "Infinite")) return kMaxLockTimeout;
    // A bare "Second-" is passed over here; all_of below would accept its empty rest as a number.
    if (entry.size() <= kSecondPrefix.size() ||
        !SameText(entry.substr(0, kSecondPrefix.size()), kSecondPrefix)) {
      continue;
    }
    const std::string_view digits = std::string_view(entry).substr(kSecondPrefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::int64_t value = 0;
    for (const char c : digits) {
      // Capping at each digit keeps a number of any length from overflowing: "99999" runs 9, 99,
      // 999, 3600, 3600. Once at the cap the value stays there, as ten times the cap is above it
      // again.
      value = std::min<std::int64_t>(value * 10 + (c - '0'), kMaxLockTimeout.count());
    }
    return HeldTimeout(seconds(value));
  }
  return kDefaultLockTimeout;
}

}  // namespace httpserver
