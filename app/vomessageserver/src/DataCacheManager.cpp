#include "DataCacheManager.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

DataCacheManager& DataCacheManager::instance() {
  static DataCacheManager cache;
  static std::once_flag armed;
  std::call_once(armed, [] {
    cache.Purge();
    cache.armPurge();
  });
  return cache;
}

DataCacheManager::DataCacheManager(std::size_t capacity, Clock clock)
    : capacity_(capacity), clock_(std::move(clock)) {
  // Built first, so the pools the purge timer runs on outlive the cache.
  WexUtils::Utils::instance();
}

DataCacheManager::~DataCacheManager() {
  if (purgeTimer_) purgeTimer_->cancel();
}

int64_t DataCacheManager::now() const {
  return clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
}

void DataCacheManager::armPurge() {
  if (!purgeTimer_)
    purgeTimer_ = std::make_unique<boost::asio::steady_timer>(WexUtils::Utils::instance().ioService());
  purgeTimer_->expires_after(std::chrono::seconds(kPurgeAgeSeconds));
  purgeTimer_->async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    Purge();
    armPurge();
  });
}

void DataCacheManager::SetMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record) {
  if (msgId.empty() || !record) {
    WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "SetMsgDataCache: msgID.empty() or !msgData");
    return;
  }
  if (record->msgType == "3") record->receivers.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(msgId);
  if (found != index_.end()) {
    // Stored again: the record takes the new fields in place and moves to
    // the young end. The index's key points into the record's id, so it is
    // made again when the id's text has moved.
    const auto it = found->second;
    const char* const key = it->msgId.data();
    *it = *record;
    it->msgId = msgId;
    it->storedAt = now();
    if (it->msgId.data() != key) {
      index_.erase(found);
      index_.emplace(std::string_view(it->msgId), it);
    }
    records_.splice(records_.end(), records_, it);
    return;
  }
  insertLocked(msgId, *record);
}

void DataCacheManager::insertLocked(const std::string& msgId, const MsgDataCache& record) {
  records_.push_back(record);
  const auto it = std::prev(records_.end());
  it->msgId = msgId;
  it->storedAt = now();
  index_.emplace(std::string_view(it->msgId), it);
  while (records_.size() > capacity_) {
    index_.erase(std::string_view(records_.front().msgId));
    records_.pop_front();
  }
}

MsgDataCachePtr DataCacheManager::ClaimMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record) {
  if (msgId.empty() || !record) {
    WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "SetMsgDataCache: msgID.empty() or !msgData");
    return MsgDataCachePtr();
  }
  if (record->msgType == "3") record->receivers.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(std::string_view(msgId));
  if (found != index_.end()) return std::make_shared<MsgDataCache>(*found->second);
  insertLocked(msgId, *record);
  return MsgDataCachePtr();
}

void DataCacheManager::MarkRevoked(const std::string& msgId) {
  std::lock_guard<std::mutex> lock(mutex_);
  revoked_[msgId] = now();
}

bool DataCacheManager::IsRevoked(const std::string& msgId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return revoked_.count(msgId) != 0;
}

MsgDataCachePtr DataCacheManager::GetMsgDataCache(const std::string& msgId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(std::string_view(msgId));
  return found == index_.end() ? MsgDataCachePtr() : std::make_shared<MsgDataCache>(*found->second);
}

void DataCacheManager::RemoveMsgDataCache(const std::string& msgId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(std::string_view(msgId));
  if (found == index_.end()) return;
  const auto it = found->second;
  index_.erase(found);
  records_.erase(it);
}

void DataCacheManager::Purge() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t cutoff = now() - kPurgeAgeSeconds;
  // Every record, not only the first ones: a clock set back leaves the
  // store order out of step with the times.
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->storedAt <= cutoff) {
      index_.erase(std::string_view(it->msgId));
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = revoked_.begin(); it != revoked_.end();)
    it = it->second <= cutoff ? revoked_.erase(it) : std::next(it);
}

std::size_t DataCacheManager::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

void DataCacheManager::setCapacity(std::size_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  capacity_ = capacity;
  while (records_.size() > capacity_) {
    index_.erase(std::string_view(records_.front().msgId));
    records_.pop_front();
  }
}

void DataCacheManager::setClockForTest(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
