/*
 * Keeps the server's sessions: it creates them, finds them by id, marks them used and ends them
 * when they idle too long or the list is cleared. A session fires its start event while it is
 * constructed and is listed afterwards; its end is claimed through one atomic flag, so competing
 * enders fire a single end event. The default list holds its sessions twice, in a vector for order
 * and in a hash index by lower-cased id, and changes both under one re-entrant lock. The cleaner
 * thread drives expiry through the list's abstract interface and holds a plain pointer to the
 * list, so the list has to outlive the thread.
 */
#include "Protocols/IdHTTPSession.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/Random.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

std::int64_t SteadyNowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Initial capacity, not a limit: the vector grows past it, and MaxSessions sets the cap.
constexpr std::size_t kReservedSessions = 128;

}  // namespace

// ---- TIdHTTPSession ----------------------------------------------------------------------------

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* ownerList)
    : lastAccessTick_(SteadyNowNanoseconds()), ownerList_(ownerList) {
  // If the handler throws, construction fails and the destructor never runs, so such a session
  // gets no end event.
  FireSessionStart();
}

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* ownerList, std::string sessionID,
                               std::string clientAddress)
    : sessionID_(std::move(sessionID)),
      clientAddress_(std::move(clientAddress)),
      lastAccess_(Now()),
      lastAccessTick_(SteadyNowNanoseconds()),
      ownerList_(ownerList) {
  FireSessionStart();
}

TIdHTTPSession::~TIdHTTPSession() {
  // A listed session is always ended by its list first; this covers a session that was made with
  // an owner list but never listed, so that its start still has a matching end.
  if (!ended_.exchange(true) && OwnerList() != nullptr) {
    try {
      TIdHTTPSession::FireSessionEnd();
    } catch (...) {
      // Nothing can be reported from a destructor.
    }
  }
}

void TIdHTTPSession::FireSessionStart() {
  TIdHTTPCustomSessionList* owner = OwnerList();
  if (owner != nullptr && owner->OnSessionStart) owner->OnSessionStart(*this);
}

void TIdHTTPSession::FireSessionEnd() {
  TIdHTTPCustomSessionList* owner = OwnerList();
  if (owner != nullptr && owner->OnSessionEnd) owner->OnSessionEnd(*this);
}

// The division drops part milliseconds and the comparison is strict. With a timeout of 5000, an
// idle time of 5,000,999,999 ns gives 5000 and the session stays; at 5,001,000,000 ns it gives
// 5001 and the session has expired. A session without an owner list has no timeout to compare with
// and does not expire.
bool TIdHTTPSession::IsExpired() const {
  TIdHTTPCustomSessionList* owner = OwnerList();
  if (owner == nullptr) return false;
  const std::int64_t idleNanoseconds =
      SteadyNowNanoseconds() - lastAccessTick_.load(std::memory_order_relaxed);
  return idleNanoseconds / 1000000 > static_cast<std::int64_t>(owner->SessionTimeout());
}

// Stores both clocks: the wall time is what LastAccess reports, the steady tick is what IsExpired
// measures.
void TIdHTTPSession::Touch() {
  lastAccess_.store(Now(), std::memory_order_relaxed);
  lastAccessTick_.store(SteadyNowNanoseconds(), std::memory_order_relaxed);
}

// ---- TIdHTTPCustomSessionList ------------------------------------------------------------------

bool TIdHTTPCustomSessionList::MarkEnded(TIdHTTPSession& session) {
  // The exchange returns the previous value, so of several threads calling at once only the one
  // that saw false wins the claim.
  return !session.ended_.exchange(true, std::memory_order_acq_rel);
}

void TIdHTTPCustomSessionList::CompleteEnd(TIdHTTPSession& session) {
  try {
    session.FireSessionEnd();
  } catch (...) {
    // An end handler's error must not stop the other sessions from ending, nor the expiry thread.
  }
  // Cleared after the event, because FireSessionEnd finds the handler through this pointer and the
  // handler may still ask for the owner.
  session.ownerList_.store(nullptr, std::memory_order_release);
}

// ---- TIdHTTPDefaultSessionList -----------------------------------------------------------------

TIdHTTPDefaultSessionList::TIdHTTPDefaultSessionList() {
  sessions_.reserve(kReservedSessions);
}

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() {
  ClearSessions();
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::FindListed(std::string_view sessionID,
                                                        std::string_view clientAddress) const {
  // The key must be folded the same way here, in List and in Unlist, or a listed session could not
  // be found or removed.
  const auto bucket = byID_.find(LowerCase(sessionID));
  if (bucket == byID_.end()) return nullptr;
  for (const TIdHTTPSessionPtr& session : bucket->second) {
    // An empty address matches the first session in the bucket; otherwise sessions sharing an id
    // are told apart by client.
    if (clientAddress.empty() || SameText(session->ClientAddress(), clientAddress)) return session;
  }
  return nullptr;
}

void TIdHTTPDefaultSessionList::List(TIdHTTPSessionPtr session) {
  std::vector<TIdHTTPSessionPtr>& bucket = byID_[LowerCase(session->SessionID())];
  bucket.push_back(session);
  try {
    sessions_.push_back(std::move(session));
  } catch (...) {
    // Takes the index entry back when the vector could not grow, so that the index does not name a
    // session the vector lacks.
    bucket.pop_back();
    throw;
  }
}

void TIdHTTPDefaultSessionList::Unlist(std::size_t position) {
  // The raw pointer stays valid while the index is cleaned because the vector still holds its
  // reference; that is why the vector entry is erased last.
  const TIdHTTPSession* session = sessions_[position].get();
  const auto bucket = byID_.find(LowerCase(session->SessionID()));
  if (bucket != byID_.end()) {
    std::erase_if(bucket->second, [session](const TIdHTTPSessionPtr& item) { return item.get() == session; });
    if (bucket->second.empty()) byID_.erase(bucket);
  }
  sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(position));
}

bool TIdHTTPDefaultSessionList::ReserveSlot() {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  const int cap = MaxSessions();
  // Sessions under construction count too: with a cap of 3, two listed and one pending, 2 + 1 >= 3
  // refuses the next. Without them, concurrent starts could overshoot the cap.
  if (cap > 0 &&
      sessions_.size() + static_cast<std::size_t>(pendingStarts_) >= static_cast<std::size_t>(cap)) {
    return false;
  }
  ++pendingStarts_;
  return true;
}

void TIdHTTPDefaultSessionList::ReleaseSlot() {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  --pendingStarts_;
}

void TIdHTTPDefaultSessionList::DetachSession(TIdHTTPSession& session) {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&session](const TIdHTTPSessionPtr& item) { return item.get() == &session; });
  // The session is not marked ended and keeps its owner list, so no end event fires here.
  if (it != sessions_.end()) Unlist(static_cast<std::size_t>(it - sessions_.begin()));
}

template <class Select>
void TIdHTTPDefaultSessionList::EndListed(Select&& select) {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  // From the last to the first. An end handler may call the list again on this thread, so the
  // position is checked against the current size at every step.
  for (std::size_t i = sessions_.size(); i > 0;) {
    --i;
    // Example: five sessions are listed, and the handler for position 4 removes three of the
    // others. Position 3 is then past the single one left, so the walk resumes from size 1 and
    // visits position 0.
    if (i >= sessions_.size()) {
      i = sessions_.size();
      continue;
    }
    // This copy keeps the session alive after Unlist drops the list's references, until its end
    // event has run.
    TIdHTTPSessionPtr session = sessions_[i];
    if (!session || !select(*session)) continue;
    Unlist(i);
    if (MarkEnded(*session)) CompleteEnd(*session);
  }
}

void TIdHTTPDefaultSessionList::RemoveExpiredSessions(bool all) {
  EndListed([all](TIdHTTPSession& session) { return all || session.IsExpired(); });
}

void TIdHTTPDefaultSessionList::ClearSessions() {
  // Held across the whole call, so no other thread can list a session between the ending pass and
  // the clearing.
  std::lock_guard<TIdCriticalSection> guard(lock_);
  EndListed([](TIdHTTPSession&) { return true; });
  sessions_.clear();
  byID_.clear();
  sessions_.reserve(kReservedSessions);
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::AddNewSession(const std::string& clientAddress,
                                                           const std::string& sessionID) {
  if (!ReserveSlot()) return nullptr;
  TIdHTTPSessionPtr session;
  try {
    // The start event runs here, without the list lock, before the session is listed.
    session = std::make_shared<TIdHTTPSession>(this, sessionID, clientAddress);
  } catch (...) {
    ReleaseSlot();
    throw;
  }
  std::lock_guard<TIdCriticalSection> guard(lock_);
  // The reservation becomes a listed session under one lock, so another thread never sees the
  // place as free in between.
  --pendingStarts_;
  List(session);
  return session;
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::StartNewSession(const std::string& clientAddress) {
  // Starts at 15 characters; a clash adds 15 more, giving 30, then 45.
  std::string sessionID = SecureRandomText(kSessionIDAlphabet, kSessionIDLength);
  {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    // Any other session with the same id, whatever its client, makes the id longer, so that ids
    // stay unique across clients.
    while (FindListed(sessionID, {}) != nullptr)
      sessionID += SecureRandomText(kSessionIDAlphabet, kSessionIDLength);
  }
  return AddNewSession(clientAddress, sessionID);
}

TIdHTTPSessionPtr TIdHTTPDefaultSessionList::LookUpSession(std::string_view sessionID,
                                                           std::string_view clientAddress) {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  TIdHTTPSessionPtr session = FindListed(sessionID, clientAddress);
  if (!session) return nullptr;
  // Touched under the lock that expiry passes also take, so a pass that follows sees the new
  // access time.
  TouchSession(*session);
  return session;
}

bool TIdHTTPDefaultSessionList::AdoptSession(TIdHTTPSessionPtr session) {
  if (!session) return false;
  {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    const int cap = MaxSessions();
    const bool full = cap > 0 && sessions_.size() + static_cast<std::size_t>(pendingStarts_) >=
                                     static_cast<std::size_t>(cap);
    if (!full && !session->Ended()) {
      // Moves the pointer only on success; on refusal it is still set for the ending below.
      List(std::move(session));
      return true;
    }
  }
  // Refused: the session fired its start when it was made, so it ends here.
  if (MarkEnded(*session)) CompleteEnd(*session);
  return false;
}

bool TIdHTTPDefaultSessionList::FinishSession(TIdHTTPSession& session) {
  TIdHTTPSessionPtr keep;  // holds the session until its end event has run
  {
    std::lock_guard<TIdCriticalSection> guard(lock_);
    // Claiming and unlisting share one lock hold, so a pass over the list does not meet a session
    // claimed here.
    if (!MarkEnded(session)) return false;
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&session](const TIdHTTPSessionPtr& item) { return item.get() == &session; });
    if (it != sessions_.end()) {
      keep = *it;
      Unlist(static_cast<std::size_t>(it - sessions_.begin()));
    }
  }
  CompleteEnd(session);
  return true;
}

int TIdHTTPDefaultSessionList::Count() {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  return static_cast<int>(sessions_.size());
}

std::vector<TIdHTTPSessionPtr> TIdHTTPDefaultSessionList::Sessions() {
  std::lock_guard<TIdCriticalSection> guard(lock_);
  // Returns a copy whose shared pointers keep the sessions valid after the lock is released, even
  // if they end meanwhile.
  return sessions_;
}

// ---- TIdHTTPSessionCleanerThread ---------------------------------------------------------------

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* watchedList)
    : TIdThread(false, true, "SessionCleaner"), watchedList_(watchedList) {
  SetPriority(TThreadPriority::tpLowest);
}

TIdHTTPSessionCleanerThread::~TIdHTTPSessionCleanerThread() {
  // The body uses the wake members: end it (without waiting out a pause) before they go.
  RequestTerminate();
  EndBody();
}

void TIdHTTPSessionCleanerThread::Wake() {
  std::lock_guard<std::mutex> guard(wakeMutex_);
  // The flag is set under the mutex, so a wake that arrives before the wait begins is not lost.
  wakeRequested_ = true;
  wake_.notify_all();
}

void TIdHTTPSessionCleanerThread::RequestTerminate() {
  // The stop is requested before the wake, so that the woken body already finds it through
  // IsStopped.
  TIdThread::RequestTerminate();
  Wake();
}

void TIdHTTPSessionCleanerThread::StopThread() {
  TIdThread::StopThread();
  Wake();
}

void TIdHTTPSessionCleanerThread::RunStep() {
  {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(kIntervalMilliseconds), [this] { return wakeRequested_; });
    // A wake that did not stop the thread (it was started again) must not turn later pauses off.
    if (!IsStopped()) wakeRequested_ = false;
  }
  // Runs after wakeMutex_ is released, so Wake does not have to wait for end handlers.
  if (watchedList_ != nullptr) watchedList_->RemoveExpiredSessions(IsStopped());
}

void TIdHTTPSessionCleanerThread::FinishExecute() {
  // Catches sessions that were listed after the last step's pass.
  if (watchedList_ != nullptr) watchedList_->RemoveExpiredSessions(true);
  TIdThread::FinishExecute();
}

}  // namespace httpserver
