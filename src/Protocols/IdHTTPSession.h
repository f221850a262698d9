// Server-side sessions: one name/value store per browser, the list that creates, finds and ends
// them, and the thread that ends idle ones.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/IdComponent.h"
#include "core/IdThread.h"
#include "core/IdThreadSafe.h"
#include "platform/Classes.h"
#include "platform/DateTime.h"

namespace httpserver {

class TIdHTTPSession;
class TIdHTTPCustomSessionList;

/// Sessions are shared between the list and the requests that found them, so that a session ended
/// while a request still uses it stays valid until that request lets go.
using TIdHTTPSessionPtr = std::shared_ptr<TIdHTTPSession>;

/// Fired with the new session, on the thread that constructs it, before it is listed.
using TOnSessionStartEvent = std::function<void(TIdHTTPSession& sender)>;
/// Fired once with a session that ends, on the thread that ends it.
using TOnSessionEndEvent = std::function<void(TIdHTTPSession& sender)>;

/// Name of the cookie that carries the session id.
inline constexpr const char* GSessionIDCookie = "IDHTTPSESSIONID";
/// Characters of a session id; each character is drawn from all of them.
inline constexpr std::string_view kSessionIDAlphabet =
    "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
/// Characters of one drawn id.
inline constexpr std::size_t kSessionIDLength = 15;

/// One browser's session: a name/value store guarded by its own lock, the id sent in the cookie and
/// the address of the client that opened it. Owned jointly by its list and the requests using it.
class TIdHTTPSession {
 public:
  /// A session without id or address; fires the owner list's OnSessionStart. LastAccess stays 0.
  explicit TIdHTTPSession(TIdHTTPCustomSessionList* ownerList);
  /// A session with id and client address, accessed now; fires the owner list's OnSessionStart.
  TIdHTTPSession(TIdHTTPCustomSessionList* ownerList, std::string sessionID, std::string clientAddress);
  /// A session that was never ended fires its end event here.
  virtual ~TIdHTTPSession();

  TIdHTTPSession(const TIdHTTPSession&) = delete;
  TIdHTTPSession& operator=(const TIdHTTPSession&) = delete;

  /// Idle for longer than the owner list's SessionTimeout. Measured on the monotonic clock, so a
  /// change of the wall clock (or of daylight saving time) neither expires nor keeps sessions.
  virtual bool IsExpired() const;
  /// Fires the owner list's OnSessionEnd with this session, if the session has an owner list.
  virtual void FireSessionEnd();

  /// Takes DataLock until the result goes out of scope; hold it around every use of SessionData.
  [[nodiscard]] std::unique_lock<TIdCriticalSection> LockData() {
    return std::unique_lock<TIdCriticalSection>(dataLock_);
  }
  TIdCriticalSection& DataLock() { return dataLock_; }

  /// The session's values, one "name=value" line each; guarded by DataLock.
  TStringList SessionData;

  const std::string& SessionID() const { return sessionID_; }
  const std::string& ClientAddress() const { return clientAddress_; }
  /// Local time of the creation or of the last lookup that found the session.
  TDateTime LastAccess() const { return lastAccess_.load(std::memory_order_relaxed); }
  /// The list the session belongs to; none once it has ended.
  TIdHTTPCustomSessionList* OwnerList() const { return ownerList_.load(std::memory_order_acquire); }
  /// The session has ended (its end event has fired or is firing); it is never listed again.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }

 protected:
  /// Marks the session as used now (list lock held).
  void Touch();

  std::string sessionID_;
  std::string clientAddress_;

 private:
  friend class TIdHTTPCustomSessionList;

  void FireSessionStart();

  TIdCriticalSection dataLock_;
  std::atomic<TDateTime> lastAccess_{0.0};
  std::atomic<std::int64_t> lastAccessTick_;  // steady-clock nanoseconds of LastAccess
  std::atomic<TIdHTTPCustomSessionList*> ownerList_;
  std::atomic<bool> ended_{false};
};

/// The abstract session list: settings, events and the operations every list offers.
class TIdHTTPCustomSessionList : public TIdBaseComponent {
 public:
  /// Live sessions a list holds at most, unless told otherwise.
  static constexpr int kDefaultMaxSessions = 100000;

  TIdHTTPCustomSessionList() = default;
  ~TIdHTTPCustomSessionList() override = default;

  /// Milliseconds of idle time after which a session expires.
  int SessionTimeout() const { return sessionTimeout_.load(std::memory_order_relaxed); }
  void SetSessionTimeout(int value) { sessionTimeout_.store(value, std::memory_order_relaxed); }
  /// Most live sessions; past it no new session starts. 0 or less: no limit.
  int MaxSessions() const { return maxSessions_.load(std::memory_order_relaxed); }
  void SetMaxSessions(int value) { maxSessions_.store(value, std::memory_order_relaxed); }

  /// Runs on the thread that constructs a session. Set it while no session is being made.
  TOnSessionStartEvent OnSessionStart;
  /// Runs on the thread that ends a session. Set it while no session is being ended.
  TOnSessionEndEvent OnSessionEnd;

  /// Removes the session from the list without ending it.
  virtual void DetachSession(TIdHTTPSession& session) = 0;
  /// Ends every session and empties the list.
  virtual void ClearSessions() = 0;
  /// Ends every expired session, or every session when `all` is true.
  virtual void RemoveExpiredSessions(bool all) = 0;
  /// Makes a session with a fresh unique id; none when the list is full.
  virtual TIdHTTPSessionPtr StartNewSession(const std::string& clientAddress) = 0;
  /// Makes and lists a session with the given id; none when the list is full.
  virtual TIdHTTPSessionPtr AddNewSession(const std::string& clientAddress, const std::string& sessionID) = 0;
  /// The first session whose id (and, when given, client address) matches without regard to case,
  /// marked as used now; none when nothing matches.
  virtual TIdHTTPSessionPtr LookUpSession(std::string_view sessionID, std::string_view clientAddress) = 0;
  /// Lists a session made elsewhere; false (and the session is ended) when the list is full.
  virtual bool AdoptSession(TIdHTTPSessionPtr session) = 0;

 protected:
  /// Claims the end of `session` for the caller: true exactly once per session.
  static bool MarkEnded(TIdHTTPSession& session);
  /// Fires the end event of a session whose end the caller claimed, then clears its owner list.
  /// An error of the event handler is swallowed, so that it cannot leave a list half cleared.
  static void CompleteEnd(TIdHTTPSession& session);
  static void TouchSession(TIdHTTPSession& session) { session.Touch(); }

 private:
  std::atomic<int> sessionTimeout_{0};
  std::atomic<int> maxSessions_{kDefaultMaxSessions};
};

/// The session list of the server: one list of sessions under one re-entrant list lock.
///
/// Every operation may be called from any thread. End events fired by ClearSessions and
/// RemoveExpiredSessions run with the list locked (a handler may call the list again from its own
/// thread); FinishSession fires it after releasing the lock.
class TIdHTTPDefaultSessionList : public TIdHTTPCustomSessionList {
 public:
  TIdHTTPDefaultSessionList();
  /// Ends every session still listed.
  ~TIdHTTPDefaultSessionList() override;

  void DetachSession(TIdHTTPSession& session) override;
  void ClearSessions() override;
  void RemoveExpiredSessions(bool all) override;
  TIdHTTPSessionPtr StartNewSession(const std::string& clientAddress) override;
  TIdHTTPSessionPtr AddNewSession(const std::string& clientAddress, const std::string& sessionID) override;
  TIdHTTPSessionPtr LookUpSession(std::string_view sessionID, std::string_view clientAddress) override;
  bool AdoptSession(TIdHTTPSessionPtr session) override;

  /// Ends one session: it leaves the list and its end event fires, exactly once whoever else tries
  /// to end it. False when it had already ended. Requests that hold it keep a valid object.
  bool FinishSession(TIdHTTPSession& session);

  /// Number of listed sessions.
  int Count();
  /// The listed sessions, in list order, at the moment of the call.
  std::vector<TIdHTTPSessionPtr> Sessions();

 private:
  /// The first listed session with this id (and address, when given), or none. Under lock_.
  TIdHTTPSessionPtr FindListed(std::string_view sessionID, std::string_view clientAddress) const;
  /// Lists the session at the end of the list and in the id index. Under lock_.
  void List(TIdHTTPSessionPtr session);
  /// Takes the session at `position` off the list and out of the index. Under lock_.
  void Unlist(std::size_t position);
  /// Reserves room for one more session, or answers false when the list is full.
  bool ReserveSlot();
  void ReleaseSlot();
  /// Ends the sessions at the positions `select` chooses, from the last to the first.
  template <class Select>
  void EndListed(Select&& select);

  TIdCriticalSection lock_;
  std::vector<TIdHTTPSessionPtr> sessions_;  // guarded by lock_
  // The listed sessions by lower-cased id, each bucket in list order, so that a look-up costs the
  // same among ten sessions and among a hundred thousand. Guarded by lock_.
  std::unordered_map<std::string, std::vector<TIdHTTPSessionPtr>> byID_;
  int pendingStarts_ = 0;  // sessions under construction, counted against the cap
};

/// The thread that ends idle sessions of one list: every second it ends the sessions that have
/// expired, and when told to stop it ends all of them, on this thread, before it returns.
///
/// Made running at the lowest priority; destroyed by whoever made it (after TerminateAndWaitFor).
class TIdHTTPSessionCleanerThread : public TIdThread {
 public:
  /// Pause between two passes over the list.
  static constexpr int kIntervalMilliseconds = 1000;

  explicit TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* watchedList);
  ~TIdHTTPSessionCleanerThread() override;

  TIdHTTPCustomSessionList* WatchedList() const { return watchedList_; }

  /// Also ends the current pause at once.
  void RequestTerminate() override;
  void StopThread() override;

 protected:
  /// Waits the interval (or until told to stop), then ends expired sessions; all of them when the
  /// thread was told to stop meanwhile.
  void RunStep() override;
  /// The last act of the thread: no session outlives it.
  void FinishExecute() override;

 private:
  void Wake();

  TIdHTTPCustomSessionList* watchedList_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool wakeRequested_ = false;  // guarded by wakeMutex_
};

}  // namespace httpserver
