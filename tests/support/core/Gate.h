// A gate a server-side handler waits on until the test opens it, to model a
// slow peer. The destructor opens it, so a failed assertion does not leave a
// server thread stuck (and the server's stop waiting on it for ever), and
// waits until every waiter has left wait(): a woken waiter still takes the
// mutex on its way out, which must not be gone by then.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace wextest {

class Gate {
 public:
  Gate() = default;
  ~Gate() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
    left_.wait(lock, [this] { return waiters_ == 0; });
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    cv_.wait(lock, [this] { return open_; });
    if (--waiters_ == 0) left_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable left_;
  std::size_t waiters_ = 0;
  bool open_ = false;
};

}  // namespace wextest
