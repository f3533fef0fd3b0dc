#include "wexnetio/EdgePeriods.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace TorvikServer {
namespace WexNetIO {

namespace {

struct Seam {
  std::mutex mutex;
  EdgePeriods periods;
  EdgeClock clock;
  // Set only while a clock is in place, so production reads take no lock.
  std::atomic<bool> clockSet{false};
};

Seam& seam() {
  // Never destroyed: the timer may read it while statics go away at exit.
  static Seam* const s = new Seam;
  return *s;
}

int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void setEdgePeriods(const EdgePeriods& periods) {
  std::lock_guard<std::mutex> lock(seam().mutex);
  seam().periods = periods;
}

EdgePeriods edgePeriods() {
  std::lock_guard<std::mutex> lock(seam().mutex);
  return seam().periods;
}

void setEdgeClock(EdgeClock clock) {
  std::lock_guard<std::mutex> lock(seam().mutex);
  seam().clock = std::move(clock);
  seam().clockSet.store(static_cast<bool>(seam().clock), std::memory_order_release);
}

int64_t edgeNowMs() {
  if (!seam().clockSet.load(std::memory_order_acquire)) return systemNowMs();
  EdgeClock clock;
  {
    std::lock_guard<std::mutex> lock(seam().mutex);
    clock = seam().clock;
  }
  return clock ? clock() : systemNowMs();
}

}  // namespace WexNetIO
}  // namespace TorvikServer
