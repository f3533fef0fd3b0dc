/*
 * Counts requests per address in two linked containers: a hash table holds each address's window,
 * and a map ordered by start time points back at the table's keys. admit drops a window that has
 * run out, makes room when the table is full, then counts. setLimits, admit and addresses take the
 * mutex, while makeRoom and forget rely on admit holding it.
 */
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
    forget(found);
    found = windows_.end();
  }
  if (found == windows_.end()) {
    if (windows_.size() >= maxAddresses_) makeRoom(nowSeconds);
    found = windows_.emplace(address, Window{nowSeconds, 0, byStart_.end()}).first;
    found->second.order = byStart_.emplace(nowSeconds, &found->first);
  }
  if (found->second.count >= perWindow_) return false;
  ++found->second.count;
  return true;
}

void AddressRateLimit::makeRoom(int64_t nowSeconds) {
  while (!byStart_.empty() && nowSeconds - byStart_.begin()->first >= windowSeconds_)
    forget(windows_.find(*byStart_.begin()->second));
  if (windows_.size() >= maxAddresses_ && !byStart_.empty()) forget(windows_.find(*byStart_.begin()->second));
}

void AddressRateLimit::forget(Windows::iterator window) {
  // The order entry goes first: its iterator is kept in the window and its pointer aims at the
  // key, and the second erase destroys both.
  byStart_.erase(window->second.order);
  windows_.erase(window);
}

std::size_t AddressRateLimit::addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return windows_.size();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
