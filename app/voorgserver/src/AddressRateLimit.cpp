#include "AddressRateLimit.h"

#include <algorithm>

namespace TorvikServer {
namespace VOOrgServer {

AddressRateLimit::AddressRateLimit(std::size_t perWindow, int64_t windowSeconds, std::size_t maxAddresses)
    : perWindow_(perWindow), windowSeconds_(windowSeconds), maxAddresses_(std::max<std::size_t>(maxAddresses, 1)) {}

void AddressRateLimit::setLimits(std::size_t perWindow, int64_t windowSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  perWindow_ = perWindow;
  windowSeconds_ = windowSeconds;
}

bool AddressRateLimit::admit(const std::string& address, int64_t nowSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (perWindow_ == 0) return true;
  auto found = windows_.find(address);
  if (found != windows_.end() && nowSeconds - found->second.start >= windowSeconds_) {
    windows_.erase(found);
    found = windows_.end();
  }
  if (found == windows_.end()) {
    if (windows_.size() >= maxAddresses_) makeRoom(nowSeconds);
    found = windows_.emplace(address, Window{nowSeconds, 0}).first;
  }
  if (found->second.count >= perWindow_) return false;
  ++found->second.count;
  return true;
}

void AddressRateLimit::makeRoom(int64_t nowSeconds) {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (nowSeconds - it->second.start >= windowSeconds_) {
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  if (windows_.size() < maxAddresses_) return;
  const auto oldest = std::min_element(windows_.begin(), windows_.end(), [](const auto& a, const auto& b) {
    return a.second.start < b.second.start;
  });
  windows_.erase(oldest);
}

std::size_t AddressRateLimit::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.size();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
