/*
 * Holds message records in memory for lookup by tenant and message id. Records go in as copies and
 * come out as fresh copies, so changing a returned record does not alter the held one. Storing,
 * lookup, release and removal build the key with the same FoldedStoreKey call, which is what lets
 * them meet on one record. A claim stores where no record is held, and its pin is later handed
 * back through ReleaseMsgDataCache.
 */
#include "DataCacheManager.h"

#include <utility>

#include "common/StorePaths.h"

namespace TorvikServer {
namespace VOMessageServer {

DataCacheManager& DataCacheManager::instance() {
  static DataCacheManager cache;
  // Runs on each call of instance(), so startSweeping has to bear repetition. The constructor does
  // not call it, so a cache built directly does not start sweeping by being created.
  cache.records_.startSweeping();
  return cache;
}

// Counts the heap memory of the texts, not the record itself. A string field added to MsgDataCache
// has to be listed here, or its text is missing from the sum.
std::size_t MsgDataCacheBytes::operator()(const MsgDataCache& r) const {
  std::size_t bytes = 0;
  for (const std::string* text :
       {&r.senderTenantUpper, &r.receivers, &r.firstParam, &r.senderId, &r.tenantId, &r.senderName, &r.subject,
        &r.msgId, &r.msgType, &r.msgExtType, &r.sendDate, &r.content, &r.contentType, &r.attachments, &r.extData,
        &r.key})
    bytes += WexCommon::heapBytesOf(*text);
  return bytes;
}

DataCacheManager::DataCacheManager(std::size_t capacity, Clock clock, std::size_t byteBudget)
    : records_(capacity, clock, byteBudget) {}

DataCacheManager::~DataCacheManager() = default;

MsgDataCache DataCacheManager::copyFor(const std::string& msgId, const MsgDataCachePtr& record) const {
  // For type "3" the receivers are emptied in the caller's own record before it is copied, so the
  // caller sees them gone as well.
  if (record->msgType == "3") record->receivers.clear();
  MsgDataCache copy = *record;
  copy.msgId = msgId;
  // The key takes the tenant from the record but the id from the argument, which also replaces the
  // record's own msgId in the copy.
  copy.key = WexCommon::FoldedStoreKey(record->tenantId, msgId);
  copy.pinned = false;
  return copy;
}

namespace {

MsgDataCachePtr copyOut(const MsgDataCache& held, int64_t storedAt, bool pinned) {
  auto copy = std::make_shared<MsgDataCache>(held);
  copy->storedAt = storedAt;
  copy->pinned = pinned;
  return copy;
}

}  // namespace

void DataCacheManager::SetMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record) {
  // Has to come before copyFor, which dereferences the record. A refused record is therefore also
  // left unchanged.
  if (WexCommon::refusedMsgCacheStore(msgId, record.get())) return;
  records_.store(copyFor(msgId, record));
}

// Null means that the record was stored or that it was refused; otherwise the result is a copy of
// the record already held under the key.
MsgDataCachePtr DataCacheManager::ClaimMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record,
                                                    uint64_t* pin) {
  if (WexCommon::refusedMsgCacheStore(msgId, record.get())) return MsgDataCachePtr();
  MsgDataCachePtr earlier;
  records_.storeIfAbsent(
      copyFor(msgId, record),
      [&earlier](const MsgDataCache& held, int64_t storedAt, bool pinned) { earlier = copyOut(held, storedAt, pinned); },
      pin);
  return earlier;
}

// The tenant must be the one in the claimed record, since the claim built its key from that.
void DataCacheManager::ReleaseMsgDataCache(const std::string& tenantId, const std::string& msgId, uint64_t pin,
                                           bool kept) {
  records_.release(WexCommon::FoldedStoreKey(tenantId, msgId), pin, kept);
}

MsgDataCachePtr DataCacheManager::GetMsgDataCache(const std::string& tenantId, const std::string& msgId) const {
  return records_.visit(WexCommon::FoldedStoreKey(tenantId, msgId), [](const MsgDataCache* found, int64_t storedAt) {
    // The copy is made inside the visit, while the held record is at hand, and is marked unpinned
    // whatever the state of the held one.
    return found ? copyOut(*found, storedAt, false) : MsgDataCachePtr();
  });
}

void DataCacheManager::RemoveMsgDataCache(const std::string& tenantId, const std::string& msgId) {
  records_.remove(WexCommon::FoldedStoreKey(tenantId, msgId));
}

void DataCacheManager::Purge() {
  // Sweeps on demand, with the fixed age limit.
  records_.sweep(kPurgeAgeSeconds);
}

std::size_t DataCacheManager::size() const { return records_.size(); }

std::size_t DataCacheManager::pinned() const { return records_.pinnedCount(); }

std::size_t DataCacheManager::bytes() const { return records_.bytes(); }

void DataCacheManager::setCapacity(std::size_t capacity) { records_.setCapacity(capacity); }

void DataCacheManager::setByteBudget(std::size_t bytes) { records_.setByteBudget(bytes); }

void DataCacheManager::setClockForTest(Clock clock) {
  records_.setClockForTest(std::move(clock));
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
