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
#include <deque>
#include <functional>
#include <mutex>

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

  // Takes bytes of the room; false, taking nothing, when they do not fit
  // or when others wait for room (they are served first, in their order).
  // While nothing is taken, any one frame fits, however large.
  bool take(uint64_t bytes);
  // Gives bytes back; the waiters at the head that now fit are served.
  void give(uint64_t bytes);
  // Takes bytes for the caller once they fit and every waiter before it was
  // served, then calls retry once (at once when nobody waits and they fit
  // already): the bytes are the caller's from then on, to be given back.
  // So a large frame is not passed over for good by smaller ones taking
  // the room as it is given back.
  void waitForRoom(uint64_t bytes, std::function<void()> retry);
  uint64_t used() const { return used_.load(); }

 private:
  FrameBudget() = default;

  std::atomic<uint64_t> limit_{kDefaultLimit};
  std::atomic<uint64_t> used_{0};
  bool fits(uint64_t used, uint64_t bytes) const;
  // Takes bytes while they fit; false when they do not.
  bool takeIfFits(uint64_t bytes);

  struct Waiter {
    uint64_t bytes;
    std::function<void()> retry;
  };
  std::mutex mutex_;
  std::deque<Waiter> waiting_;  // under mutex_, oldest first
  std::atomic<bool> anyWaiting_{false};
};

}  // namespace WexNetIO
}  // namespace TorvikServer
