#include "KeyedShare.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace TorvikServer {
namespace WexNetIO {

KeyedShare::KeyedShare(Post post) : post_(std::move(post)) {}

void KeyedShare::setLimits(std::size_t share, std::size_t waitLimit) {
  std::lock_guard<std::mutex> lock(mutex_);
  share_ = std::max<std::size_t>(share, 1);
  waitLimit_ = waitLimit;
}

bool KeyedShare::submit(const std::string& key, Job job) {
  if (key.empty()) {
    post_(std::move(job));
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& lane = lanes_[key];
    if (lane.running >= share_) {
      if (lane.waiting.size() >= waitLimit_) return false;
      lane.waiting.push_back(std::move(job));
      return true;
    }
    ++lane.running;
  }
  start(key, std::move(job));
  return true;
}

void KeyedShare::start(const std::string& key, Job job) {
  post_([this, key, job = std::move(job)] {
    // Reported however the job ends, so a job that throws does not keep
    // its key's place for good.
    struct End {
      KeyedShare& share;
      const std::string& key;
      ~End() { share.ended(key); }
    } end{*this, key};
    job();
  });
}

void KeyedShare::ended(const std::string& key) {
  std::vector<Job> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
    --lane.running;
    // A share made smaller meanwhile lets the lane run down to it.
    while (lane.running < share_ && !lane.waiting.empty()) {
      next.push_back(std::move(lane.waiting.front()));
      lane.waiting.pop_front();
      ++lane.running;
    }
    if (lane.running == 0) lanes_.erase(it);
  }
  for (Job& job : next) start(key, std::move(job));
}

std::size_t KeyedShare::running(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lanes_.find(key);
  return it == lanes_.end() ? 0 : it->second.running;
}

std::size_t KeyedShare::waiting(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lanes_.find(key);
  return it == lanes_.end() ? 0 : it->second.waiting.size();
}

}  // namespace WexNetIO
}  // namespace TorvikServer
