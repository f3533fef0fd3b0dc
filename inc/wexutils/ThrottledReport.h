// Counts events that a peer can cause as often as it likes (a refusal, a
// dropped line or datagram) and lets one log line tell them at most every
// few seconds, so a flood costs the log one line per period, not one per
// event.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>

namespace TorvikServer {
namespace WexUtils {

class ThrottledReport {
 public:
  explicit ThrottledReport(std::chrono::seconds period = std::chrono::seconds(10))
      : periodSeconds_(period.count()) {}
  ThrottledReport(const ThrottledReport&) = delete;
  ThrottledReport& operator=(const ThrottledReport&) = delete;

  // Counts one event; true (with count the events since the last report,
  // this one included) when it is time to tell them, false while the
  // last report is younger than the period.
  bool count(uint64_t& count) {
    ++events_;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = last_.load();
    if (last != INT64_MIN && now - last < periodSeconds_) return false;
    if (!last_.compare_exchange_strong(last, now)) return false;
    count = events_.exchange(0);
    return true;
  }

 private:
  const int64_t periodSeconds_;
  std::atomic<uint64_t> events_{0};
  std::atomic<int64_t> last_{INT64_MIN};
};

}  // namespace WexUtils
}  // namespace TorvikServer
