/*
 * Checks the lock manager behind WebDAV LOCK and UNLOCK: which locks may coexist, which ones cover
 * a path, when they expire and which token a change still lacks. The fixture gives TDavLockManager
 * a clock that reads now_, so tests move time by adding seconds instead of sleeping. Most tests
 * take locks through Take() and then look at the roots that LocksCovering reports. Scope, depth
 * (infinite or the resource alone) and path order decide nearly all the outcomes.
 */
#include "app/sharing/DavLocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

namespace httpserver {
namespace {

using std::chrono::seconds;
constexpr TLockScope kEx = TLockScope::Exclusive;
constexpr TLockScope kSh = TLockScope::Shared;

// A manager on a clock the test moves.
class DavLocks : public ::testing::Test {
 protected:
  // Owner and user are fixed because they play no part in conflicts here. The 600 s default
  // outlasts the clock steps of the tests that rely on it.
  TDavLock Take(const std::string& path, TLockScope scope, bool infinite, seconds timeout = seconds(600)) {
    return locks_.Lock(path, scope, infinite, timeout, "<D:href>owner</D:href>", "alice");
  }
  // Keeps the order of LocksCovering, so comparing with a vector also checks that ancestors come
  // before the path's own locks.
  std::vector<std::string> RootsCovering(const std::string& path) const {
    std::vector<std::string> roots;
    for (const TDavLock& lock : locks_.LocksCovering(path)) roots.push_back(lock.Root);
    return roots;
  }

  // Declared before locks_ because members are initialised in this order and the manager's clock
  // reads it. The tests change it directly between calls.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + seconds(1000);
  TDavLockManager locks_{[this] { return now_; }};
};

TEST_F(DavLocks, NewLockConflictsWithOverlappingLocksItCannotShare) {
  struct TCase {
    const char* heldPath;
    TLockScope heldScope;
    bool heldInfinite;
    const char* path;
    TLockScope scope;
    bool infinite;
    const char* conflict;  // the conflicting root, or nullptr
  };
  // Two locks overlap if they have the same root or if the upper one is infinite, and overlapping
  // locks coexist only when both are shared. Thus a depth-0 exclusive lock on "/a" allows one on
  // "/a/b", but an infinite shared lock on "/a" is refused while "/a/b" is held exclusively.
  const TCase cases[] = {
      {"/a", kEx, false, "/a", kEx, false, "/a"},
      {"/a", kEx, false, "/a", kSh, false, "/a"},
      {"/a", kSh, false, "/a", kEx, true, "/a"},
      {"/a", kSh, true, "/a", kSh, false, nullptr},
      {"/a", kEx, false, "/a/b", kEx, false, nullptr},  // depth 0 does not reach the members
      {"/a", kEx, true, "/a/b/c", kSh, false, "/a"},
      {"/a", kSh, true, "/a/b", kSh, true, nullptr},
      {"/a", kSh, true, "/a/b", kEx, false, "/a"},
      {"/a/b", kEx, false, "/a", kEx, false, nullptr},  // a depth-0 parent lock leaves the child alone
      {"/a/b", kEx, false, "/a", kSh, true, "/a/b"},    // an infinite one reaches it
      {"/a/b", kSh, true, "/", kEx, true, "/a/b"},
      {"/a/b", kSh, false, "/a", kSh, true, nullptr},
      {"/a", kEx, true, "/ab", kEx, true, nullptr},  // a sibling sharing the name's start
      {"/ab", kEx, true, "/a", kEx, true, nullptr},
      {"/", kEx, true, "/x/y", kSh, false, "/"},
  };
  for (const TCase& c : cases) {
    // A fresh manager for each row keeps the locks granted in earlier rows from causing conflicts
    // in later ones.
    TDavLockManager locks([this] { return now_; });
    locks.Lock(c.heldPath, c.heldScope, c.heldInfinite, seconds(60), "", "");
    const std::string name = std::string(c.heldPath) + " held, " + c.path;
    try {
      const TDavLock lock = locks.Lock(c.path, c.scope, c.infinite, seconds(60), "", "");
      EXPECT_EQ(c.conflict, nullptr) << name;
      // The new lock has to be the last one listed, after covering ancestors and after an older
      // lock on the same root.
      EXPECT_EQ(locks.LocksCovering(c.path).back().Token, lock.Token) << name;
    } catch (const EDavLockConflict& conflict) {
      // Must stop the test here, since comparing the root with a null pointer in the next check
      // would be undefined.
      ASSERT_NE(c.conflict, nullptr) << name;
      EXPECT_EQ(conflict.ConflictingRoot(), c.conflict) << name;
    }
  }
}

TEST_F(DavLocks, LockHoldsWhatWasAskedWithAFreshTokenAndABoundedTimeout) {
  // The trailing slash and the 99999 s go in on purpose: the root comes back without the slash and
  // the timeout comes back cut to kMaxLockTimeout.
  const TDavLock lock = Take("/a/b/", kSh, true, seconds(99999));
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(lock.Token, std::regex("opaquelocktoken:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << lock.Token;
  EXPECT_EQ(lock.Root, "/a/b");
  EXPECT_TRUE(lock.Infinite);
  EXPECT_EQ(lock.Scope, kSh);
  EXPECT_EQ(lock.OwnerXml, "<D:href>owner</D:href>");
  EXPECT_EQ(lock.User, "alice");
  EXPECT_EQ(lock.Timeout, kMaxLockTimeout);
  EXPECT_EQ(lock.Expires, now_ + kMaxLockTimeout);
  // The lock is shared, so a second one on the same path is granted and the two tokens can be
  // compared.
  EXPECT_NE(Take("/a/b", kSh, true).Token, lock.Token);
}

TEST_F(DavLocks, LocksCoveringListsInfiniteAncestorsFromTheTopThenOwn) {
  Take("/a", kSh, true);
  Take("/a/b", kSh, false);  // depth 0: covers /a/b alone
  Take("/a/b/c", kSh, false);
  Take("/a/x", kSh, true);
  EXPECT_EQ(RootsCovering("/a/b/c"), (std::vector<std::string>{"/a", "/a/b/c"}));
  EXPECT_EQ(RootsCovering("/a/b/"), (std::vector<std::string>{"/a", "/a/b"}));
  EXPECT_EQ(RootsCovering("/a/x/y/z"), (std::vector<std::string>{"/a", "/a/x"}));
  EXPECT_TRUE(RootsCovering("/").empty());
}

TEST_F(DavLocks, RefreshAndUnlockNeedALockWithTheTokenCoveringThePath) {
  const TDavLock folder = Take("/f", kEx, true, seconds(60));
  const TDavLock file = Take("/g", kEx, false, seconds(60));
  // The right token is not enough: the path must also be covered by that lock. Each of these calls
  // fails on one of the two, and none may disturb the locks used below.
  EXPECT_FALSE(locks_.Refresh("/f", file.Token, seconds(60)));
  EXPECT_FALSE(locks_.Refresh("/g/child", file.Token, seconds(60)));  // depth 0 covers no member
  EXPECT_FALSE(locks_.Refresh("/", folder.Token, seconds(60)));       // nor does a lock cover its parent
  EXPECT_FALSE(locks_.Unlock("/f/x", file.Token));
  EXPECT_FALSE(locks_.Unlock("/fx", folder.Token));
  EXPECT_FALSE(locks_.Unlock("/f", "opaquelocktoken:unknown"));

  now_ += seconds(50);
  // Refreshing through a deep member works because the folder's lock is infinite. The new timeout
  // counts from now: taken at 0 s for 60 s and refreshed at 50 s for 120 s, the lock runs until
  // 170 s.
  const std::optional<TDavLock> refreshed = locks_.Refresh("/f/deep/file", folder.Token, seconds(120));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->Timeout, seconds(120));
  EXPECT_EQ(refreshed->Expires, now_ + seconds(120));
  // This is 110 s after both locks were taken, so "/g", which was never refreshed, ended at 60 s.
  now_ += seconds(60);  // past the first expiry, within the refreshed one
  EXPECT_EQ(RootsCovering("/f"), std::vector<std::string>{"/f"});
  EXPECT_TRUE(RootsCovering("/g").empty());

  EXPECT_TRUE(locks_.Unlock("/f/deep", folder.Token));  // any path the lock covers
  EXPECT_TRUE(RootsCovering("/f").empty());
  // A token is spent once its lock is gone, so a second unlock reports failure.
  EXPECT_FALSE(locks_.Unlock("/f", folder.Token));
}

// Pins the boundary: a 60 s lock still holds at 59 s and is gone at exactly 60 s, for lookups,
// token checks, refreshes and new locks alike.
TEST_F(DavLocks, ExpiredLocksVanish) {
  const TDavLock lock = Take("/a", kEx, true, seconds(60));
  now_ += seconds(59);
  EXPECT_EQ(locks_.MissingToken("/a/b", false, {}), "/a");
  now_ += seconds(1);
  EXPECT_TRUE(RootsCovering("/a").empty());
  EXPECT_EQ(locks_.MissingToken("/a/b", false, {}), std::nullopt);
  EXPECT_FALSE(locks_.Refresh("/a", lock.Token, seconds(60)));
  EXPECT_NO_THROW(Take("/a/b", kEx, false));
}

TEST_F(DavLocks, MissingTokenAsksOneCoveringTokenForEveryLockedResourceTouched) {
  // Tokens are random, so they are stored under short names that the table below can use.
  std::map<std::string, std::string> token;
  token["file"] = Take("/a/file", kEx, false).Token;
  token["s1"] = Take("/s", kSh, true).Token;
  token["s2"] = Take("/s", kSh, true).Token;
  token["n"] = Take("/n", kSh, true).Token;
  token["deep"] = Take("/n/deep", kSh, false).Token;
  token["m0"] = Take("/m", kSh, false).Token;
  token["mi"] = Take("/m", kSh, true).Token;
  token["f"] = Take("/d/e/f", kEx, true).Token;
  struct TCase {
    const char* path;
    bool recursive;
    std::vector<std::string> submitted;  // names in `token`
    std::optional<std::string> missing;
  };
  // MissingToken returns the root of a lock whose token is lacking, or nullopt if the change may
  // go ahead. With recursive set, every locked resource below needs a covering token too. For
  // "/n", the token "deep" covers only "/n/deep" and leaves "/n" open, while "n" is infinite and
  // serves for both.
  const TCase cases[] = {
      {"/a/file", false, {}, "/a/file"},
      {"/a/file", false, {"file"}, std::nullopt},
      {"/a/file", false, {"s1"}, "/a/file"},  // another lock's token
      {"/a/other", false, {}, std::nullopt},
      {"/a", false, {}, std::nullopt},
      {"/a", true, {}, "/a/file"},  // a locked member
      {"/a", true, {"file"}, std::nullopt},
      {"/", true, {"file"}, "/d/e/f"},        // the first lacking root in path order
      {"/s/x", false, {"s2"}, std::nullopt},  // one of several shared locks is enough
      {"/s/x", false, {}, "/s"},
      {"/n/deep", false, {"n"}, std::nullopt},
      {"/n", true, {"deep"}, "/n"},
      {"/n", true, {"n"}, std::nullopt},  // the member is covered by the folder's lock too
      {"/m", false, {"m0"}, std::nullopt},
      {"/m", true, {"m0"}, "/m"},  // the members are covered by the infinite lock alone
      {"/m", true, {"mi"}, std::nullopt},
      {"/d", true, {}, "/d/e/f"},
      {"/d/e/f/g", false, {"f"}, std::nullopt},
      {"/d/e/", true, {"f"}, std::nullopt},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> submitted;
    // at() throws on a misspelt name, where operator[] would quietly submit an empty token.
    for (const std::string& name : c.submitted) submitted.push_back(token.at(name));
    EXPECT_EQ(locks_.MissingToken(c.path, c.recursive, submitted), c.missing)
        << c.path << (c.recursive ? " with all below" : "");
  }
}

TEST_F(DavLocks, ForgetEndsTheLocksAtAndBelowAPathOnly) {
  Take("/", kSh, true);
  Take("/f", kSh, false);
  Take("/f/g", kSh, true);
  Take("/fg", kSh, true);
  // Ends "/f" and "/f/g". The infinite lock on "/" still covers both paths but is rooted above
  // them, so it stays, and "/fg" merely begins with the same letters.
  locks_.Forget("/f/");
  EXPECT_EQ(RootsCovering("/f/g/h"), std::vector<std::string>{"/"});
  EXPECT_EQ(RootsCovering("/fg"), (std::vector<std::string>{"/", "/fg"}));
  locks_.Forget("/");
  EXPECT_TRUE(RootsCovering("/fg").empty());
}

TEST_F(DavLocks, LiveLocksAreBounded) {
  std::string last;
  // Only the token of the last lock is kept, which is the one unlocked below to free a single
  // place.
  for (std::size_t i = 0; i < kMaxDavLocks; ++i)
    last = Take("/p" + std::to_string(i), kEx, false, seconds(60)).Token;
  EXPECT_THROW(Take("/one-more", kEx, false), EDavLockLimit);
  ASSERT_TRUE(locks_.Unlock("/p" + std::to_string(kMaxDavLocks - 1), last));
  EXPECT_NO_THROW(Take("/one-more", kEx, false));
  // "/one-more" was taken for 600 s, so it alone outlives this step. The limit has to count live
  // locks only, or "/two-more" would be refused.
  now_ += seconds(60);  // all but the last expire
  EXPECT_NO_THROW(Take("/two-more", kEx, false));
}

// Four threads try the same 200 paths, 800 attempts in all, and nothing is released in between.
// Exactly 200 grants means that checking for a conflict and adding the lock happen as one step.
TEST_F(DavLocks, ThreadsRacingForOneExclusiveLockLetOneWin) {
  constexpr int kPaths = 200;
  std::atomic<int> granted = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPaths; ++i) {
        try {
          Take("/race/" + std::to_string(i), kEx, true);
          ++granted;
        } catch (const EDavLockConflict&) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(granted, kPaths);
}

TEST(TDavLockManager, GrantedTimeoutTakesTheFirstAcceptableEntryWithinTheCap) {
  struct TCase {
    const char* header;
    seconds granted;
  };
  // Entries are tried from left to right and unusable ones are skipped, so "Minute-5, Second-45"
  // gives 45 s. A number too large to hold is cut to the cap instead of being skipped, Infinite
  // gives the cap too, and 0 is raised to 1 s.
  const TCase cases[] = {
      {"", kDefaultLockTimeout},
      {"Second-60", seconds(60)},
      {"second-30", seconds(30)},
      {" Second-30 , Infinite", seconds(30)},
      {"Infinite, Second-4100000000", kMaxLockTimeout},
      {"Second-4100000000", kMaxLockTimeout},
      {"Second-99999999999999999999999999", kMaxLockTimeout},
      {"Minute-5, Second-45", seconds(45)},
      {"Second-, Second-x, Second--5, Second-12", seconds(12)},
      {"Second-0", seconds(1)},
      {"Bogus", kDefaultLockTimeout},
  };
  for (const TCase& c : cases) EXPECT_EQ(TDavLockManager::GrantedTimeout(c.header), c.granted) << c.header;
}

}  // namespace
}  // namespace httpserver
