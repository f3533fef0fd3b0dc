// A gate for log lines that outside input can cause in bulk: it opens at
// most once a minute, and says how many times it stayed shut meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace TorvikServer {
namespace VoApiServer {

class OnceAMinute {
 public:
  // True when a line may be written now; suppressed then holds the number
  // of lines left out since the last one.
  bool open(uint64_t& suppressed) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = last_.load();
    if (last != kNever && now - last < 60) {
      ++suppressed_;
      return false;
    }
    if (!last_.compare_exchange_strong(last, now)) {
      ++suppressed_;
      return false;
    }
    suppressed = suppressed_.exchange(0);
    return true;
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_{kNever};
  std::atomic<uint64_t> suppressed_{0};
};

}  // namespace VoApiServer
}  // namespace TorvikServer
