// The room for the partial frames that logged-in clients' connections hold
// past one read: one number of bytes for the process (FrameBufferLimit).
// A connection takes its frame's length of it once the frame is larger
// than one read, and gives it back once the frame is whole; one that finds
// no room stops being read (the rest of its frame waits in its socket)
// until another gives some back. So ten thousand clients each half-way
// through a frame of 10 MiB cannot make the server hold 100 GiB.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace TorvikServer {
namespace WexNetIO {

class FrameBudget {
 public:
  // Never destroyed: connections give back what they hold as they go.
  static FrameBudget& instance();
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // 0: no limit.
  void setLimit(uint64_t bytes) { limit_ = bytes; }
  static constexpr uint64_t kDefaultLimit = 256ull << 20;

  // Takes bytes of the room; false, taking nothing, when they do not fit.
  // While nothing is taken, any one frame fits, however large.
  bool take(uint64_t bytes);
  // Gives bytes back; whoever waited for room tries again.
  void give(uint64_t bytes);
  // Calls retry once, when bytes may fit: after the next give, or at once
  // when they fit already.
  void waitForRoom(uint64_t bytes, std::function<void()> retry);
  uint64_t used() const { return used_.load(); }

 private:
  FrameBudget() = default;

  std::atomic<uint64_t> limit_{kDefaultLimit};
  std::atomic<uint64_t> used_{0};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiting_;  // under mutex_
  std::atomic<bool> anyWaiting_{false};
};

}  // namespace WexNetIO
}  // namespace TorvikServer
