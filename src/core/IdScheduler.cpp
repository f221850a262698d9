#include "core/IdScheduler.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace httpserver {

void TIdScheduler::ForgetYarn(TIdYarn* yarn) {
  liveYarns_.Remove(yarn);
}

void TIdScheduler::StopAllYarns() {
  // Threads that only waited for work end within moments of the stop: look again soon at first.
  std::chrono::milliseconds pause(1);
  for (;;) {
    {
      // Held for the whole pass: a finishing yarn cannot leave (and take its thread with it) meanwhile.
      auto yarns = liveYarns_.LockList();
      if (yarns->empty()) return;
      for (std::size_t i = yarns->size(); i-- > 0;) {
        if (i < yarns->size()) StopYarn((*yarns)[i]);
      }
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace httpserver
