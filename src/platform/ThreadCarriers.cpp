#include "platform/ThreadCarriers.h"

#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/SigPipeGuard.h"
#include "platform/SysUtils.h"
#include "platform/Thread.h"

namespace httpserver {

struct TThreadCarriers::TCarrier {
  explicit TCarrier(std::size_t size) : stackSize(size) { sem_init(&ready, 0, 0); }
  ~TCarrier() { sem_destroy(&ready); }
  TCarrier(const TCarrier&) = delete;
  TCarrier& operator=(const TCarrier&) = delete;

  enum class State { Reserved, Running, Parked, Ending };

  const std::size_t stackSize;
  State state = State::Reserved;  // guarded by the pool's lock
  // Guarded by the pool's lock as well; set before `ready` is posted.
  TBody body = nullptr;  // the body to run next, or none (back to the parked wait)
  void* argument = nullptr;
  // Posted once for each thing the carrier must see: a body, a return to the pool, the order to end.
  // A semaphore rather than a condition variable on the pool's lock: a thread woken from a condition
  // variable takes the lock back marked as contended, which costs its next unlock a system call;
  // a post makes one only when the carrier already waits.
  sem_t ready;
};

namespace {

using TCarrier = TThreadCarriers::TCarrier;

// Sanitizer builds put red zones and shadow frames on the stack; give their threads more room so a
// stack size chosen for the plain build does not overflow there.
std::size_t AdjustedStackSize(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return size * 4;
#else
  return size;
#endif
}

// Set on a carrier whose current body changed the thread for good: it ends instead of parking.
thread_local bool tRetire = false;

// Waits on the semaphore, until `deadline` when one is given; false on time-out.
bool WaitReady(sem_t& ready, const timespec* deadline) {
  for (;;) {
    const int rc = deadline ? sem_clockwait(&ready, CLOCK_MONOTONIC, deadline) : sem_wait(&ready);
    if (rc == 0) return true;
    if (errno == ETIMEDOUT) return false;
    // EINTR: wait again.
  }
}

class CarrierPool {
 public:
  TCarrier* TakeParked(std::size_t stackSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The most recently parked carrier first: its stack is most likely still in the caches.
    const auto found = std::find_if(parked_.rbegin(), parked_.rend(),
                                    [&](const TCarrier* carrier) { return carrier->stackSize == stackSize; });
    if (found == parked_.rend()) return nullptr;
    TCarrier* carrier = *found;
    parked_.erase(std::next(found).base());
    carrier->state = TCarrier::State::Reserved;
    return carrier;
  }

  void Launch(TCarrier& carrier, TThreadCarriers::TBody body, void* argument) {
    {
      // The carrier may look at `body` now (woken by an earlier post that it has not used yet).
      std::lock_guard<std::mutex> lock(mutex_);
      carrier.body = body;
      carrier.argument = argument;
    }
    // Posted after the lock is free, so that the carrier does not wake only to wait for it. A
    // carrier outlives the post: it ends only after parking and idling, or when told to.
    sem_post(&carrier.ready);
  }

  void Cancel(TCarrier& carrier) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (parked_.size() < TThreadCarriers::kMaxParked) {
        carrier.state = TCarrier::State::Parked;
        parked_.push_back(&carrier);
      } else {
        carrier.state = TCarrier::State::Ending;
        ++ending_;
      }
      carrier.body = nullptr;
    }
    sem_post(&carrier.ready);
  }

  // On the carrier's own thread, before its first body and after each one: waits for the next body
  // (true, with `body` and `argument` set) or answers false when the carrier is to end.
  bool NextBody(TCarrier& carrier, TThreadCarriers::TBody& body, void*& argument) {
    bool reserved = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (carrier.state == TCarrier::State::Running) {
        if (tRetire || parked_.size() >= TThreadCarriers::kMaxParked) return false;
        carrier.state = TCarrier::State::Parked;
        parked_.push_back(&carrier);
        reserved = false;
      }
    }
    for (;;) {
      if (reserved) {
        WaitReady(carrier.ready, nullptr);  // reserved: waits for its body however long it takes
      } else {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += TThreadCarriers::kIdleMilliseconds / 1000;
        deadline.tv_nsec += (TThreadCarriers::kIdleMilliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
          deadline.tv_sec += 1;
          deadline.tv_nsec -= 1000000000L;
        }
        if (!WaitReady(carrier.ready, &deadline)) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (carrier.state == TCarrier::State::Parked) {
            parked_.erase(std::find(parked_.begin(), parked_.end(), &carrier));
            return false;  // idle too long
          }
          reserved = true;  // taken just now: its post follows
          continue;
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (carrier.state == TCarrier::State::Ending) {
        if (--ending_ == 0) allEnded_.notify_all();
        return false;
      }
      if (carrier.body != nullptr) {
        carrier.state = TCarrier::State::Running;
        body = carrier.body;
        argument = carrier.argument;
        carrier.body = nullptr;
        return true;
      }
      reserved = carrier.state == TCarrier::State::Reserved;  // given back to the pool: parked again
    }
  }

  void EndParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (TCarrier* carrier : parked_) {
      carrier->state = TCarrier::State::Ending;
      ++ending_;
      sem_post(&carrier->ready);
    }
    parked_.clear();
    allEnded_.wait(lock, [this] { return ending_ == 0; });
  }

  std::size_t ParkedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<TCarrier*> parked_;
  std::size_t ending_ = 0;  // told to end, not yet gone
  std::condition_variable allEnded_;
};

CarrierPool& Pool() {
  // Never destroyed: a carrier may still finish a body and park while the process exits.
  static CarrierPool* const pool = new CarrierPool;
  return *pool;
}

void* CarrierMain(void* self) {
  std::unique_ptr<TCarrier> carrier(static_cast<TCarrier*>(self));
  // Carriers run the engine's threads, whose socket writes must never raise SIGPIPE: blocked once
  // here rather than around each write that cannot say so itself.
  TSigPipeGuard::BlockOnThisThread();
  TThreadCarriers::TBody body = nullptr;
  void* argument = nullptr;
  while (Pool().NextBody(*carrier, body, argument)) body(argument);
  return nullptr;
}

}  // namespace

TThreadCarriers::TCarrier* TThreadCarriers::Reserve(std::size_t stackSize) {
  if (TCarrier* parked = Pool().TakeParked(stackSize)) return parked;

  auto carrier = std::make_unique<TCarrier>(stackSize);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize > 0) {
    std::size_t size = AdjustedStackSize(stackSize);
    const long minimum = sysconf(_SC_THREAD_STACK_MIN);
    if (minimum > 0 && size < static_cast<std::size_t>(minimum)) size = static_cast<std::size_t>(minimum);
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t handle;
  const int rc = pthread_create(&handle, &attr, &CarrierMain, carrier.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) throw EThread(Format("Thread creation error: %s", SysErrorMessage(rc).c_str()));
  return carrier.release();  // owned by its thread from now on
}

void TThreadCarriers::Launch(TCarrier* carrier, TBody body, void* argument) {
  Pool().Launch(*carrier, body, argument);
}

void TThreadCarriers::Cancel(TCarrier* carrier) {
  Pool().Cancel(*carrier);
}

void TThreadCarriers::RetireCurrentCarrier() {
  tRetire = true;
}

void TThreadCarriers::EndParked() {
  Pool().EndParked();
}

std::size_t TThreadCarriers::ParkedCount() {
  return Pool().ParkedCount();
}

}  // namespace httpserver
