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

namespace {

// Sanitizer builds put red zones and shadow frames on the stack; give their threads more room so a
// stack size chosen for the plain build does not overflow there.
std::size_t AdjustedStackSize(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return size * 4;
#else
  return size;
#endif
}

struct Carrier {
  explicit Carrier(std::size_t size) : stackSize(size) {}

  const std::size_t stackSize;
  // The body to run next; set by the thread that hands it over, under the pool's lock once parked.
  TThreadCarriers::TBody body = nullptr;
  void* argument = nullptr;
  bool quit = false;  // told to end by EndParked
  std::condition_variable wake;
};

// Set on a carrier whose current body changed the thread for good: it ends instead of parking.
thread_local bool tRetire = false;

class CarrierPool {
 public:
  // Gives the body to a parked carrier with this stack size; false when there is none.
  bool HandOver(std::size_t stackSize, TThreadCarriers::TBody body, void* argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The most recently parked carrier first: its stack is most likely still in the caches.
    const auto found = std::find_if(parked_.rbegin(), parked_.rend(),
                                    [&](const Carrier* carrier) { return carrier->stackSize == stackSize; });
    if (found == parked_.rend()) return false;
    Carrier* carrier = *found;
    parked_.erase(std::next(found).base());
    carrier->body = body;
    carrier->argument = argument;
    carrier->wake.notify_one();
    return true;
  }

  // Parks the carrier of the calling thread until it is given a body (true) or is to end (false).
  bool Park(Carrier& carrier) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (tRetire || parked_.size() >= TThreadCarriers::kMaxParked) return false;
    carrier.body = nullptr;
    parked_.push_back(&carrier);
    carrier.wake.wait_for(lock, std::chrono::milliseconds(TThreadCarriers::kIdleMilliseconds),
                          [&] { return carrier.body != nullptr || carrier.quit; });
    if (carrier.body != nullptr) return true;
    if (carrier.quit) {
      if (--ending_ == 0) allEnded_.notify_all();
    } else {
      parked_.erase(std::find(parked_.begin(), parked_.end(), &carrier));
    }
    return false;
  }

  void EndParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (Carrier* carrier : parked_) {
      carrier->quit = true;
      carrier->wake.notify_one();
    }
    ending_ += parked_.size();
    parked_.clear();
    allEnded_.wait(lock, [this] { return ending_ == 0; });
  }

  std::size_t ParkedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Carrier*> parked_;
  std::size_t ending_ = 0;  // told to end, not yet gone
  std::condition_variable allEnded_;
};

CarrierPool& Pool() {
  // Never destroyed: a carrier may still finish a body and park while the process exits.
  static CarrierPool* const pool = new CarrierPool;
  return *pool;
}

void* CarrierMain(void* self) {
  std::unique_ptr<Carrier> carrier(static_cast<Carrier*>(self));
  do {
    carrier->body(carrier->argument);
  } while (Pool().Park(*carrier));
  return nullptr;
}

}  // namespace

void TThreadCarriers::Run(std::size_t stackSize, TBody body, void* argument) {
  if (Pool().HandOver(stackSize, body, argument)) return;

  auto carrier = std::make_unique<Carrier>(stackSize);
  carrier->body = body;
  carrier->argument = argument;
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
  carrier.release();  // owned by its thread from now on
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
