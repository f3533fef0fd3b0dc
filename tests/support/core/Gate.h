// A gate a server-side handler waits on until the test opens it, to model a
// slow peer. The destructor opens it, so a failed assertion does not leave a
// server thread stuck (and the server's stop waiting on it for ever).
#pragma once

#include <condition_variable>
#include <mutex>

namespace wextest {

class Gate {
 public:
  Gate() = default;
  ~Gate() { open(); }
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
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace wextest
