#include "FrameBudget.h"

namespace TorvikServer {
namespace WexNetIO {

FrameBudget& FrameBudget::instance() {
  static FrameBudget* const budget = new FrameBudget();
  return *budget;
}

bool FrameBudget::take(uint64_t bytes) {
  const uint64_t limit = limit_.load();
  uint64_t used = used_.load();
  for (;;) {
    if (limit > 0 && used > 0 && used + bytes > limit) return false;
    if (used_.compare_exchange_weak(used, used + bytes)) return true;
  }
}

void FrameBudget::give(uint64_t bytes) {
  used_.fetch_sub(bytes);
  if (!anyWaiting_.load()) return;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    due.swap(waiting_);
    anyWaiting_ = false;
  }
  for (auto& retry : due) retry();
}

void FrameBudget::waitForRoom(uint64_t bytes, std::function<void()> retry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A give after this sees it; one that came before it left the room
    // that the look below finds.
    anyWaiting_ = true;
    const uint64_t used = used_.load(), limit = limit_.load();
    if (limit > 0 && used > 0 && used + bytes > limit) {
      waiting_.push_back(std::move(retry));
      return;
    }
    anyWaiting_ = !waiting_.empty();
  }
  retry();
}

}  // namespace WexNetIO
}  // namespace TorvikServer
