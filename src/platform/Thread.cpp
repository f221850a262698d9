#include "platform/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace httpserver {

namespace {

std::atomic<int> liveThreads{0};

// Sanitizer builds put red zones and shadow frames on the stack; give their threads more room so a
// stack size chosen for the plain build does not overflow there.
std::size_t AdjustedStackSize(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return size * 4;
#else
  return size;
#endif
}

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
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize > 0) {
    std::size_t size = AdjustedStackSize(stackSize);
    const long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum > 0 && size < static_cast<std::size_t>(minimum)) size = static_cast<std::size_t>(minimum);
    pthread_attr_setstacksize(&attr, size);
  }
  liveThreads.fetch_add(1, std::memory_order_relaxed);
  const int rc = pthread_create(&handle_, &attr, &TThread::Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    liveThreads.fetch_sub(1, std::memory_order_relaxed);
    throw EThread(Format("Thread creation error: %s", SysErrorMessage(rc).c_str()));
  }
}

TThread::~TThread() {
  if (pthread_equal(pthread_self(), handle_)) {
    // Self-destruction at the end of the body: nobody will join this thread.
    pthread_detach(handle_);
    return;
  }
  EndBody();
}

void TThread::EndBody() {
  if (pthread_equal(pthread_self(), handle_)) return;
  Terminate();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    freeOnTerminate_.store(false, std::memory_order_release);  // the destroyer owns the object now
    if (!started_) cancelled_ = true;
    suspended_ = false;
    cv_.notify_all();
  }
  if (!joined_) {
    pthread_join(handle_, nullptr);
    joined_ = true;
  }
}

void TThread::AfterConstruction() {
  if (!createSuspended_) Start();
}

void TThread::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!suspended_) return;
  suspended_ = false;
  started_ = true;
  cv_.notify_all();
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
  if (pthread_equal(pthread_self(), handle_)) throw EThread("Cannot wait for the current thread");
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
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0 && current == nice) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);  // raising may be refused: ignored
}

void TThread::NameThreadForDebugging(std::string_view name) {
  char buffer[16];
  const std::size_t length = name.size() < 15 ? name.size() : 15;
  std::memcpy(buffer, name.data(), length);
  buffer[length] = '\0';
  pthread_setname_np(pthread_self(), buffer);
}

int TThread::LiveThreadCount() {
  return liveThreads.load(std::memory_order_acquire);
}

void* TThread::Trampoline(void* self) {
  static_cast<TThread*>(self)->Run();
  liveThreads.fetch_sub(1, std::memory_order_acq_rel);
  return nullptr;
}

void TThread::Run() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !suspended_; });
    if (cancelled_) {
      finished_ = true;
      cv_.notify_all();
      return;
    }
  }
  tid_.store(static_cast<int>(gettid()), std::memory_order_release);
  ApplyPriority();
  try {
    Execute();
  } catch (...) {
    // An escaping error must not end the process; the thread just ends.
  }
  bool destroySelf;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    destroySelf = freeOnTerminate_.load(std::memory_order_acquire);
    cv_.notify_all();
  }
  // Past this point a waiter may destroy a thread that does not destroy itself: touch nothing.
  if (destroySelf) delete this;
}

}  // namespace httpserver
