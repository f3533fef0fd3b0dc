#include "FrameBudget.h"

#include <vector>

namespace TorvikServer {
namespace WexNetIO {

FrameBudget& FrameBudget::instance() {
  static FrameBudget* const budget = new FrameBudget();
  return *budget;
}

bool FrameBudget::fits(uint64_t used, uint64_t bytes) const {
  const uint64_t limit = limit_.load();
  return limit == 0 || used == 0 || used + bytes <= limit;
}

bool FrameBudget::takeIfFits(uint64_t bytes) {
  uint64_t used = used_.load();
  for (;;) {
    if (!fits(used, bytes)) return false;
    if (used_.compare_exchange_weak(used, used + bytes)) return true;
  }
}

bool FrameBudget::take(uint64_t bytes) {
  // Behind waiters, nothing is taken: room given back goes to them first.
  if (anyWaiting_.load()) return false;
  return takeIfFits(bytes);
}

void FrameBudget::give(uint64_t bytes) {
  used_.fetch_sub(bytes);
  if (!anyWaiting_.load()) return;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the head that fits now is woken (and those after it that fit
    // too): a give costs what it serves, not every waiter's retry.
    while (!waiting_.empty() && takeIfFits(waiting_.front().bytes)) {
      due.push_back(std::move(waiting_.front().retry));
      waiting_.pop_front();
    }
    anyWaiting_ = !waiting_.empty();
  }
  for (auto& retry : due) retry();
}

void FrameBudget::waitForRoom(uint64_t bytes, std::function<void()> retry) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the look: a give after this sees it, and one that came
    // before it left the room the look below finds.
    anyWaiting_ = true;
    if (!waiting_.empty() || !takeIfFits(bytes)) {
      waiting_.push_back(Waiter{bytes, std::move(retry)});
      return;
    }
    anyWaiting_ = false;
  }
  retry();
}

}  // namespace WexNetIO
}  // namespace TorvikServer
