#include "core/IdScheduler.h"

#include <chrono>
#include <thread>

namespace httpserver {

void TIdScheduler::ForgetYarn(TIdYarn* yarn) {
  liveYarns_.Remove(yarn);
}

void TIdScheduler::StopAllYarns() {
  for (;;) {
    {
      // Held for the whole pass: a finishing yarn cannot leave (and take its thread with it) meanwhile.
      auto yarns = liveYarns_.LockList();
      if (yarns->empty()) return;
      for (std::size_t i = yarns->size(); i-- > 0;) {
        if (i < yarns->size()) StopYarn((*yarns)[i]);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace httpserver
