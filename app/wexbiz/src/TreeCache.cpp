/*
 * Keeps built replies in memory for one version at a time, bounded by bytes and by age. GetOrBuild
 * returns a live entry, waits for a build of the same key already under way, or builds the reply
 * itself with the mutex released. Moving to a newer version empties the cache. The map, the
 * recency list and the byte count describe the same entries and change together under the mutex,
 * which callers of the Locked methods must hold.
 */
#include "TreeCache.h"

namespace TorvikServer {
namespace WexBiz {

namespace {

bool isDecimal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

TreeCache::TreeCache(uint64_t maxBytes, std::chrono::seconds ttl) : maxBytes_(maxBytes), ttl_(ttl) {}

// The key counts twice because both the map and the recency list hold a copy. A 1000-byte body
// under a 20-byte key counts as 1000 + 40 + 160 = 1200.
uint64_t TreeCache::EntryBytes(const std::string& key, const Entry& entry) {
  return (entry.body ? entry.body->size() : 0) + 2 * key.size() + 160;
}

// Decimal ids compare by length once leading zeros are gone, then digit by digit, so ids of any
// length work without overflow: "10" is newer than "9", and "007" is not newer than "7". For other
// ids, any difference counts as newer.
bool TreeCache::IsNewer(const std::string& a, const std::string& b) {
  if (isDecimal(a) && isDecimal(b)) {
    const std::size_t za = a.find_first_not_of('0');
    const std::size_t zb = b.find_first_not_of('0');
    const std::string x = za == std::string::npos ? "0" : a.substr(za);
    const std::string y = zb == std::string::npos ? "0" : b.substr(zb);
    return x.size() != y.size() ? x.size() > y.size() : x > y;
  }
  return a != b;
}

void TreeCache::adoptVersionLocked(const std::string& version) {
  if (version == version_ || (!version_.empty() && !IsNewer(version, version_))) return;
  version_ = version;
  entries_.clear();
  lru_.clear();
  bytes_ = 0;
}

void TreeCache::eraseLocked(std::unordered_map<std::string, Node>::iterator it) {
  // Both the size and the list position are read from the node, so the map entry has to go last.
  bytes_ -= EntryBytes(it->first, it->second.entry);
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void TreeCache::storeLocked(const std::string& key, const Entry& entry) {
  const uint64_t size = EntryBytes(key, entry);
  if (size > maxBytes_) return;
  auto old = entries_.find(key);
  if (old != entries_.end()) eraseLocked(old);
  while (bytes_ + size > maxBytes_ && !lru_.empty()) eraseLocked(entries_.find(lru_.back()));
  // The key goes in front first, since the node stores its list position for later moves and
  // removal.
  lru_.push_front(key);
  entries_.emplace(key, Node{entry, Clock::now() + ttl_, lru_.begin()});
  bytes_ += size;
}

TreeCache::Entry TreeCache::GetOrBuild(const std::string& version, const std::string& key,
                                       const Builder& build, bool& hit) {
  hit = false;
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    adoptVersionLocked(version);
    // A request that read an id older than the cache's builds its reply
    // without keeping it.
    if (version != version_) return build();
    for (;;) {
      auto it = entries_.find(key);
      if (it != entries_.end()) {
        if (it->second.expires > Clock::now()) {
          lru_.splice(lru_.begin(), lru_, it->second.lru);
          hit = true;
          return it->second.entry;
        }
        eraseLocked(it);
      }
      auto f = flights_.find(key);
      if (f == flights_.end()) break;
      // A copy of the pointer keeps the result alive after the builder takes the flight out of the
      // map.
      std::shared_ptr<Flight> other = f->second;
      flightDone_.wait(lock, [&] { return other->done; });
      if (other->ok) {
        hit = true;
        return other->entry;
      }
      // The build failed or the version moved on: look again.
      if (version != version_) return build();
    }
    flight = std::make_shared<Flight>();
    flights_[key] = flight;
  }
  // Publishes the result, removes the flight and stores the entry under one lock. A failed build
  // wakes the waiters too, and they look again.
  auto finish = [&](bool ok, const Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    flight->done = true;
    flight->ok = ok;
    flight->entry = entry;
    auto f = flights_.find(key);
    if (f != flights_.end() && f->second == flight) flights_.erase(f);
    // A reply whose version was overtaken during the build still reaches its caller and waiters
    // but is not kept.
    if (ok && version == version_) storeLocked(key, entry);
    flightDone_.notify_all();
  };
  Entry entry;
  try {
    entry = build();
  } catch (...) {
    finish(false, Entry());
    throw;
  }
  finish(true, entry);
  return entry;
}

void TreeCache::Sweep() {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the erase, which invalidates the current iterator.
    auto next = std::next(it);
    if (it->second.expires <= now) eraseLocked(it);
    it = next;
  }
}

std::size_t TreeCache::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

uint64_t TreeCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::string TreeCache::version() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return version_;
}

}  // namespace WexBiz
}  // namespace TorvikServer
