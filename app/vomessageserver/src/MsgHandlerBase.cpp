#include "MsgHandlerBase.h"

#include "DataCacheManager.h"
#include "common/ServerConfig.h"
#include "common/SessionMgr.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexCommon::CompareNoCase;

namespace {

// True when the entries of a receivers list name the user.
bool listNames(const std::string& receivers, const std::string& userId) {
  for (const std::string& entry : WexUtils::Utils::instance().splitString(receivers, "|"))
    if (!entry.empty() && CompareNoCase(entry.substr(0, entry.find(';')), userId) == 0) return true;
  return false;
}

}  // namespace

MsgHandlerBase::MsgHandlerBase(ErrorReplyForm form) : form_(form) {}

void MsgHandlerBase::sendErrorReply(int code) { sendErrorReplyIn(form_, code); }

bool MsgHandlerBase::enter(const WexNetIO::RequestBufferPtr& request, const char* nullLog,
                           const char* stateLog) {
  return acceptRequestLogged(request, nullLog, stateLog);
}

DataCacheManager& MsgHandlerBase::dataCache() const { return DataCacheManager::instance(); }

MessageDB& MsgHandlerBase::messageDB() const {
  static MessageDB db;
  return db;
}

bool MsgHandlerBase::readSendDate(const std::string& text, int64_t& micros) {
  if (text.empty()) {
    micros = WexUtils::Utils::instance().DateTimeMsecs();
    return true;
  }
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (i == text.size() || text.size() - i > 18) return false;  // 18 digits never overflow
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  micros = std::stoll(text);
  return true;
}

bool MsgHandlerBase::isClientMessageId(const std::string& msgId) {
  return WexCommon::IsPlainName(msgId) && msgId.size() <= kMaxMessageIdBytes;
}

bool MsgHandlerBase::isRequestersFolder(const std::string& folder) const {
  const std::size_t slash = folder.find('/');
  return WexCommon::IsMessageFolder(folder) &&
         CompareNoCase(folder.substr(0, slash), getProperty("_ssid_")) == 0;
}

std::string MsgHandlerBase::entryUserId(const std::string& entry) { return entry.substr(0, entry.find(';')); }

std::optional<bool> MsgHandlerBase::requesterIsParty(const MsgDataCache* cached, const WexCommon::MsgHeaders* file,
                                                     const std::string& month, const std::string& msgId) {
  const std::string tenant = getProperty("_ssid_");
  const std::string user = getProperty("_userid_");
  if (tenant.empty() || user.empty()) return false;
  if (cached) {
    if (CompareNoCase(cached->tenantId, tenant) != 0) return false;
    if (CompareNoCase(cached->senderId, user) == 0) return true;
    if (!cached->receivers.empty()) return listNames(cached->receivers, user);
  } else if (file) {
    const std::string sender = getPropertyOf(*file, "senderid");
    const std::string senderTenant = getPropertyOf(*file, "senderssid");
    if (!senderTenant.empty() && CompareNoCase(senderTenant, tenant) != 0) return false;
    if (CompareNoCase(sender, user) == 0) return true;
    const std::string receivers = getPropertyOf(*file, "receive-users");
    if (!receivers.empty()) return listNames(receivers, user);
  }
  // A message whose record keeps no receivers (type "3").
  return messageDB().IsMsgSendOrRecv(tenant, month, msgId, user);
}

void MsgHandlerBase::RecordHold::release(bool kept) {
  if (!held) return;
  held = false;
  DataCacheManager::instance().ReleaseMsgDataCache(tenant, msgId, pin, kept);
}

MsgHandlerBase::IdClaim MsgHandlerBase::claimMessageId(const std::string& msgId, const MsgDataCachePtr& record,
                                                       RecordHold& hold, FirstSend& first) {
  // An id still cached is the cache's to judge (below); one that is not is
  // looked for among the month's rows by the storing stage (monthClaim)
  // before anything is written. (A message's rows are committed with its
  // files, so the rows tell of every message answered; a file without rows
  // is of a send nobody was answered for.)
  hold.tenant = record->tenantId;
  hold.msgId = msgId;
  const MsgDataCachePtr earlier = dataCache().ClaimMsgDataCache(msgId, record, &hold.pin);
  if (!earlier) {
    hold.held = true;
    return IdClaim::Fresh;
  }
  first.msgId = earlier->msgId;
  first.sendDate = earlier->sendDate;
  first.sameSender = CompareNoCase(earlier->tenantId, record->tenantId) == 0 &&
                     CompareNoCase(earlier->senderId, record->senderId) == 0;
  // Pinned: its send is still in the storing stage, whatever the cache's
  // budget let go meanwhile.
  if (earlier->pinned) return IdClaim::InFlight;
  return first.sameSender ? IdClaim::Repeat : IdClaim::Taken;
}

WexCommon::StoreStage::Claim MsgHandlerBase::monthClaim(const std::string& msgId, const std::string& senderId,
                                                        const std::string& sendDate, const RecordHoldPtr& hold,
                                                        std::function<void(const FirstSend&)> repeat,
                                                        std::function<void()> taken) {
  WexCommon::StoreStage::Claim c;
  MsgTables tables;
  if (!MessageDB::TablesOfMonth(MessageDB::MonthOf(WexCommon::ParseLeadingInt(sendDate)), tables)) return c;
  c.table = tables.message;
  c.keyColumn = "GID";
  c.columns = "SEND_ID, SEND_DATE";
  c.key = msgId;
  c.decide = [senderId, hold, repeat, taken](const DBIO::Row& found, bool) {
    // No row (or no table, or no answer: a database that does not answer
    // takes no rows either): the id is this message's.
    if (found.size() < 3) return true;
    // The record cached for this send goes: the id is the earlier one's.
    hold->release(false);
    // The sender's own, answered before when its rows are there; today's
    // file of a send whose rows never came (the server stopped before their
    // commit) has no row, so such a send is stored now.
    if (CompareNoCase(found[1], senderId) == 0) repeat(FirstSend{found[0], found[2], true});
    else taken();
    return false;
  };
  return c;
}

void MsgHandlerBase::startNewMsgNotice(const std::string& msgId, const std::string& senderId,
                                       const std::string& ssid, const std::string& senderName,
                                       const std::string& sendDate, const std::string& dataPath) {
  resetResponse();
  setCommand(800);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(request_buffer_->flag_);
  for (const std::string* p : {&msgId, &senderId, &ssid, &senderName, &sendDate}) addParam(*p);
  for (const char* copied : {"Subject", "MsgFlag", "MsgType", "SourceMsgID", "MsgExtType"})
    setProperty(copied, getProperty(copied));
  setProperty("FolderName", "");
  setProperty("DataPath", dataPath);
  setProperty("Ack", msgId);
}

std::string MsgHandlerBase::senderOrder() const {
  return WexCommon::StoreStage::SenderOrder(getProperty("_ssid_"), getProperty("_userid_"), getProperty("_platform_"));
}

WexCommon::StoreStage::KeptRow MsgHandlerBase::keptRow(const std::string& sendDate) {
  MsgTables tables;
  MessageDB::TablesOfMonth(MessageDB::MonthOf(WexCommon::ParseLeadingInt(sendDate)), tables);
  return {tables.message, "GID"};
}

WexCommon::StoreStage& MsgHandlerBase::storeStage() {
  static WexCommon::StoreStage stage(WexCommon::StoreStage::Settings::Read());
  return stage;
}

WexNetIO::ResponseBufferPtr MsgHandlerBase::HeldNotice::build() const {
  auto built = std::make_shared<WexNetIO::ResponseBuffer>(*frame);
  for (const auto& header : own) built->headers_[header.first] = header.second;
  built->headers_.erase("_resource_type_");
  return built;
}

std::shared_ptr<const WexNetIO::ResponseBuffer> MsgHandlerBase::noticeFrame() const {
  auto frame = std::make_shared<WexNetIO::ResponseBuffer>(*response_buffer_);
  frame->connection_.reset();
  return frame;
}

MsgHandlerBase::HeldNoticePtr MsgHandlerBase::holdNotice(const std::shared_ptr<const WexNetIO::ResponseBuffer>& frame,
                                                         std::vector<std::pair<std::string, std::string>> own,
                                                         const std::string& tenant, const std::string& from,
                                                         const std::string& user, int32_t mask) {
  auto held = std::make_shared<HeldNotice>();
  held->frame = frame;
  held->own = std::move(own);
  held->tenant = tenant;
  held->from = from;
  held->user = user;
  held->mask = mask;
  return held;
}

namespace {

// A file of this server's send found under the id is the sender's own
// earlier attempt (its rows never came: the month's table was asked first):
// the same sender's, and no group's.
WexCommon::SameMsgFile ownMsgFile(const std::string& sender) {
  return [sender](const WexCommon::MsgHeaders& headers) {
    return WexCommon::HandlerCommon::getPropertyOf(headers, "groupid").empty() &&
           CompareNoCase(WexCommon::HandlerCommon::getPropertyOf(headers, "senderid"), sender) == 0;
  };
}

// The same for a notice: a new-message notice of the same sender.
WexCommon::SameNotice ownNotice(const std::string& sender) {
  return [sender](const WexCommon::StoredNotice& notice) {
    return notice.command == 800 && notice.params.size() > 1 && CompareNoCase(notice.params[1], sender) == 0;
  };
}

}  // namespace

WexCommon::StoreStage::FileTask MsgHandlerBase::messageFile(const WexCommon::MessageStore& store,
                                                            const MsgClaimsPtr& claims, const std::string& tenant,
                                                            const std::string& folder, const std::string& msgId,
                                                            const std::string& sender,
                                                            std::function<WexCommon::MsgHeaders()> headers,
                                                            std::function<std::string()> body, const char* who) {
  WexCommon::StoreStage::FileTask task;
  task.lane = WexCommon::FoldedStoreKey(tenant, msgId);
  task.write = [store, claims, folder, msgId, sender, headers, body, who](bool withdrawn) {
    if (withdrawn) return true;
    const WexCommon::FileClaim claim =
        store.ClaimMsgFile(folder, msgId, headers(), body(), ownMsgFile(sender), &claims->msgFile);
    if (WexCommon::OwnsFile(claim)) return true;
    if (claim == WexCommon::FileClaim::Taken) claims->taken = true;
    else WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "%1%: SaveMsgToFile file_stream.open error", who);
    return false;
  };
  return task;
}

namespace {

constexpr char kOwnerSeparator = '\x1f';
const char* const kMessageOwner = "message";

}  // namespace

std::string MsgHandlerBase::ownerOfMessage(const std::string& msgId, const std::string& sender,
                                           const std::string& sendDate) {
  return std::string(kMessageOwner) + kOwnerSeparator + msgId + kOwnerSeparator + sender + kOwnerSeparator + sendDate;
}

std::function<bool(bool, bool, const std::string&)> MsgHandlerBase::followEarlier(
    const std::string& sender, const RecordHoldPtr& hold, const MsgDataCachePtr& record,
    std::function<void(const FirstSend&)> repeat, std::function<void()> taken) {
  return [sender, hold, record, repeat, taken](bool earlierKept, bool, const std::string& owner) {
    const std::vector<std::string> who = WexUtils::Utils::instance().splitString(owner, std::string(1, kOwnerSeparator));
    const bool message = who.size() == 4 && who[0] == kMessageOwner;
    if (earlierKept && message) {
      // The id is the earlier message's: this send stores nothing.
      hold->release(false);
      if (CompareNoCase(who[2], sender) == 0) repeat(FirstSend{who[1], who[3], true});
      else taken();
      return false;
    }
    // A message of its own: the earlier was not kept (its record went with
    // it), or was a command's notice, whose files tell whether the name is
    // free.
    if (!hold->held && !DataCacheManager::instance().ClaimMsgDataCache(hold->msgId, record, &hold->pin))
      hold->held = true;
    return true;
  };
}

WexCommon::StoreStage::FileTask MsgHandlerBase::noticeFiles(const WexCommon::MessageStore& store,
                                                            const MsgClaimsPtr& claims, const HeldNoticePtr& notice,
                                                            const std::string& msgId, bool keepFrame) {
  WexCommon::StoreStage::FileTask task;
  task.lane = WexCommon::FoldedStoreKey(notice->tenant, notice->user);
  task.write = [store, claims, notice, msgId, keepFrame](bool withdrawn) {
    if (withdrawn) return true;
    // Made here, beside the other files, so the release only sends it.
    const WexNetIO::ResponseBufferPtr made = notice->build();
    if (keepFrame) notice->made = made;
    std::vector<std::string> platforms;
    if (notice->mask & WexCommon::kPcBit) platforms.push_back("pc");
    if (notice->mask & WexCommon::kMobBit) platforms.push_back("mob");
    if (platforms.empty()) return true;
    const std::vector<WexCommon::FileClaim> filed = store.ClaimNotifyMsgs(
        800, notice->tenant, notice->from, notice->user, platforms, msgId, *made, ownNotice(notice->from),
        &notice->owned);
    bool all = true;
    for (const WexCommon::FileClaim claim : filed) {
      all = all && WexCommon::OwnsFile(claim);
      if (claim == WexCommon::FileClaim::Taken) claims->taken = true;
    }
    return all;
  };
  return task;
}

void MsgHandlerBase::setMessageRows(WexCommon::StoreStage::Message& m,
                                    std::function<MsgDBRecord(bool revoked)> record) const {
  m.rows = [record](bool withdrawn) {
    std::vector<WexCommon::StoreStage::Row> rows;
    MessageDB::MsgRows(record(withdrawn), rows);
    return rows;
  };
  MessageDB* db = &messageDB();
  m.makeTables = [record, db] {
    const MsgDBRecord r = record(false);
    return db->CreateAllTable(r.tenantId, r.tables);
  };
}

void MsgHandlerBase::undoFiles(const WexCommon::MessageStore& store, const MsgClaims& claims,
                               const std::vector<HeldNoticePtr>& notices) {
  for (const HeldNoticePtr& n : notices)
    for (const WexCommon::NoticeFile& f : n->owned) store.RemoveMadeFile(f);
  store.RemoveMadeFile(claims.msgFile);
}

void MsgHandlerBase::sendNotice(const HeldNotice& notice) {
  const WexNetIO::ResponseBufferPtr frame = notice.made ? notice.made : notice.build();
  frame->headers_["_resource_type_"] = std::to_string(notice.mask);
  if (const WexNetIO::TcpConnectionPtr link = WexCommon::SessionMgr::instance().GetConnectionFor(
          "2", WexCommon::ToUpperCopy(notice.user + "@" + notice.tenant)))
    link->sendBundleMessage(frame);
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
