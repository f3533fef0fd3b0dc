// The messages stored during about the last hour, kept in memory by tenant
// and message id (folded: "ab" and "AB" of one tenant are one message, as
// in the tables) so that reading (602) and revoking (640) a fresh message
// need neither its file nor its rows. A message's record is pinned while
// the message is in the storing stage: no budget drops it before its send
// is answered, so a repeat of it always finds it. A record lives between one and two hours after its
// last store: an hourly purge drops those stored an hour ago or earlier. The
// cache holds at most a set number of records (MsgCacheSize) taking at most
// a set number of bytes (MsgCacheBytes); beyond either the oldest store goes
// first. Readers that find nothing turn to the message file and the monthly
// tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/RecentMsgCache.h"

namespace TorvikServer {
namespace VOMessageServer {

// One cached message (texts unless said otherwise); a sending handler fills
// what it knows.
struct MsgDataCache {
  std::string senderTenantUpper;  // empty for mass messages
  // One-to-one: the receiver's entry (id ";" name); mass: the receivers
  // list (entries joined by "|"). Never kept for message type "3".
  std::string receivers;
  std::string firstParam;  // the request's first parameter (mass messages)
  std::string senderId;
  std::string tenantId;
  std::string senderName;
  std::string subject;
  std::string msgId;
  std::string msgType;
  int32_t msgFlag = 0;
  std::string msgExtType;
  std::string sendDate;  // microseconds, decimal
  std::string content;
  std::string contentType;
  int64_t storedAt = 0;     // seconds since 1970; set by the cache when stored
  std::string attachments;  // mass messages only
  std::string extData;
  // Set by the cache: the key it is held under (tenant and id folded), and
  // in the copy a claim hands out whether it is pinned (its message still
  // in the stage).
  std::string key;
  bool pinned = false;
};

using MsgDataCachePtr = std::shared_ptr<MsgDataCache>;

// A cached record is found by its tenant and message id, folded.
struct MsgDataCacheKey {
  std::string_view operator()(const MsgDataCache& record) const { return record.key; }
};

struct MsgDataCacheBytes {
  std::size_t operator()(const MsgDataCache& record) const;
};

class DataCacheManager {
  using Records = WexCommon::RecentMsgCache<MsgDataCache, MsgDataCacheKey, MsgDataCacheBytes>;

 public:
  // Seconds since 1970.
  using Clock = Records::Clock;
  static constexpr int64_t kPurgeAgeSeconds = Records::kSweepAgeSeconds;
  static constexpr std::size_t kDefaultCapacity = 100000;
  // About 2.5 KiB for each of the default count: room for every ordinary
  // message, while a few large ones push out only the oldest.
  static constexpr std::size_t kDefaultByteBudget = std::size_t{256} << 20;

  // The process-wide cache; made on first use, its hourly purge armed on
  // the main pool.
  static DataCacheManager& instance();
  // A cache of its own (tests); purges only when asked.
  explicit DataCacheManager(std::size_t capacity = kDefaultCapacity, Clock clock = Clock(),
                            std::size_t byteBudget = kDefaultByteBudget);
  virtual ~DataCacheManager();
  DataCacheManager(const DataCacheManager&) = delete;
  DataCacheManager& operator=(const DataCacheManager&) = delete;

  // Stores a copy under the record's tenant (tenantId) and the id,
  // replacing an earlier one and renewing its time. An empty id or a null
  // record is logged and stores nothing. A record of message type "3" loses
  // its receivers, in the caller's record as well.
  void SetMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record);
  // Stores the record, pinned, under its tenant and the id unless the id is
  // cached already: null when it was stored (*pin then the token its job
  // releases it with), else a copy of the record cached before, which stays
  // as it was. One of two sends of one id wins.
  MsgDataCachePtr ClaimMsgDataCache(const std::string& msgId, const MsgDataCachePtr& record, uint64_t* pin);
  // The job that claimed the record is done: kept, it stays as an ordinary
  // record; not kept, it goes. A record the job does not hold (removed by a
  // revoke since) is left alone.
  void ReleaseMsgDataCache(const std::string& tenantId, const std::string& msgId, uint64_t pin, bool kept);
  // A copy of the tenant's cached record of the id, or null.
  MsgDataCachePtr GetMsgDataCache(const std::string& tenantId, const std::string& msgId) const;
  void RemoveMsgDataCache(const std::string& tenantId, const std::string& msgId);

  // Drops every record stored kPurgeAgeSeconds or more before now.
  void Purge();
  std::size_t size() const;
  // The records pinned by messages still in the stage.
  std::size_t pinned() const;
  // The bytes the held records take, as the budget counts them.
  std::size_t bytes() const;
  void setCapacity(std::size_t capacity);
  void setByteBudget(std::size_t bytes);
  void setClockForTest(Clock clock);

 private:
  MsgDataCache copyFor(const std::string& msgId, const MsgDataCachePtr& record) const;

  Records records_;
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
