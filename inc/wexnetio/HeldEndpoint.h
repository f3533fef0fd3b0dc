// The one listener or UDP endpoint a network facade holds: a new one takes
// the place of the old, which is closed outside the lock (its pending
// operation keeps it until that finishes with an error).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace TorvikServer {
namespace WexNetIO {

template <class T>
class HeldEndpoint {
 public:
  void replace(std::shared_ptr<T> fresh) {
    std::shared_ptr<T> replaced;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replaced = std::exchange(held_, std::move(fresh));
    }
    if (replaced) replaced->close();
  }

  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> held_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
