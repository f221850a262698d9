/*
 * Exercises the session list through the whole life of a session: creation, look-up by id and
 * client address, idle expiry, the cap, detaching and ending. Ending is the common thread:
 * whichever path gets to a session first, the end handler must run once for it. Many tests attach
 * a log or counter to the handlers and compare it with the list's count. Sessions are held through
 * shared pointers, so a test can still inspect one after the list has dropped it. The cleaner
 * tests run a second thread against the list and stop it before the list goes out of scope.
 */
#include "Protocols/IdHTTPSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/WaitUntil.h"

namespace httpserver {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

/// Records start and end events with the ids and the threads that fired them.
struct EventLog {
  // Guards the three vectors, because the cleaner tests fire end events on another thread while
  // the test thread polls.
  std::mutex mutex;
  std::vector<std::string> started;
  std::vector<std::string> ended;
  std::vector<std::thread::id> endThreads;

  // Both handlers capture `this`, so the log has to stay at its address for as long as the list
  // can fire events. Sessions started before this call leave no entry in `started`.
  void Attach(TIdHTTPCustomSessionList& list) {
    list.OnSessionStart = [this](TIdHTTPSession& session) {
      std::lock_guard<std::mutex> guard(mutex);
      started.push_back(session.SessionID());
    };
    list.OnSessionEnd = [this](TIdHTTPSession& session) {
      std::lock_guard<std::mutex> guard(mutex);
      ended.push_back(session.SessionID());
      // Pushed under the same lock as the id, so index i of `endThreads` belongs to index i of
      // `ended`.
      endThreads.push_back(std::this_thread::get_id());
    };
  }
  // Takes the lock so that it can be polled while the cleaner thread appends. Tests that index the
  // vectors directly do so only once the expected events have arrived.
  std::size_t EndCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return ended.size();
  }
};

TEST(IdHTTPSessionTest, NewSessionHasFifteenCharacterIdFromTheAlphabetAndIsFoundAgain) {
  EventLog log;  // outlives the list, whose destruction still fires end events
  TIdHTTPDefaultSessionList list;
  log.Attach(list);

  TIdHTTPSessionPtr session = list.StartNewSession("127.0.0.1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->SessionID().size(), 15u);
  // `npos` means that not one character lies outside the alphabet.
  EXPECT_EQ(session->SessionID().find_first_not_of(kSessionIDAlphabet), std::string::npos);
  EXPECT_EQ(session->ClientAddress(), "127.0.0.1");
  EXPECT_GT(session->LastAccess(), 0.0);
  EXPECT_EQ(session->OwnerList(), &list);
  ASSERT_EQ(log.started.size(), 1u);
  EXPECT_EQ(log.started[0], session->SessionID());

  EXPECT_EQ(list.LookUpSession(session->SessionID(), "127.0.0.1"), session);
  // Letter case of the id does not matter; an empty address matches any client.
  std::string upper = UpperCase(session->SessionID());
  EXPECT_EQ(list.LookUpSession(upper, "127.0.0.1"), session);
  EXPECT_EQ(list.LookUpSession(LowerCase(session->SessionID()), ""), session);
  // Another client's address makes the id invalid.
  EXPECT_EQ(list.LookUpSession(session->SessionID(), "127.0.0.2"), nullptr);
  // This id has the usual fifteen characters, so its length alone cannot explain the miss.
  EXPECT_EQ(list.LookUpSession("nosuchsession00", ""), nullptr);
}

TEST(IdHTTPSessionTest, SessionsSharingAnIdAreToldApartByClientAndLeaveTheLookUpWhenTheyEnd) {
  TIdHTTPDefaultSessionList list;
  // AddNewSession takes the caller's id as given and does not refuse a duplicate. The two ids
  // differ only in case, so look-ups treat them as equal and the address has to decide.
  TIdHTTPSessionPtr first = list.AddNewSession("10.0.0.1", "SharedId");
  TIdHTTPSessionPtr second = list.AddNewSession("10.0.0.2", "sharedid");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(list.LookUpSession("SHAREDID", "10.0.0.2"), second);
  EXPECT_EQ(list.LookUpSession("sharedId", ""), first) << "the first listed wins without an address";
  EXPECT_TRUE(list.FinishSession(*first));
  EXPECT_EQ(list.LookUpSession("SharedId", ""), second);
  EXPECT_EQ(list.LookUpSession("SharedId", "10.0.0.1"), nullptr);
  list.RemoveExpiredSessions(true);
  EXPECT_EQ(list.LookUpSession("SharedId", ""), nullptr);
  EXPECT_EQ(list.Count(), 0);
}

TEST(IdHTTPSessionTest, IdsAreDrawnFromTheWholeAlphabet) {
  TIdHTTPDefaultSessionList list;
  std::set<char> seen;
  std::set<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    TIdHTTPSessionPtr session = list.StartNewSession("::1");
    ASSERT_TRUE(session);
    ids.insert(session->SessionID());
    seen.insert(session->SessionID().begin(), session->SessionID().end());
  }
  // The set drops repeats, so 200 entries mean that no two sessions got the same id.
  EXPECT_EQ(ids.size(), 200u);
  // 3000 uniform draws over 62 characters miss one with a chance of about 62 * e^-48.
  EXPECT_EQ(seen.size(), kSessionIDAlphabet.size());
  EXPECT_TRUE(seen.count('0'));
}

TEST(IdHTTPSessionTest, SessionDataIsANameValueListWithCaseBlindNames) {
  TIdHTTPDefaultSessionList list;
  TIdHTTPSessionPtr session = list.StartNewSession("10.0.0.1");
  // Holds the session's data lock until the test returns, covering each access to SessionData
  // below.
  auto guard = session->LockData();
  session->SessionData.SetValues("NumViews", "1");
  // Replaces the line in place and takes over the new spelling of the name, which is why the text
  // below starts with "numviews=2".
  session->SessionData.SetValues("numviews", "2");
  session->SessionData.SetValues("UserName", "bob");
  EXPECT_EQ(session->SessionData.Text(), "numviews=2\r\nUserName=bob\r\n");
  // Setting an empty value removes the line instead of leaving "UserName=" behind.
  session->SessionData.SetValues("USERNAME", "");
  EXPECT_EQ(session->SessionData.Text(), "numviews=2\r\n");
}

TEST(IdHTTPSessionTest, FinishSessionEndsOnceAndLeavesHeldSessionValid) {
  EventLog log;  // outlives the list, whose destruction still fires end events
  TIdHTTPDefaultSessionList list;
  log.Attach(list);
  TIdHTTPSessionPtr held = list.StartNewSession("1.2.3.4");
  const std::string id = held->SessionID();

  EXPECT_TRUE(list.FinishSession(*held));
  // The return value tells whether this call ended the session, so a repeat gives false and fires
  // no second event.
  EXPECT_FALSE(list.FinishSession(*held));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(held->Ended());
  EXPECT_EQ(held->OwnerList(), nullptr);
  ASSERT_EQ(log.EndCount(), 1u);
  EXPECT_EQ(log.ended[0], id);
  EXPECT_EQ(list.LookUpSession(id, ""), nullptr);

  // The request that held it can still use it; later clears end nothing more.
  auto guard = held->LockData();
  held->SessionData.SetValues("a", "1");
  list.ClearSessions();
  list.RemoveExpiredSessions(true);
  EXPECT_EQ(log.EndCount(), 1u);
}

// Three threads race for the same 50 sessions, each using a different way to end them.
TEST(IdHTTPSessionTest, ConcurrentEndersEndEachSessionExactlyOnce) {
  // Atomic because the handler may run on any of the three threads, and declared before the list
  // because the handler refers to it.
  std::atomic<int> ends{0};
  TIdHTTPDefaultSessionList list;
  list.OnSessionEnd = [&ends](TIdHTTPSession&) { ends.fetch_add(1); };
  std::vector<TIdHTTPSessionPtr> sessions;
  // These pointers keep the sessions alive, so the finisher can still dereference one that another
  // thread has already taken off the list.
  for (int i = 0; i < 50; ++i) sessions.push_back(list.StartNewSession("127.0.0.1"));

  std::thread finisher([&] {
    for (auto& session : sessions) list.FinishSession(*session);
  });
  std::thread clearer([&] { list.ClearSessions(); });
  std::thread expirer([&] { list.RemoveExpiredSessions(true); });
  finisher.join();
  clearer.join();
  expirer.join();
  EXPECT_EQ(ends.load(), 50);
  EXPECT_EQ(list.Count(), 0);
}

TEST(IdHTTPSessionTest, FailingEndHandlerDoesNotBreakTheList) {
  int calls = 0;
  TIdHTTPDefaultSessionList list;
  list.OnSessionEnd = [&calls](TIdHTTPSession&) {
    ++calls;
    throw Exception("handler failed");
  };
  for (int i = 0; i < 3; ++i) list.StartNewSession("127.0.0.1");
  // The exception must not escape from here, nor stop the loop after the first session: all three
  // handlers run and the list still empties.
  list.ClearSessions();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(list.Count(), 0);
  TIdHTTPSessionPtr again = list.StartNewSession("127.0.0.1");
  // The call reports success although the handler threw, since the session did end.
  EXPECT_TRUE(list.FinishSession(*again));
  EXPECT_EQ(calls, 4);
}

TEST(IdHTTPSessionTest, EndHandlerMayCallTheListAgain) {
  TIdHTTPDefaultSessionList list;
  std::vector<TIdHTTPSessionPtr> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(list.StartNewSession("127.0.0.1"));
  int ends = 0;
  // Ending one session also ends the first one from inside the handler (re-entering the list lock).
  list.OnSessionEnd = [&](TIdHTTPSession&) {
    ++ends;
    // When the first session is not yet ended, this runs the handler again from within itself. The
    // nested run reaches this line too, and the recursion stops only because a session already
    // being ended is not ended twice.
    list.FinishSession(*sessions[0]);
    list.LookUpSession("x", "");
  };
  list.RemoveExpiredSessions(true);
  EXPECT_EQ(ends, 4);
  // The handler refers to `ends` and `sessions`, which are declared after the list and so
  // destroyed before it. No session may be left for the list's destruction to end.
  EXPECT_EQ(list.Count(), 0);
}

TEST(IdHTTPSessionTest, ExpiryUsesTheIdleTimeAndLookupsRestartIt) {
  TIdHTTPDefaultSessionList list;
  list.SetSessionTimeout(200);
  TIdHTTPSessionPtr session = list.StartNewSession("127.0.0.1");
  // Passing false removes only sessions whose idle time has run out, so the new one stays.
  list.RemoveExpiredSessions(false);
  EXPECT_EQ(list.Count(), 1);
  ASSERT_TRUE(WaitUntil([&] { return session->IsExpired(); }, 5s));
  // A lookup makes it fresh again.
  list.LookUpSession(session->SessionID(), "");
  EXPECT_FALSE(session->IsExpired());
  ASSERT_TRUE(WaitUntil([&] { return session->IsExpired(); }, 5s));
  // The list has not removed the session by itself in the meantime: expiry only marks it as due,
  // and this call ends it.
  list.RemoveExpiredSessions(false);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(session->Ended());
}

TEST(IdHTTPSessionTest, CleanerThreadEndsIdleSessionsWithinTimeoutPlusAboutOneSecond) {
  EventLog log;  // outlives the list, whose destruction still fires end events
  TIdHTTPDefaultSessionList list;
  log.Attach(list);
  list.SetSessionTimeout(300);
  auto cleaner = MakeThread<TIdHTTPSessionCleanerThread>(&list);
  // Taken before the session exists, so the measured time can only be longer than the idle time
  // and the lower bound of 300 ms holds.
  const auto started = std::chrono::steady_clock::now();
  TIdHTTPSessionPtr session = list.StartNewSession("127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return log.EndCount() == 1; }, 10s));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 300ms + 1000ms + 2500ms);  // the pause, plus slack for a loaded machine
  EXPECT_NE(log.endThreads[0], std::this_thread::get_id());
  cleaner->SetPriority(TThreadPriority::tpNormal);
  // The cleaner works on a plain pointer to the list, so it has to be finished before the list is
  // destroyed.
  cleaner->TerminateAndWaitFor();
}

TEST(IdHTTPSessionTest, StoppingTheCleanerEndsEverySessionOnItsThreadPromptly) {
  EventLog log;  // outlives the list, whose destruction still fires end events
  TIdHTTPDefaultSessionList list;
  log.Attach(list);
  // 1,200,000 ms is twenty minutes, so no session can expire during the test and the three ends
  // must come from stopping the cleaner.
  list.SetSessionTimeout(1200000);
  auto cleaner = MakeThread<TIdHTTPSessionCleanerThread>(&list);
  for (int i = 0; i < 3; ++i) list.StartNewSession("127.0.0.1");

  const auto before = std::chrono::steady_clock::now();
  cleaner->SetPriority(TThreadPriority::tpNormal);
  cleaner->TerminateAndWaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms);  // the pause is cut short
  EXPECT_EQ(list.Count(), 0);
  ASSERT_EQ(log.EndCount(), 3u);
  // One shared id that differs from the test's own shows that the cleaner ended all three, not the
  // caller that stopped it.
  for (const auto& id : log.endThreads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, log.endThreads[0]);
  }
}

TEST(IdHTTPSessionTest, CleanerKeepsWorkingAfterAFailingEndHandler) {
  std::atomic<int> ends{0};
  TIdHTTPDefaultSessionList list;
  list.OnSessionEnd = [&ends](TIdHTTPSession&) {
    // Counted before the throw, so the waits below see each end even though the handler fails.
    ends.fetch_add(1);
    throw Exception("handler failed");
  };
  list.SetSessionTimeout(50);
  auto cleaner = MakeThread<TIdHTTPSessionCleanerThread>(&list);
  list.StartNewSession("127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return ends.load() == 1; }, 10s));
  list.StartNewSession("127.0.0.1");
  ASSERT_TRUE(WaitUntil([&] { return ends.load() == 2; }, 10s));
  // An exception that escaped the handler call would have ended the thread's loop.
  EXPECT_FALSE(cleaner->Finished());
  cleaner->TerminateAndWaitFor();
}

TEST(IdHTTPSessionTest, CapRefusesNewSessionsUntilOneEnds) {
  EventLog log;  // outlives the list, whose destruction still fires end events
  TIdHTTPDefaultSessionList list;
  log.Attach(list);
  list.SetMaxSessions(2);
  TIdHTTPSessionPtr first = list.StartNewSession("127.0.0.1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(list.AddNewSession("127.0.0.1", "second"));
  EXPECT_EQ(list.StartNewSession("127.0.0.1"), nullptr);
  EXPECT_EQ(log.started.size(), 2u);  // a refused session never starts

  // A session made elsewhere is refused too, and ends so that its start has a matching end.
  auto adopted = std::make_shared<TIdHTTPSession>(&list, "adopted", "127.0.0.1");
  EXPECT_FALSE(list.AdoptSession(adopted));
  EXPECT_TRUE(adopted->Ended());
  EXPECT_EQ(log.EndCount(), 1u);

  // Frees one of the two places, so the next start is accepted and the list is full again.
  list.FinishSession(*first);
  EXPECT_TRUE(list.StartNewSession("127.0.0.1"));
  // Zero lifts the cap: with two sessions listed, a third is accepted, which gives the count of 3.
  list.SetMaxSessions(0);
  EXPECT_TRUE(list.StartNewSession("127.0.0.1"));
  EXPECT_EQ(list.Count(), 3);
}

TEST(IdHTTPSessionTest, DetachKeepsTheSessionAliveAndDestructionEndsTheRest) {
  EventLog log;
  // Declared outside the block so that it outlives the list.
  TIdHTTPSessionPtr detached;
  {
    TIdHTTPDefaultSessionList list;
    log.Attach(list);
    detached = list.StartNewSession("127.0.0.1");
    list.StartNewSession("127.0.0.1");
    // Detaching takes the session off the list without firing the end event, so it can be adopted
    // again.
    list.DetachSession(*detached);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_FALSE(detached->Ended());
    EXPECT_TRUE(list.AdoptSession(detached));
    list.DetachSession(*detached);
    list.FinishSession(*detached);  // not listed, but still ends once
  }
  // One end comes from FinishSession on the detached session, the other from the list's
  // destruction, which ends the session still listed.
  EXPECT_EQ(log.EndCount(), 2u);
  EXPECT_TRUE(detached->Ended());
}

}  // namespace
}  // namespace httpserver
