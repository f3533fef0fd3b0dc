// The group messages accepted during about the last hour, kept in memory by
// tenant and message id (folded, as the tables compare ids): the fetch (420)
// and the revoke (640) of a fresh message look here before they turn to the
// message file or the tables. A message's record is pinned while the
// message is in the storing stage, so no budget drops it before its send is
// answered and a repeat of it always finds it. A record lives
// between one and two hours after its last store (the hourly sweep drops
// what was stored an hour ago or earlier), at most MsgCacheSize of them
// taking at most MsgCacheBytes, the oldest store going first beyond either.
//
// The cache holds each record's thirteen texts and its key in one block
// with their lengths, so a message costs little beyond its texts; callers
// hand records in and get copies out, never a reference into the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/RecentMsgCache.h"

namespace TorvikServer {
namespace VOGroupServer {

// One group message as the send handler caches it.
struct MsgDataCache {
  std::string groupId;
  std::string senderId;
  std::string tenantId;
  std::string senderName;
  std::string msgId;  // also the record's key
  std::string extData;
  std::string sendDate;  // microseconds since 1970, decimal
  std::string content;
  std::string contentType;
  std::string contentLength;
  int64_t storedAt = 0;  // seconds since 1970 of the last store; set by the cache
  std::string msgFlag;
  std::string msgType;
  std::string subject;
  // In the copy a claim hands out: whether it is pinned (its message still
  // in the stage).
  bool pinned = false;
};

using MsgDataCachePtr = std::shared_ptr<MsgDataCache>;

// A record as the cache holds it: its texts one after the other in one
// block, and where each ends.
class PackedMsgData {
 public:
  // The record's thirteen texts and its key.
  static constexpr std::size_t kTexts = 14;

  // The record's texts, with msgId as its message id, keyed by its tenant
  // and that id (FoldedStoreKey).
  PackedMsgData(const MsgDataCache& record, const std::string& msgId);
  PackedMsgData(PackedMsgData&&) noexcept = default;
  PackedMsgData& operator=(PackedMsgData&&) noexcept = default;
  // A copy in one block, for a reader that unpacks it after the lock.
  PackedMsgData clone() const;

  std::string_view text(std::size_t i) const;
  std::string_view msgId() const;
  std::string_view key() const;
  // The bytes of the block.
  std::size_t heapBytes() const { return ends_[kTexts - 1]; }
  // The texts into a record.
  void unpack(MsgDataCache& out) const;

 private:
  PackedMsgData() = default;
  std::unique_ptr<char[]> texts_;
  uint32_t ends_[kTexts];
};

struct PackedMsgDataKey {
  std::string_view operator()(const PackedMsgData& record) const { return record.key(); }
};

struct PackedMsgDataBytes {
  std::size_t operator()(const PackedMsgData& record) const { return record.heapBytes(); }
};

class DataCacheManager {
  using Records = WexCommon::RecentMsgCache<PackedMsgData, PackedMsgDataKey, PackedMsgDataBytes>;

 public:
  using Clock = Records::Clock;
  static constexpr int64_t kMaxAgeSeconds = Records::kSweepAgeSeconds;
  static constexpr std::size_t kDefaultCapacity = 100000;
  // About 2.5 KiB for each of the default count: room for every ordinary
  // message, while a few large ones push out only the oldest.
  static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;

  // The process-wide cache, made on first use: its first sweep runs then
  // and the next ones every hour on the main pool.
  static DataCacheManager& instance();
  // A cache of its own (tests, benchmarks); it sweeps only when asked.
  explicit DataCacheManager(std::size_t capacity = kDefaultCapacity, Clock clock = Clock(),
                            std::size_t byteBudget = kDefaultByteBudget);
  DataCacheManager(const DataCacheManager&) = delete;
  DataCacheManager& operator=(const DataCacheManager&) = delete;
  virtual ~DataCacheManager();

  // Stores a copy of the record under its tenant (tenantId) and the id
  // (the id is its message id), replacing an earlier one and restarting its
  // hour. An empty id or no record is logged (level 5) and stores nothing.
  void SetMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record);
  // Stores the record, pinned, unless its tenant's id is cached already:
  // null when it was stored (*pin then the token its job releases it
  // with), else a copy of the record cached before, which stays as it was.
  MsgDataCachePtr ClaimMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record, uint64_t* pin);
  // The job that claimed the record is done: kept, it stays as an ordinary
  // record; not kept, it goes. A record the job does not hold is left alone.
  void ReleaseMsgDataCache(const std::string& tenantId, const std::string& msgId, uint64_t pin, bool kept);
  // A copy of the tenant's stored record of the id, or null.
  MsgDataCachePtr GetMsgDataCache(const std::string& tenantId, const std::string& msgId) const;
  void RemoveMsgDataCache(const std::string& tenantId, const std::string& msgId);
  // Drops every record stored maxAge seconds or more before now.
  void ClearExpired(int64_t maxAge = kMaxAgeSeconds);

  std::size_t size() const;
  // The records pinned by messages still in the stage.
  std::size_t pinned() const;
  // The bytes the held records take, as the budget counts them.
  std::size_t bytes() const;
  void setCapacity(std::size_t capacity);
  void setByteBudget(std::size_t bytes);
  void setClockForTest(Clock clock);

 private:
  Records records_;
};

}  // namespace VOGroupServer
}  // namespace TorvikServer
