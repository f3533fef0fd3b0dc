// The recent-message caches of the message and group servers: the records of
// the messages a server has just accepted, kept in memory by message id so
// that reading and revoking a fresh message need neither its file nor its
// rows. A record lives between one and two hours after its last store: an
// hourly sweep drops those stored an hour ago or earlier. At most a set
// number of records is held, and at most a set number of bytes: a client
// chooses how large its messages are, so a count alone bounds nothing.
// Beyond either the oldest store goes first; the record just stored stays,
// whatever its size. Nothing is written to disk: a cache starts empty with
// its server.
//
// A record may be pinned while its message is still being stored: neither
// the count, the budget nor the sweep drops it then, so a repeat of the
// message finds it whatever came meanwhile. Its job unpins it (it is then
// the youngest record) or removes it, each by the token its store gave, so
// a job never touches a record that another job stored under the id since.
// The pinned records are bounded by the storing stage's backlog.
//
// Each server keeps its records in a form of its own (Stored); KeyOf gives
// the key of a stored record (FoldedStoreKey: its tenant and message id
// folded), which the record owns, so the index holds no second copy of it;
// BytesOf the heap bytes the record holds beyond its own size.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace TorvikServer {
namespace WexCommon {

// The period of the sweep and the age it drops: an hour, or what the test
// seam WEX_TEST_MSG_CACHE_SWEEP_MS gives (whole milliseconds; the age is
// then the period in whole seconds, at least one).
std::chrono::milliseconds recentMsgSweepPeriod();
int64_t recentMsgSweepAgeSeconds();
// The service of the utilities' main pool the production caches sweep on.
boost::asio::io_context& recentMsgSweepService();
// A store without a message id or a record: logged (level 5) and true, so
// the cache stores nothing.
bool refusedMsgCacheStore(const std::string& msgId, const void* record);

// The heap bytes a text holds (none while it fits in the text itself).
inline std::size_t heapBytesOf(const std::string& text) {
  static const std::size_t inPlace = std::string().capacity();
  return text.capacity() > inPlace ? text.capacity() + 1 : 0;
}

// The records a cache dropped to keep within its byte budget, told in one
// WARN at most once a minute rather than one line per record.
class MsgCacheBudgetLog {
 public:
  void dropped(std::size_t records, std::size_t budget);

 private:
  std::mutex mutex_;
  std::size_t unreported_ = 0;
  int64_t lastReportMs_ = 0;
  bool reported_ = false;
};

template <typename Stored, typename KeyOf, typename BytesOf>
class RecentMsgCache {
 public:
  // Seconds since 1970.
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kSweepAgeSeconds = 3600;
  static constexpr std::size_t kNoByteBudget = std::numeric_limits<std::size_t>::max();

  explicit RecentMsgCache(std::size_t capacity, Clock clock = Clock(), std::size_t byteBudget = kNoByteBudget)
      : capacity_(capacity), byteBudget_(byteBudget), clock_(std::move(clock)) {
    // Made first, so the pools a sweep runs on outlive the cache.
    recentMsgSweepService();
  }
  ~RecentMsgCache() {
    if (timer_) timer_->cancel();
  }
  RecentMsgCache(const RecentMsgCache&) = delete;
  RecentMsgCache& operator=(const RecentMsgCache&) = delete;

  // Stores the record (its key is KeyOf's), replacing one of the same key
  // and renewing its time; the record moves to the young end, unpinned.
  void store(Stored record) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t now = nowLocked();
    const auto found = index_.find(KeyOf()(record));
    if (found != index_.end()) {
      // The index's key points into the record, so it is made again. The
      // replaced record is let go with the argument, after the lock.
      const auto it = found->second;
      index_.erase(found);
      std::swap(it->record, record);
      it->storedAt = now;
      it->pin = 0;
      bytes_ -= it->bytes;
      it->bytes = bytesOf(it->record);
      bytes_ += it->bytes;
      index_.emplace(KeyOf()(it->record), it);
      records_.splice(records_.end(), it->pinned ? pinned_ : records_, it);
      it->pinned = false;
    } else {
      addLocked(std::move(record), now, false);
    }
    trimAndReport(lock);
  }

  // Stores the record unless one of its key is held: then runs found with
  // that record, its stored-at time and whether it is pinned under the
  // lock, changes nothing and returns false. Of two stores of one key, one
  // wins. With pin given, the record stored is pinned and *pin is the
  // token its job unpins or removes it with.
  template <typename F>
  bool storeIfAbsent(Stored record, F&& found, uint64_t* pin = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto held = index_.find(KeyOf()(record));
    if (held != index_.end()) {
      found(held->second->record, held->second->storedAt, held->second->pinned);
      return false;
    }
    const auto it = addLocked(std::move(record), nowLocked(), pin != nullptr);
    if (pin) *pin = it->pin;
    trimAndReport(lock);
    return true;
  }

  // The job that stored the pinned record of the key with the token is
  // done: kept, the record becomes an ordinary one, the youngest; not kept,
  // it goes. False when there is no such record (removed since, or another
  // job's).
  bool release(std::string_view key, uint64_t token, bool kept) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end() || !found->second->pinned || found->second->pin != token) return false;
    if (!kept) {
      eraseLocked(found);
      return true;
    }
    const auto it = found->second;
    it->pinned = false;
    it->pin = 0;
    records_.splice(records_.end(), pinned_, it);
    trimAndReport(lock);
    return true;
  }

  // Runs f with the record of the key and its stored-at time (null and 0
  // when there is none) under the cache's lock, and returns what f returns;
  // f copies what it needs and calls nothing that could wait.
  template <typename F>
  auto visit(std::string_view key, F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return f(static_cast<const Stored*>(nullptr), int64_t{0});
    return f(&found->second->record, found->second->storedAt);
  }

  // Removes the record of the key, pinned or not; false when there was none.
  bool remove(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return false;
    eraseLocked(found);
    return true;
  }

  // Drops every record stored maxAge seconds or more before now, but the
  // pinned ones.
  void sweep(int64_t maxAge = kSweepAgeSeconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = nowLocked();
    // Every record, not only the oldest: a clock set back leaves the store
    // order out of step with the times.
    for (auto it = records_.begin(); it != records_.end();) {
      if (now - it->storedAt >= maxAge) {
        index_.erase(KeyOf()(it->record));
        bytes_ -= it->bytes;
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size() + pinned_.size();
  }

  std::size_t pinnedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pinned_.size();
  }

  // The bytes the held records take, as the budget counts them.
  std::size_t bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

  void setCapacity(std::size_t capacity) {
    std::unique_lock<std::mutex> lock(mutex_);
    capacity_ = capacity;
    trimAndReport(lock);
  }

  void setByteBudget(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    byteBudget_ = bytes;
    trimAndReport(lock);
  }

  void setClockForTest(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
  }

  // Sweeps now, then every period on the service (the production cache; a
  // test's own cache sweeps only when asked); later calls change nothing.
  // Each period counts from the end of the sweep before it.
  void startSweeping(boost::asio::io_context& io = recentMsgSweepService()) {
    if (sweeping_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (timer_) return;
    timer_ = std::make_unique<boost::asio::steady_timer>(io);
    sweep(recentMsgSweepAgeSeconds());
    armLocked();
    sweeping_.store(true, std::memory_order_release);
  }

 private:
  struct Entry {
    Stored record;
    int64_t storedAt;
    // As counted when stored, so a drop takes off what was added.
    std::size_t bytes;
    // In pinned_ rather than records_, with the token of its store.
    bool pinned = false;
    uint64_t pin = 0;
  };
  using List = std::list<Entry>;
  using Index = std::unordered_map<std::string_view, typename List::iterator>;
  // What holding one record costs beside its own heap bytes: the list node,
  // the index node and its bucket.
  static constexpr std::size_t kEntryOverhead =
      sizeof(Entry) + 2 * sizeof(void*) + sizeof(typename Index::value_type) + 3 * sizeof(void*);

  static std::size_t bytesOf(const Stored& record) { return BytesOf()(record) + kEntryOverhead; }

  int64_t nowLocked() const { return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr)); }

  typename List::iterator addLocked(Stored record, int64_t now, bool pinned) {
    const std::size_t bytes = bytesOf(record);
    List& into = pinned ? pinned_ : records_;
    into.push_back(Entry{std::move(record), now, bytes, pinned, pinned ? ++pins_ : 0});
    bytes_ += bytes;
    const auto it = std::prev(into.end());
    index_.emplace(KeyOf()(it->record), it);
    return it;
  }

  void eraseLocked(typename Index::iterator found) {
    const auto it = found->second;
    index_.erase(found);
    bytes_ -= it->bytes;
    (it->pinned ? pinned_ : records_).erase(it);
  }

  // Drops the oldest unpinned records beyond the count, then beyond the
  // budget (never the one just stored, at the young end), and reports the
  // latter after the lock. The pinned count and bytes count too: while
  // they alone fill the cache, it holds no other.
  void trimAndReport(std::unique_lock<std::mutex>& lock) {
    while (records_.size() + pinned_.size() > capacity_ && records_.size() > 1) dropOldestLocked();
    std::size_t overBudget = 0;
    for (; bytes_ > byteBudget_ && records_.size() > 1; ++overBudget) dropOldestLocked();
    const std::size_t budget = byteBudget_;
    lock.unlock();
    if (overBudget > 0) budgetLog_.dropped(overBudget, budget);
  }

  void dropOldestLocked() {
    index_.erase(KeyOf()(records_.front().record));
    bytes_ -= records_.front().bytes;
    records_.pop_front();
  }

  void armLocked() {
    timer_->expires_after(recentMsgSweepPeriod());
    timer_->async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      sweep(recentMsgSweepAgeSeconds());
      std::lock_guard<std::mutex> lock(timerMutex_);
      armLocked();
    });
  }

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t byteBudget_;
  std::size_t bytes_ = 0;
  Clock clock_;
  // The unpinned records in the order of their last store, oldest first;
  // the pinned ones apart, never dropped.
  List records_;
  List pinned_;
  uint64_t pins_ = 0;
  Index index_;
  MsgCacheBudgetLog budgetLog_;
  std::mutex timerMutex_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::atomic<bool> sweeping_{false};
};

}  // namespace WexCommon
}  // namespace TorvikServer
