#include "DataCacheManager.h"

#include <utility>

namespace TorvikServer {
namespace VOMessageServer {

DataCacheManager& DataCacheManager::instance() {
  static DataCacheManager cache;
  cache.records_.startSweeping();
  return cache;
}

std::size_t MsgDataCacheBytes::operator()(const MsgDataCache& r) const {
  std::size_t bytes = 0;
  for (const std::string* text :
       {&r.senderTenantUpper, &r.receivers, &r.firstParam, &r.senderId, &r.tenantId, &r.senderName, &r.subject,
        &r.msgId, &r.msgType, &r.msgExtType, &r.sendDate, &r.content, &r.contentType, &r.attachments, &r.extData})
    bytes += WexCommon::heapBytesOf(*text);
  return bytes;
}

DataCacheManager::DataCacheManager(std::size_t capacity, Clock clock, std::size_t byteBudget)
    : records_(capacity, clock, byteBudget) {}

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

std::size_t DataCacheManager::bytes() const { return records_.bytes(); }

void DataCacheManager::setCapacity(std::size_t capacity) { records_.setCapacity(capacity); }

void DataCacheManager::setByteBudget(std::size_t bytes) { records_.setByteBudget(bytes); }

void DataCacheManager::setClockForTest(Clock clock) {
  records_.setClockForTest(std::move(clock));
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
