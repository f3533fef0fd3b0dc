#include "DataCacheManager.h"

#include <cstring>
#include <optional>
#include <utility>


namespace TorvikServer {
namespace VOGroupServer {

namespace {

// The texts in the order they are packed.
constexpr std::string MsgDataCache::*kTextFields[PackedMsgData::kTexts] = {
    &MsgDataCache::groupId,     &MsgDataCache::senderId,      &MsgDataCache::tenantId,
    &MsgDataCache::senderName,  &MsgDataCache::msgId,         &MsgDataCache::extData,
    &MsgDataCache::sendDate,    &MsgDataCache::content,       &MsgDataCache::contentType,
    &MsgDataCache::contentLength, &MsgDataCache::msgFlag,     &MsgDataCache::msgType,
    &MsgDataCache::subject};
constexpr std::size_t kMsgIdText = 4;

}  // namespace

PackedMsgData::PackedMsgData(const MsgDataCache& record, const std::string& msgId) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kTexts; ++i) {
    total += i == kMsgIdText ? msgId.size() : (record.*kTextFields[i]).size();
    ends_[i] = static_cast<uint32_t>(total);
  }
  if (total == 0) return;
  texts_.reset(new char[total]);
  std::size_t at = 0;
  for (std::size_t i = 0; i < kTexts; ++i) {
    const std::string& text = i == kMsgIdText ? msgId : record.*kTextFields[i];
    if (!text.empty()) std::memcpy(texts_.get() + at, text.data(), text.size());
    at += text.size();
  }
}

std::string_view PackedMsgData::text(std::size_t i) const {
  const uint32_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(texts_.get() + begin, ends_[i] - begin);
}

PackedMsgData PackedMsgData::clone() const {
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

void PackedMsgData::unpack(MsgDataCache& out) const {
  for (std::size_t i = 0; i < kTexts; ++i) {
    const std::string_view t = text(i);
    (out.*kTextFields[i]).assign(t.data(), t.size());
  }
}

DataCacheManager& DataCacheManager::instance() {
  static DataCacheManager cache;
  cache.records_.startSweeping();
  return cache;
}

DataCacheManager::DataCacheManager(std::size_t capacity, Clock clock, std::size_t byteBudget)
    : records_(capacity, std::move(clock), byteBudget) {}

DataCacheManager::~DataCacheManager() = default;

void DataCacheManager::SetMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record) {
  if (WexCommon::refusedMsgCacheStore(msgId, record.get())) return;
  records_.store(PackedMsgData(*record, msgId));
}

MsgDataCachePtr DataCacheManager::GetMsgDataCache(const std::string& msgId) const {
  int64_t storedAt = 0;
  // One block copied under the cache's lock; the texts are made after it.
  std::optional<PackedMsgData> found = records_.visit(msgId, [&](const PackedMsgData* record, int64_t at) {
    storedAt = at;
    return record ? std::optional<PackedMsgData>(record->clone()) : std::nullopt;
  });
  if (!found) return MsgDataCachePtr();
  auto copy = std::make_shared<MsgDataCache>();
  found->unpack(*copy);
  copy->storedAt = storedAt;
  return copy;
}

void DataCacheManager::RemoveMsgDataCache(const std::string& msgId) { records_.remove(msgId); }

void DataCacheManager::ClearExpired(int64_t maxAge) { records_.sweep(maxAge); }

std::size_t DataCacheManager::size() const { return records_.size(); }

std::size_t DataCacheManager::bytes() const { return records_.bytes(); }

void DataCacheManager::setCapacity(std::size_t capacity) { records_.setCapacity(capacity); }

void DataCacheManager::setByteBudget(std::size_t bytes) { records_.setByteBudget(bytes); }

void DataCacheManager::setClockForTest(Clock clock) { records_.setClockForTest(std::move(clock)); }

}  // namespace VOGroupServer
}  // namespace TorvikServer
