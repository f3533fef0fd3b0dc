/*
 * Keeps recent group messages as packed blocks and hands them out as ordinary records. A record
 * coming in is flattened into one allocation with its key at the end; one going out is cloned as a
 * block inside the cache's callback and turned back into strings afterwards, which keeps the work
 * under the lock short. Claim, release, get and remove all reach a record through the same folded
 * key of tenant and message id. A claim yields a pin token, and the release has to bring it back.
 */
#include "DataCacheManager.h"

#include <cstring>
#include <optional>
#include <utility>

#include "common/StorePaths.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

// The texts in the order they are packed; the key is packed after them.
constexpr std::size_t kFields = PackedMsgData::kTexts - 1;
// With 14 texts the fields take indexes 0 to 12 and the key index 13.
constexpr std::size_t kKeyText = kFields;
// Packing and unpacking both follow this order. A further field needs kTexts raised by one, and
// moving the message id needs kMsgIdText changed with it.
constexpr std::string MsgDataCache::*kTextFields[kFields] = {
    &MsgDataCache::groupId,     &MsgDataCache::senderId,      &MsgDataCache::tenantId,
    &MsgDataCache::senderName,  &MsgDataCache::msgId,         &MsgDataCache::extData,
    &MsgDataCache::sendDate,    &MsgDataCache::content,       &MsgDataCache::contentType,
    &MsgDataCache::contentLength, &MsgDataCache::msgFlag,     &MsgDataCache::msgType,
    &MsgDataCache::subject};
constexpr std::size_t kMsgIdText = 4;

}  // namespace

PackedMsgData::PackedMsgData(const MsgDataCache& record, const std::string& msgId) {
  // The tenant comes from the record but the id from the argument, which also replaces the
  // record's own msgId in the block.
  const std::string key = WexCommon::FoldedStoreKey(record.tenantId, msgId);
  auto textOf = [&](std::size_t i) -> const std::string& {
    // All branches name existing strings, so a reference is returned and no text is copied before
    // the block is filled.
    return i == kKeyText ? key : i == kMsgIdText ? msgId : record.*kTextFields[i];
  };
  std::size_t total = 0;
  for (std::size_t i = 0; i < kTexts; ++i) {
    total += textOf(i).size();
    // Each end is a running total: texts of 3, 0 and 5 bytes give 3, 3 and 8, so an empty text
    // begins where it ends. The ends have 32 bits, so the texts of one record must stay below 4
    // GiB together.
    ends_[i] = static_cast<uint32_t>(total);
  }
  if (total == 0) return;
  texts_.reset(new char[total]);
  std::size_t at = 0;
  for (std::size_t i = 0; i < kTexts; ++i) {
    const std::string& text = textOf(i);
    if (!text.empty()) std::memcpy(texts_.get() + at, text.data(), text.size());
    at += text.size();
  }
}

// The index must be below kTexts; it is not checked. The view points into the block and is valid
// only as long as that block is.
std::string_view PackedMsgData::text(std::size_t i) const {
  const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(texts_.get() + begin, ends_[i] - begin);
}

PackedMsgData PackedMsgData::clone() const {
  // The private default constructor leaves the ends unset, so they are copied before anything
  // reads them.
  PackedMsgData copy;
  std::memcpy(copy.ends_, ends_, sizeof ends_);
  const uint32_t total = ends_[kTexts - 1];
  if (total > 0) {
    copy.texts_.reset(new char[total]);
    std::memcpy(copy.texts_.get(), texts_.get(), total);
  }
  return copy;
}

std::string_view PackedMsgData::msgId() const { return text(kMsgIdText); }

std::string_view PackedMsgData::key() const { return text(kKeyText); }

// Only the texts are in the block; the time stored and the pinned mark must be set by the caller,
// as unpacked does.
void PackedMsgData::unpack(MsgDataCache& out) const {
  for (std::size_t i = 0; i < kFields; ++i) {
    const std::string_view t = text(i);
    (out.*kTextFields[i]).assign(t.data(), t.size());
  }
}

DataCacheManager& DataCacheManager::instance() {
  static DataCacheManager cache;
  // This runs on every access, not just the first, so startSweeping has to bear being repeated. A
  // cache built through the constructor does not start sweeping.
  cache.records_.startSweeping();
  return cache;
}

DataCacheManager::DataCacheManager(std::size_t capacity, Clock clock, std::size_t byteBudget)
    : records_(capacity, std::move(clock), byteBudget) {}

DataCacheManager::~DataCacheManager() = default;

void DataCacheManager::SetMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record) {
  // The check comes first because the next line dereferences the record.
  if (WexCommon::refusedMsgCacheStore(msgId, record.get())) return;
  records_.store(PackedMsgData(*record, msgId));
}

namespace {

MsgDataCachePtr unpacked(const PackedMsgData& packed, int64_t storedAt, bool pinned) {
  auto copy = std::make_shared<MsgDataCache>();
  packed.unpack(*copy);
  copy->storedAt = storedAt;
  copy->pinned = pinned;
  return copy;
}

}  // namespace

MsgDataCachePtr DataCacheManager::ClaimMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record,
                                                    uint64_t* pin) {
  // A refused record gives null as a stored one does, and *pin is not written on this path.
  if (WexCommon::refusedMsgCacheStore(msgId, record.get())) return MsgDataCachePtr();
  // Stays empty unless the callback finds an earlier record; the time and the pinned mark are
  // filled in with it.
  std::optional<PackedMsgData> held;
  int64_t storedAt = 0;
  bool pinned = false;
  // The record held is copied as one block under the cache's lock; its
  // texts are made after it.
  if (records_.storeIfAbsent(
          PackedMsgData(*record, msgId),
          [&](const PackedMsgData& found, int64_t at, bool isPinned) {
            held.emplace(found.clone());
            storedAt = at;
            pinned = isPinned;
          },
          pin))
    return MsgDataCachePtr();
  return held ? unpacked(*held, storedAt, pinned) : MsgDataCachePtr();
}

void DataCacheManager::ReleaseMsgDataCache(const std::string& tenantId, const std::string& msgId, uint64_t pin,
                                           bool kept) {
  records_.release(WexCommon::FoldedStoreKey(tenantId, msgId), pin, kept);
}

MsgDataCachePtr DataCacheManager::GetMsgDataCache(const std::string& tenantId, const std::string& msgId) const {
  int64_t storedAt = 0;
  // One block copied under the cache's lock; the texts are made after it.
  std::optional<PackedMsgData> found =
      records_.visit(WexCommon::FoldedStoreKey(tenantId, msgId), [&](const PackedMsgData* record, int64_t at) {
        // The callback also runs when nothing is held, with a null record, and the empty optional
        // then becomes a null result.
        storedAt = at;
        return record ? std::optional<PackedMsgData>(record->clone()) : std::nullopt;
      });
  // The copy says not pinned whatever the cache holds; only a claim reports the real state.
  return found ? unpacked(*found, storedAt, false) : MsgDataCachePtr();
}

void DataCacheManager::RemoveMsgDataCache(const std::string& tenantId, const std::string& msgId) {
  records_.remove(WexCommon::FoldedStoreKey(tenantId, msgId));
}

void DataCacheManager::ClearExpired(int64_t maxAge) { records_.sweep(maxAge); }

std::size_t DataCacheManager::size() const { return records_.size(); }

std::size_t DataCacheManager::pinned() const { return records_.pinnedCount(); }

std::size_t DataCacheManager::bytes() const { return records_.bytes(); }

void DataCacheManager::setCapacity(std::size_t capacity) { records_.setCapacity(capacity); }

void DataCacheManager::setByteBudget(std::size_t bytes) { records_.setByteBudget(bytes); }

void DataCacheManager::setClockForTest(Clock clock) { records_.setClockForTest(std::move(clock)); }

}  // namespace VOGroupServer
}  // namespace TorvikServer
