#include "platform/ThreadCarriers.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/SysUtils.h"
#include "platform/Thread.h"

namespace httpserver {

// Sanitizer builds put red zones and shadow frames on the stack; give their threads more room so a
// stack size chosen for the plain build does not overflow there.
static std::size_t AdjustedStackSize(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return size * 4;
#else
  return size;
#endif
}

struct TThreadCarriers::TCarrier {
  explicit TCarrier(std::size_t size) : stackSize(size) {}

  enum class State { Reserved, Running, Parked };

  const std::size_t stackSize;
  // All below guarded by the pool's lock.
  State state = State::Reserved;
  TBody body = nullptr;  // the body to run next
  void* argument = nullptr;
  bool quit = false;  // to end without another body
  std::condition_variable wake;
};

namespace {

using TCarrier = TThreadCarriers::TCarrier;

// Set on a carrier whose current body changed the thread for good: it ends instead of parking.
thread_local bool tRetire = false;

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
      std::lock_guard<std::mutex> lock(mutex_);
      carrier.body = body;
      carrier.argument = argument;
    }
    // Woken after the lock is free, so that the carrier does not wake only to wait for it. The
    // carrier cannot be gone meanwhile: it runs the body, which cannot end before the launching
    // thread object lets go of its own lock.
    carrier.wake.notify_one();
  }

  void Cancel(TCarrier& carrier) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (parked_.size() < TThreadCarriers::kMaxParked) {
      carrier.state = TCarrier::State::Parked;
      parked_.push_back(&carrier);
    } else {
      Dismiss(carrier);
    }
    carrier.wake.notify_one();
  }

  // On the carrier's own thread, before its first body and after each one: waits for the next body
  // (true, with `body` and `argument` set) or answers false when the carrier is to end.
  bool NextBody(TCarrier& carrier, TThreadCarriers::TBody& body, void*& argument) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (carrier.state == TCarrier::State::Running) {
      carrier.body = nullptr;
      if (tRetire || parked_.size() >= TThreadCarriers::kMaxParked) return false;
      carrier.state = TCarrier::State::Parked;
      parked_.push_back(&carrier);
    }
    const auto idleEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(TThreadCarriers::kIdleMilliseconds);
    for (;;) {
      if (carrier.body != nullptr) {
        carrier.state = TCarrier::State::Running;
        body = carrier.body;
        argument = carrier.argument;
        return true;
      }
      if (carrier.quit) {
        if (--ending_ == 0) allEnded_.notify_all();
        return false;
      }
      if (carrier.state != TCarrier::State::Parked) {
        carrier.wake.wait(lock);  // reserved: waits for its body however long it takes
      } else if (carrier.wake.wait_until(lock, idleEnd) == std::cv_status::timeout &&
                 carrier.state == TCarrier::State::Parked && carrier.body == nullptr && !carrier.quit) {
        parked_.erase(std::find(parked_.begin(), parked_.end(), &carrier));
        return false;
      }
    }
  }

  void EndParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (TCarrier* carrier : parked_) Dismiss(*carrier);
    parked_.clear();
    allEnded_.wait(lock, [this] { return ending_ == 0; });
  }

  std::size_t ParkedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_.size();
  }

 private:
  // Under the lock: the carrier ends instead of taking another body.
  void Dismiss(TCarrier& carrier) {
    carrier.quit = true;
    ++ending_;
    carrier.wake.notify_one();
  }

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
