// WebDAV write locks: who holds which lock on which paths of the shared folder, until when, and
// which lock tokens a change must bring.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SysUtils.h"

namespace httpserver {

enum class TLockScope { Exclusive, Shared };

/// One write lock. Paths are decoded paths below the shared folder: "/" or "/a/b".
struct TDavLock {
  std::string Token;      // "opaquelocktoken:" and a random version 4 UUID
  std::string Root;       // the lock-root path
  bool Infinite = false;  // Depth: infinity, else 0
  TLockScope Scope = TLockScope::Exclusive;
  std::string OwnerXml;          // the owner element's content as sent, opaque here
  std::string User;              // who took it ("" anonymous)
  std::chrono::seconds Timeout;  // as granted
  std::chrono::steady_clock::time_point Expires;
};

/// A new lock would overlap a lock it cannot share with (423 with DAV:no-conflicting-lock, whose
/// href is `ConflictingRoot()`).
class EDavLockConflict : public Exception {
 public:
  explicit EDavLockConflict(std::string conflictingRoot)
      : Exception("The resource is locked"), conflictingRoot_(std::move(conflictingRoot)) {}
  const char* ClassName() const noexcept override { return "EDavLockConflict"; }
  const std::string& ConflictingRoot() const noexcept { return conflictingRoot_; }

 private:
  std::string conflictingRoot_;
};

/// The manager holds kMaxDavLocks live locks already (503).
HTTPSERVER_DECLARE_EXCEPTION(EDavLockLimit, Exception);

inline constexpr std::size_t kMaxDavLocks = 10000;
inline constexpr std::chrono::seconds kMaxLockTimeout{3600};
inline constexpr std::chrono::seconds kDefaultLockTimeout{600};

/// The live locks of the shared folder, shared by every connection thread (each call holds a mutex).
/// A lock covers its root and, when infinite, everything below it. A lock ends at its expiry
/// (checked against the clock on every call), on UNLOCK, or when its resource goes away.
class TDavLockManager {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;
  /// `clock` defaults to the steady clock.
  explicit TDavLockManager(TClock clock = {});

  /// A new lock on `path` with `timeout` held between a second and kMaxLockTimeout. Raises
  /// EDavLockConflict when a live lock overlaps it (one covers the other's root, or the new one is
  /// infinite and the other lies below) and either of the two is exclusive; EDavLockLimit when
  /// kMaxDavLocks live locks exist.
  TDavLock Lock(const std::string& path, TLockScope scope, bool infinite, std::chrono::seconds timeout,
                std::string ownerXml, std::string user);
  /// A LOCK without a body: the live lock `token` covering `path` runs for `timeout` from now (held
  /// as in Lock). nullopt when no such lock covers `path` (412 lock-token-matches-request-uri).
  std::optional<TDavLock> Refresh(const std::string& path, const std::string& token,
                                  std::chrono::seconds timeout);
  /// UNLOCK: ends the live lock `token` when it covers `path` (204); false when none does (409
  /// lock-token-matches-request-uri).
  bool Unlock(const std::string& path, const std::string& token);
  /// The live locks covering `path` (infinite ones above it from the top down, then its own), for
  /// lockdiscovery and the If header.
  std::vector<TDavLock> LocksCovering(const std::string& path) const;
  /// Whether any lock is held (live or expired but not yet dropped): when none is, no path is
  /// covered, which a listing of many members asks once per member.
  bool HasLocks() const;
  /// The root of a live lock whose token a write to `path` lacks (423), or nullopt when it may go on.
  /// A locked resource needs the token of one of the locks covering it (any one of several shared
  /// locks will do). `recursive` (a folder deleted, moved or overwritten whole) takes in everything
  /// below `path` as well, assuming the folder has members where infinite locks reach. A change of
  /// a folder's members (a new name, a name deleted or moved away) is also a write to that folder:
  /// ask for the parent folder too, not recursively.
  std::optional<std::string> MissingToken(const std::string& path, bool recursive,
                                          const std::vector<std::string>& submitted) const;
  /// The resource at `path` was deleted or moved away: the locks rooted at it or below end (locks do
  /// not move with it); locks rooted above stay.
  void Forget(const std::string& path);

  /// The timeout to grant for a Timeout header ("Second-N" or "Infinite", a comma-separated list,
  /// letter case aside): the first well-formed entry, capped at kMaxLockTimeout (Infinite takes the
  /// cap); at least a second; kDefaultLockTimeout when the header is empty or has no such entry.
  static std::chrono::seconds GrantedTimeout(std::string_view timeoutHeader);

 private:
  using TLocksByRoot = std::multimap<std::string, TDavLock, std::less<>>;

  std::chrono::steady_clock::time_point Now() const;
  /// Drops the expired locks; cheap until the earliest expiry passes.
  void DropExpired(std::chrono::steady_clock::time_point now);
  /// The live lock with `token` covering `path`, or end.
  TLocksByRoot::iterator FindCovering(const std::string& path, const std::string& token,
                                      std::chrono::steady_clock::time_point now);

  TClock clock_;
  mutable std::mutex mutex_;
  TLocksByRoot locks_;  // by root, so that the locks below a path are one range
  std::chrono::steady_clock::time_point earliestExpiry_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace httpserver
