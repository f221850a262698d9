#include "platform/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace httpserver {

namespace {

std::atomic<int> liveThreads{0};

// The thread object whose body runs on the calling thread, if any.
thread_local TThread* tCurrent = nullptr;

// The nice value of the calling carrier thread as last read or set; kUnknownNice before that.
constexpr int kUnknownNice = 1000;
thread_local int tNice = kUnknownNice;

// The nice value the process had when a thread first asked; levels are offsets above it.
int BaseNice() {
  static const int base = [] {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? value : 0;
  }();
  return base;
}

int NiceOffset(TThreadPriority priority) {
  switch (priority) {
    case TThreadPriority::tpIdle:
      return 19;
    case TThreadPriority::tpLowest:
      return 10;
    case TThreadPriority::tpLower:
      return 5;
    default:
      return 0;
  }
}

}  // namespace

TThread::TThread(bool createSuspended, std::size_t stackSize) : createSuspended_(createSuspended) {
  BaseNice();  // fix the reference level before any thread lowers itself
  // The operating-system thread is taken now, so that starting the body later cannot fail.
  carrier_ = TThreadCarriers::Reserve(stackSize);
  liveThreads.fetch_add(1, std::memory_order_relaxed);
}

TThread::~TThread() {
  // Destroyed by its own body (self-destruction): the body is over, nothing to wait for.
  if (tCurrent == this) return;
  EndBody();
}

void TThread::EndBody() {
  if (tCurrent == this) return;
  Terminate();
  std::unique_lock<std::mutex> lock(mutex_);
  freeOnTerminate_.store(false, std::memory_order_release);  // the destroyer owns the object now
  if (!started_) {
    // Never started: no body ran or will run; the reserved carrier goes back unused.
    started_ = true;
    suspended_ = false;
    TThreadCarriers::Cancel(carrier_);
    liveThreads.fetch_sub(1, std::memory_order_acq_rel);
    finished_ = true;
    return;
  }
  suspended_ = false;
  cv_.notify_all();
  cv_.wait(lock, [this] { return finished_; });
}

void TThread::AfterConstruction() {
  if (!createSuspended_) Start();
}

void TThread::Start() {
  TThreadCarriers::TCarrier* launch = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!suspended_) return;
    suspended_ = false;
    if (started_) {
      cv_.notify_all();  // a body that suspended itself
      return;
    }
    started_ = true;
    launch = carrier_;
  }
  // Launched outside the lock, which the body's first steps take. The body cannot run before this
  // launch, so the object is still there.
  TThreadCarriers::Launch(launch, &TThread::Trampoline, this);
}

void TThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
}

bool TThread::Suspended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suspended_;
}

bool TThread::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void TThread::WaitFor() {
  if (tCurrent == this) throw EThread("Cannot wait for the current thread");
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return finished_; });
}

void TThread::MarkSuspended() {
  std::lock_guard<std::mutex> lock(mutex_);
  suspended_ = true;
}

void TThread::WaitWhileSuspended() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return !suspended_; });
}

void TThread::SetPriority(TThreadPriority value) {
  priority_.store(value, std::memory_order_release);
  if (tid_.load(std::memory_order_acquire) != 0) ApplyPriority();
}

void TThread::ApplyPriority() {
  const int tid = tid_.load(std::memory_order_acquire);
  if (tid == 0) return;
  int nice = BaseNice() + NiceOffset(Priority());
  if (nice > 19) nice = 19;
  const bool ownThread = tCurrent == this;
  // A carrier remembers its own level, so a body at the usual level costs no system call.
  if (ownThread && tNice == nice) return;
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && current == nice) {
    if (ownThread) tNice = nice;
    return;
  }
  // Raising may be refused: ignored. The carrier's remembered level is stale from here on.
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
  reniced_.store(true, std::memory_order_release);
  if (ownThread) tNice = kUnknownNice;
}

void TThread::NameThreadForDebugging(std::string_view name) {
  // A carrier that ran a body of the same name already carries it.
  thread_local char current[16] = {};
  char buffer[16];
  const std::size_t length = name.size() < 15 ? name.size() : 15;
  std::memcpy(buffer, name.data(), length);
  buffer[length] = '\0';
  if (std::strcmp(buffer, current) == 0) return;
  if (pthread_setname_np(pthread_self(), buffer) == 0) std::memcpy(current, buffer, sizeof buffer);
}

int TThread::LiveThreadCount() {
  return liveThreads.load(std::memory_order_acquire);
}

TThread* TThread::Current() {
  return tCurrent;
}

void TThread::Trampoline(void* self) {
  tCurrent = static_cast<TThread*>(self);
  tCurrent->Run();
  tCurrent = nullptr;
}

void TThread::Run() {
  thread_local const int carrierTid = static_cast<int>(gettid());  // one system call per carrier
  tid_.store(carrierTid, std::memory_order_release);
  ApplyPriority();
  try {
    Execute();
  } catch (...) {
    // An escaping error must not end the process; the thread just ends.
  }
  // A thread whose level was changed may not get back to the usual one: its carrier is not reused.
  if (reniced_.load(std::memory_order_acquire)) {
    tNice = kUnknownNice;
    TThreadCarriers::RetireCurrentCarrier();
  }
  bool destroySelf;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    destroySelf = freeOnTerminate_.load(std::memory_order_acquire);
    // Counted as live until nothing of the body is left: a waiter may destroy the object from here.
    if (!destroySelf) liveThreads.fetch_sub(1, std::memory_order_acq_rel);
    finished_ = true;
    cv_.notify_all();
  }
  // Past this point a waiter may destroy a thread that does not destroy itself: touch nothing.
  if (destroySelf) {
    delete this;
    liveThreads.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace httpserver
