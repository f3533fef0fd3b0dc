#include "DataCacheManager.h"

#include <utility>

namespace TorvikServer {
namespace VOMessageServer {

DataCacheManager& DataCacheManager::instance() {
  static DataCacheManager cache;
  cache.records_.startSweeping();
  return cache;
}

DataCacheManager::DataCacheManager(std::size_t capacity, Clock clock) : records_(capacity, std::move(clock)) {}

DataCacheManager::~DataCacheManager() = default;

MsgDataCache DataCacheManager::copyFor(const std::string& msgId, const MsgDataCachePtr& record) const {
  if (record->msgType == "3") record->receivers.clear();
  MsgDataCache copy = *record;
  copy.msgId = msgId;
  return copy;
}

void DataCacheManager::SetMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record) {
  if (WexCommon::refusedMsgCacheStore(msgId, record.get())) return;
  records_.store(copyFor(msgId, record));
}

MsgDataCachePtr DataCacheManager::ClaimMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record) {
  if (WexCommon::refusedMsgCacheStore(msgId, record.get())) return MsgDataCachePtr();
  MsgDataCachePtr earlier;
  records_.storeIfAbsent(copyFor(msgId, record), [&earlier](const MsgDataCache& held, int64_t storedAt) {
    earlier = std::make_shared<MsgDataCache>(held);
    earlier->storedAt = storedAt;
  });
  return earlier;
}

MsgDataCachePtr DataCacheManager::GetMsgDataCache(const std::string& msgId) const {
  return records_.visit(msgId, [](const MsgDataCache* found, int64_t storedAt) {
    if (!found) return MsgDataCachePtr();
    auto copy = std::make_shared<MsgDataCache>(*found);
    copy->storedAt = storedAt;
    return copy;
  });
}

void DataCacheManager::RemoveMsgDataCache(const std::string& msgId) { records_.remove(msgId); }

void DataCacheManager::Purge() {
  records_.sweep(kPurgeAgeSeconds);
}

std::size_t DataCacheManager::size() const { return records_.size(); }

void DataCacheManager::setCapacity(std::size_t capacity) { records_.setCapacity(capacity); }

void DataCacheManager::setClockForTest(Clock clock) {
  records_.setClockForTest(std::move(clock));
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
