// The cache of department-tree replies (the service's Bm): bodies by key,
// every key of one change-record id. A newer id drops the entries of the
// older ones at once; entries live 30 days at most; the bodies held stay
// within a byte budget, the least recently used going first. A key that is
// missing is built once however many requests ask for it at the same time:
// the others wait for that build.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace TorvikServer {
namespace WexBiz {

class TreeCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    // The tree of the key has no top level: the reply is the asking user's
    // own branch, under a key of that user's.
    bool fallback = false;
    std::shared_ptr<const std::string> body;
  };
  using Builder = std::function<Entry()>;

  explicit TreeCache(uint64_t maxBytes, std::chrono::seconds ttl = std::chrono::hours(24 * 30));
  TreeCache(const TreeCache&) = delete;
  TreeCache& operator=(const TreeCache&) = delete;

  // The entry of the key under the change-record id version: the cached one
  // (hit set), or the builder's, stored unless a newer version came first.
  // Exceptions of the builder reach the caller; its waiters build anew.
  Entry GetOrBuild(const std::string& version, const std::string& key, const Builder& build, bool& hit);

  // Drops the entries whose time ran out.
  void Sweep();

  std::size_t count() const;
  uint64_t bytes() const;
  std::string version() const;

  // The bytes an entry counts for: its body, its key and its bookkeeping.
  static uint64_t EntryBytes(const std::string& key, const Entry& entry);
  // Whether change-record id a is later than b (numerically when both are
  // decimal numbers, else any difference counts as later).
  static bool IsNewer(const std::string& a, const std::string& b);

 private:
  struct Node {
    Entry entry;
    Clock::time_point expires;
    std::list<std::string>::iterator lru;
  };
  struct Flight {
    bool done = false;
    bool ok = false;
    Entry entry;
  };

  // With the lock held: a newer version drops everything held.
  void adoptVersionLocked(const std::string& version);
  void eraseLocked(std::unordered_map<std::string, Node>::iterator it);
  void storeLocked(const std::string& key, const Entry& entry);

  const uint64_t maxBytes_;
  const std::chrono::seconds ttl_;
  mutable std::mutex mutex_;
  std::condition_variable flightDone_;
  std::string version_;
  std::unordered_map<std::string, Node> entries_;
  std::list<std::string> lru_;  // most recently used first
  uint64_t bytes_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace WexBiz
}  // namespace TorvikServer
