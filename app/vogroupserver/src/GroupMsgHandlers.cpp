// Group messages: the send (419), filed, stored and then answered and
// announced through the server's storing stage; the fetch (420), the read
// mark (448), the acknowledgement (449) and the revoke (640).
//
// A revoke of a message still in the stage withdraws it and waits until it
// settled: the files not yet begun are not written, the rows go in marked
// revoked, no notice goes out, and the revoke then deletes what was
// written. Once the revoke has answered 0, nothing of the send survives it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "DataCacheManager.h"
#include "common/ClaimRelease.h"
#include "GroupHandlers.h"
#include "common/SessionMgr.h"
#include "common/StoreStage.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

using WexCommon::CompareNoCase;
using WexCommon::SqlQuoted;

constexpr int64_t kRevokeWindowMicros = 120LL * 1000 * 1000;
// Groups up to this size keep each member's live notice from its file task
// to the release.
constexpr std::size_t kFramesKeptUpTo = 1000;
WexCommon::StoreStage& groupStage() {
  static WexCommon::StoreStage stage(WexCommon::StoreStage::Settings::Read());
  return stage;
}

}  // namespace

void OpenGroupStage() { groupStage(); }

namespace {

// A data path from a request counts only as a message folder of the
// requester's own tenant.
bool isOwnMessageFolder(const std::string& folder, const std::string& tenant) {
  return WexCommon::IsMessageFolder(folder) &&
         CompareNoCase(folder.substr(0, folder.find('/')), tenant) == 0;
}

// The notice of a send of the sender to the group: its 804.
WexCommon::SameNotice ofThisSend(const std::string& group, const std::string& sender) {
  return [group, sender](const WexCommon::StoredNotice& n) {
    return n.command == 804 && n.params.size() > 3 && CompareNoCase(n.params[0], group) == 0 &&
           CompareNoCase(n.params[3], sender) == 0;
  };
}

// What the revoke of a message found of one of its files; false when the
// file is still there for want of a removal.
bool loggedRemoval(WexCommon::StoreRemoval removal, const std::string& path, const std::string& msgId) {
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  switch (removal) {
    case WexCommon::StoreRemoval::Removed: return true;
    case WexCommon::StoreRemoval::Missing:
      utils.writeLog(WexUtils::WARN, "MsgRevokeHandler::DeleteFile: file is not exists, file_path=%1%!", path);
      return true;
    case WexCommon::StoreRemoval::Another:
      utils.writeLog(WexUtils::WARN, "MsgRevokeHandler::DeleteFile: %1% is not of message %2%; it is kept", path,
                     msgId);
      return true;
    case WexCommon::StoreRemoval::Failed: break;
  }
  utils.writeLog(WexUtils::ERROR, "MsgRevokeHandler::DeleteFile: catch, file_path=%1%, e.what=%2%!", path,
                 std::string("not removed"));
  return false;
}

}  // namespace

// ---- 419 ------------------------------------------------------------------------------

void SendMsgHandler::HandleBody() {
  if (!hasParams(1)) return;
  groupId_ = getParam(0);
  tenant_ = tenant();
  senderId_ = requester();
  platform_ = getProperty("_platform_");
  senderName_ = getProperty("_username_");
  msgId_ = getProperty("MsgID");
  const bool ownId = msgId_.empty();
  if (ownId) msgId_ = WexCommon::ToUpperCopy(utils_->randUuidToString());
  extData_ = getProperty("ExtData");
  contentType_ = getProperty("Content-Type");
  contentLength_ = getProperty("Content-Length");
  sendDate_ = WexCommon::NowMicrosText();
  msgFlag_ = getProperty("MsgFlag");
  subject_ = getProperty("Subject");
  msgType_ = getProperty("MsgType");
  if (msgType_.empty()) msgType_ = "0";
  attachments_ = getProperty("Attachments");
  folder_ = WexCommon::MessageFolderOfToday(tenant_);
  if (!WexCommon::IsPlainName(msgId_)) {
    sendErrorReply(201);
    return;
  }
  // A login server speaks for a client, who must belong to the group; the
  // API server sends as the tenant's administrator.
  if (WexCommon::peerTypeRefusal(*request_buffer_, WexCommon::kFromLoginServers) == 0 && !checkMember(groupId_))
    return;
  GroupRow row;
  if (!groupDB().GetGroupRow(tenant_, groupId_, row) || row.name.empty() || row.type.empty()) {
    sendErrorReply(501);
    return;
  }
  groupName_ = row.name;
  groupType_ = row.type;
  if (msgType_ == "2" || msgType_ == "13") {
    reply({msgId_, sendDate_});
    SendTransientGroupMsg();
    return;
  }
  auto record = std::make_shared<MsgDataCache>();
  record->groupId = groupId_;
  record->senderId = senderId_;
  record->tenantId = tenant_;
  record->senderName = senderName_;
  record->msgId = msgId_;
  record->extData = extData_;
  record->sendDate = sendDate_;
  record->content = getContent();
  record->contentType = contentType_;
  record->contentLength = contentLength_;
  record->msgFlag = msgFlag_;
  record->msgType = msgType_;
  record->subject = subject_;
  // The id is the cache's to judge while it holds a kept message of it
  // (one of the last hour); one still in the stage (pinned, whatever the
  // budget let go) the stage makes this send wait for, then tells its
  // outcome (FollowEarlier); else the stage asks the table before anything
  // is written.
  hold_->tenant = tenant_;
  hold_->msgId = msgId_;
  const MsgDataCachePtr earlier = DataCacheManager::instance().ClaimMsgDataCache(msgId_, record, &hold_->pin);
  if (earlier && !earlier->pinned) {
    // In its turn among the sender's answers.
    auto copy = std::make_shared<SendMsgHandler>(*this, JobCopy{});
    WexCommon::StoreOrder::WhenFirst(WexCommon::StoreStage::TurnOf(request_buffer_), [copy, earlier] {
      copy->AnswerRepeat(earlier->groupId, earlier->senderId, earlier->msgId, earlier->sendDate);
    });
    return;
  }
  hold_->held = !earlier;
  if (earlier)
    utils_->writeLog(WexUtils::INFO, "SendMsgHandler: message id %1% is being stored; this send waits for it", msgId_);
  // The record goes again unless the stage takes the message, whose done
  // then decides.
  WexCommon::ClaimRelease release([hold = hold_] { hold->release(false); });
  std::vector<MemberRow> members;
  if (!groupDB().GetGroupMembers(tenant_, groupId_, members)) {
    sendErrorReply(501);
    return;
  }
  if (StoreAndForward(members, !ownId, record)) release.keep();
}

void SendMsgHandler::RecordHold::release(bool kept) {
  if (!held) return;
  held = false;
  DataCacheManager::instance().ReleaseMsgDataCache(tenant, msgId, pin, kept);
}

namespace {

constexpr char kOwnerSeparator = '\x1f';

}  // namespace

void SendMsgHandler::AnswerRepeat(const std::string& group, const std::string& sender, const std::string& msgId,
                                  const std::string& sendDate) {
  // The sender did not see the first answer: it gets it again.
  if (CompareNoCase(group, groupId_) == 0 && CompareNoCase(sender, senderId_) == 0) {
    reply({msgId, sendDate});
    return;
  }
  utils_->writeLog(WexUtils::WARN, "SendMsgHandler: message id %1% is another message's", msgId_);
  sendErrorReply(201);
}

bool SendMsgHandler::FollowEarlier(bool earlierKept, const std::string& owner, const MsgDataCachePtr& record) {
  const std::vector<std::string> who = utils_->splitString(owner, std::string(1, kOwnerSeparator));
  if (earlierKept && who.size() == 4) {
    hold_->release(false);
    AnswerRepeat(who[1], who[2], who[0], who[3]);
    return false;
  }
  // The earlier was not kept (its record went with it): this send is a
  // message of its own, its record cached unless another job's is.
  if (!hold_->held && !DataCacheManager::instance().ClaimMsgDataCache(msgId_, record, &hold_->pin)) hold_->held = true;
  return true;
}

void SendMsgHandler::SendTransientGroupMsg() {
  std::vector<MemberRow> members;
  if (!groupDB().GetGroupMembers(tenant_, groupId_, members)) {
    sendErrorReply(501);
    return;
  }
  const std::string body = getContent();
  auto frame = [&](const std::string& receiver, const std::string& name, int32_t mask) {
    resetResponse();
    setCommand(420);
    addParam(groupId_);
    addParam(msgId_);
    setProperty("ExtData", extData_);
    setProperty("Content-Type", contentType_);
    setProperty("SenderID", senderId_);
    setProperty("SenderName", senderName_);
    setProperty("SenderSSID", tenant_);
    setProperty("SendDate", sendDate_);
    setProperty("MsgFlag", msgFlag_);
    setProperty("Subject", subject_);
    setProperty("MsgType", msgType_);
    setContent(body);
    setContentLength(static_cast<int64_t>(body.size()));
    setProperty("_userid_", receiver);
    setProperty("_ssid_", tenant_);
    setProperty("_opertime_", sendDate_);
    setProperty("_username_", name);
    setSequence(WexCommon::nextSequence());
    setErrorFlag(0);
    setPropertyInt("_resource_type_", mask);
    sendResponse();
  };
  for (const MemberRow& m : members)
    if (CompareNoCase(m.userId, senderId_) != 0) frame(m.userId, m.nick, 3);
  frame(senderId_, senderName_, OtherPlatformsMask(platform_));
}

struct SendMsgHandler::FileClaims {
  // The message file the job made its own (its undo takes it back);
  // written by its file task, read by the undo after every task ended.
  WexCommon::NoticeFile msgFile;
  // A file of the id is another message's: the send is refused with 201.
  std::atomic<bool> taken{false};
};

bool SendMsgHandler::StoreAndForward(const std::vector<MemberRow>& members, bool askTable,
                                     const MsgDataCachePtr& record) {
  auto copy = std::make_shared<SendMsgHandler>(*this, JobCopy{});
  const WexCommon::MessageStore store = messageStore();
  const auto common = noticeFrame();
  auto claims = std::make_shared<FileClaims>();
  // The sender's own notice goes to the other platforms, after the members'.
  auto deliveries = std::make_shared<std::vector<Delivery>>();
  for (const MemberRow& m : members)
    if (CompareNoCase(m.userId, senderId_) != 0) deliveries->push_back({m.userId, m.nick, "pc", "mob", 3, nullptr, {}});
  const std::string platform = WexCommon::platformOfDeviceType(platform_);
  deliveries->push_back(
      {senderId_, senderName_, nullptr, platform == "pc" ? "mob" : "pc", OtherPlatformsMask(platform_), nullptr, {}});

  WexCommon::StoreStage::Message m;
  m.database = tenant_;
  // A revoke that came first, even before the stage took the message,
  // leaves it out: kept as revoked, filed and announced nowhere.
  m.key = msgId_;
  m.kept = {"im_group_msg", "GID"};
  // The reply in the order the sender's frames came, each member's notices
  // in the member's: a large group's fan-out holds no other reply.
  m.turn = WexCommon::StoreStage::TurnOf(request_buffer_);
  // Who the message is, for a later send of its id the stage holds until
  // this one left.
  m.owner = msgId_ + kOwnerSeparator + groupId_ + kOwnerSeparator + senderId_ + kOwnerSeparator + sendDate_;
  m.afterEarlier = [copy, record](bool earlierKept, bool, const std::string& owner) {
    return copy->FollowEarlier(earlierKept, owner, record);
  };
  if (askTable) {
    // An id the client chose is checked against the table once no send of
    // it is in the stage: a row of the same sender to the same group is
    // the first send, answered again; any other row refuses it. Either way
    // nothing is written. (A database that does not answer takes no rows
    // either: its commit tells.)
    m.claim.table = "im_group_msg";
    m.claim.keyColumn = "GID";
    m.claim.columns = "GROUP_ID, SEND_ID, SEND_DATE";
    m.claim.key = msgId_;
    m.claim.decide = [copy](const DBIO::Row& found, bool) {
      if (found.size() < 4) return true;
      copy->hold_->release(false);
      copy->AnswerRepeat(found[1], found[2], found[0], found[3]);
      return false;
    };
  }
  m.orderedBy.push_back(WexCommon::StoreStage::SenderOrder(tenant_, senderId_, platform_));
  for (std::size_t i = 0; i < deliveries->size(); ++i)
    m.notices.push_back({WexCommon::StoreStage::Lane(tenant_, (*deliveries)[i].userId), [copy, common, deliveries, i] {
                           const Delivery& d = (*deliveries)[i];
                           if (const WexNetIO::TcpConnectionPtr link = WexCommon::SessionMgr::instance().GetConnectionFor(
                                   "2", WexCommon::ToUpperCopy(d.userId + "@" + copy->tenant_)))
                             link->sendBundleMessage(d.frame ? d.frame : copy->NoticeFor(*common, d));
                         }});
  m.bytes = request_buffer_->content_.size() * (1 + deliveries->size());
  m.files.push_back({WexCommon::FoldedStoreKey(tenant_, msgId_), [copy, claims](bool withdrawn) {
                       if (withdrawn) return true;
                       const WexCommon::FileClaim claim = copy->SaveMsgToFile(&claims->msgFile);
                       if (claim == WexCommon::FileClaim::Taken) claims->taken = true;
                       return WexCommon::OwnsFile(claim);
                     }});
  // A large group's live notices are made when they leave: no frame per
  // member is held until the release.
  const bool keepFrames = deliveries->size() <= kFramesKeptUpTo;
  // One task per member, on the member's lane: the disk takes several
  // members at once, each member's notices stay in order, and a revoke
  // stops the rest of a large group's files at once.
  for (std::size_t i = 0; i < deliveries->size(); ++i) {
    m.files.push_back({WexCommon::FoldedStoreKey(tenant_, (*deliveries)[i].userId),
                       [copy, store, common, claims, deliveries, i, keepFrames](bool withdrawn) {
                         if (withdrawn) return true;
                         Delivery& d = (*deliveries)[i];
                         // The live notice is made here too, beside the others, so
                         // the release only sends.
                         d.frame = copy->NoticeFor(*common, d);
                         const bool saved = copy->SaveNotices(store, *claims, d);
                         if (!keepFrames) d.frame.reset();
                         return saved;
                       }});
  }
  m.rows = [copy](bool withdrawn) { return copy->MessageRows(withdrawn); };
  m.undo = [store, claims, deliveries] {
    for (const Delivery& d : *deliveries)
      for (const WexCommon::NoticeFile& f : d.owned) store.RemoveMadeFile(f);
    store.RemoveMadeFile(claims->msgFile);
  };
  m.done = [copy, claims](bool stored, bool) {
    // Kept, its record stays for readers; not kept, the id is free again.
    copy->hold_->release(stored);
    if (!stored) {
      if (claims->taken) {
        copy->utils_->writeLog(WexUtils::WARN, "SendMsgHandler: message id %1% is another message's in the store",
                               copy->msgId_);
        copy->sendErrorReply(201);
        return;
      }
      copy->utils_->writeLog(WexUtils::ERROR, "SendMsgHandler: message %1% of group %2% not stored", copy->msgId_,
                             copy->groupId_);
      copy->sendErrorReply(501);
      return;
    }
    copy->reply({copy->msgId_, copy->sendDate_});
  };
  WexCommon::ThrowAtTestSeam(msgId_);
  if (groupStage().submit(std::move(m))) return true;
  sendErrorReply(501);
  return false;
}

WexCommon::FileClaim SendMsgHandler::SaveMsgToFile(WexCommon::NoticeFile* made) {
  WexCommon::MsgHeaders headers = request_buffer_->headers_;
  headers["senderid"] = senderId_;
  headers["sendername"] = senderName_;
  headers["senddate"] = sendDate_;
  // The fetch serves a file only for the group it names.
  headers["groupid"] = groupId_;
  // A file found under the id is this send's own earlier attempt (no row:
  // the table was asked first) only when it is of the same group and
  // sender; any other is another message's.
  const std::string group = groupId_, sender = senderId_;
  const WexCommon::FileClaim claim =
      messageStore().ClaimMsgFile(folder_, msgId_, headers, getContent(), [group, sender](const WexCommon::MsgHeaders& h) {
        return CompareNoCase(HandlerCommon::getPropertyOf(h, "groupid"), group) == 0 &&
               CompareNoCase(HandlerCommon::getPropertyOf(h, "senderid"), sender) == 0;
      }, made);
  if (claim == WexCommon::FileClaim::Failed)
    utils_->writeLog(WexUtils::ERROR, "MsgSendHandler: SaveMsgToFile create_directories error");
  return claim;
}

std::vector<WexCommon::StoreStage::Row> SendMsgHandler::MessageRows(bool revoked) const {
  const std::vector<std::string> items = utils_->splitString(attachments_, "|");
  // The client chooses how long its texts are: each goes to its column cut
  // to the column's size (characters of a VARCHAR, bytes of a TEXT), never
  // inside a character, rather than the strict database refusing the row.
  // The body needs no cut: a frame of 10 MiB fits the MEDIUMTEXT.
  auto chars = [](const std::string& text, std::size_t n) { return SqlQuoted(WexCommon::CutToChars(text, n)); };
  auto bytes = [this](const std::string& text, int32_t n) { return SqlQuoted(utils_->Zchinohalf(text, n)); };
  constexpr int32_t kText = 65535;
  std::vector<WexCommon::StoreStage::Row> rows;
  // The rows are stored even after a revoke, marked revoked, so the message
  // reads as revoked wherever it is looked up.
  rows.push_back({"im_group_msg",
                  "GID, GROUP_ID, SUBJECT, SEND_ID, SEND_NAME, SEND_DATE, SEND_IP, SEND_MAC, ATTACHMENT_COUNT, "
                  "DATA_PATH, MSGSTATUS, CONTENT, CONTENT_TYPE, EXT_DATA, CONTENT_LENGTH, MSGFLAG, MSGTYPE",
                  SqlQuoted(msgId_) + ", " + SqlQuoted(groupId_) + ", " + bytes(subject_, kText) + ", " +
                      SqlQuoted(senderId_) + ", " + chars(senderName_, 128) + ", " + sendDate_ + ", '', '', " +
                      std::to_string(items.size()) + ", " + SqlQuoted(folder_) + ", " + (revoked ? "1" : "0") + ", " +
                      SqlQuoted(getContent()) + ", " + chars(contentType_, 64) + ", " +
                      bytes(extData_, kText) + ", " + chars(contentLength_, 32) + ", " + chars(msgFlag_, 32) + ", " +
                      chars(msgType_, 32)});
  for (const std::string& item : items) {
    const std::vector<std::string> f = utils_->splitString(item, "/");
    if (f.size() < 5) {
      utils_->writeLog(WexUtils::ERROR, "SendMsgHandler::SaveToDB: vec_attach_elements.size error,%1% ", f.size());
      continue;
    }
    rows.push_back({"im_group_msg_attachment", "GID, MSGID, GROUP_ID, FILENAME, FILESIZE, SEND_DATE, FILEGUID, FILETYPE",
                    SqlQuoted(utils_->randUuidToString()) + ", " + SqlQuoted(msgId_) + ", " + SqlQuoted(groupId_) +
                        ", " + chars(f[0], 512) + ", " + chars(f[1], 32) + ", " + chars(f[2], 32) + ", " +
                        chars(f[3], 64) + ", " + chars(f[4], 32)});
  }
  return rows;
}

std::shared_ptr<const WexNetIO::ResponseBuffer> SendMsgHandler::noticeFrame() {
  resetResponse();
  setCommand(804);
  for (const std::string& p : {groupId_, groupName_, msgId_, senderId_, tenant_, senderName_, sendDate_}) addParam(p);
  setProperty("ExtData", extData_);
  setProperty("Content-Type", contentType_);
  setProperty("Subject", subject_);
  setProperty("DataPath", folder_);
  setProperty("Ack", msgId_);
  setProperty("AckParam", "");
  setProperty("Type", groupType_);
  setProperty("MsgType", msgType_);
  setProperty("_ssid_", tenant_);
  setProperty("_opertime_", sendDate_);
  setErrorFlag(0);
  auto frame = std::make_shared<WexNetIO::ResponseBuffer>(*response_buffer_);
  frame->connection_.reset();
  return frame;
}

WexNetIO::ResponseBufferPtr SendMsgHandler::NoticeFor(const WexNetIO::ResponseBuffer& common, const Delivery& d) const {
  auto frame = std::make_shared<WexNetIO::ResponseBuffer>(common);
  frame->headers_["_userid_"] = d.userId;
  frame->headers_["_username_"] = d.name;
  frame->headers_["_resource_type_"] = std::to_string(d.mask);
  frame->sequence_ = WexCommon::nextSequence();
  return frame;
}

// One receiver's files, from the member's live notice, which then names
// the platforms it goes to; a file of the name is replaced only when it is
// this send's own earlier attempt (the same group and sender). The two
// files of a member hold the same text: the second is the first under
// another name, which costs the disk far less.
bool SendMsgHandler::SaveNotices(const WexCommon::MessageStore& store, FileClaims& claims, Delivery& d) const {
  WexNetIO::ResponseBuffer& frame = *d.frame;
  std::vector<std::string> platforms;
  for (const char* platform : {d.first, d.second})
    if (platform) platforms.push_back(platform);
  const std::string group = groupId_, sender = senderId_;
  const std::vector<WexCommon::FileClaim> filed =
      store.ClaimNotifyMsgs(804, tenant_, senderId_, d.userId, platforms, msgId_, frame, ofThisSend(group, sender),
                            &d.owned);
  frame.headers_["_resource_type_"] = std::to_string(d.mask);
  bool all = true;
  for (const WexCommon::FileClaim claim : filed) {
    all = all && WexCommon::OwnsFile(claim);
    if (claim == WexCommon::FileClaim::Taken) claims.taken = true;
  }
  if (!all)
    utils_->writeLog(WexUtils::ERROR, "SendMsgHandler: the notice files of message %1% for %2% not written", msgId_,
                     d.userId);
  return all;
}

// ---- 420 ------------------------------------------------------------------------------

void ReadMsgHandler::HandleBody() {
  if (!hasParams(2)) return;
  const std::string groupId = getParam(0);
  const std::string msgId = getParam(1);
  const std::string ssid = tenant();
  if (!WexCommon::IsPlainName(msgId)) {
    sendErrorReply(201);
    return;
  }
  if (!checkMember(groupId)) return;
  auto begin = [&] {
    beginReply();
    addParam(groupId);
    addParam(msgId);
  };
  auto finish = [&] {
    setProperty("SenderSSID", ssid);
    setSequence(request_buffer_->sequence_);
    setErrorFlag(0);
    sendResponse();
  };
  auto fill = [&](const std::string& type, const std::string& length, const std::string& ext,
                  const std::string& date, const std::string& sender, const std::string& name,
                  const std::string& flag, const std::string& subject, const std::string& msgType,
                  const std::string& body) {
    setProperty("Content-Type", type);
    setProperty("Content-Length", length);
    setProperty("ExtData", ext);
    setProperty("SendDate", date);
    setProperty("SenderID", sender);
    setProperty("SenderName", name);
    setProperty("MsgFlag", flag);
    setProperty("Subject", subject);
    setProperty("MsgType", msgType);
    setContent(body);
  };
  MsgDataCachePtr cached = DataCacheManager::instance().GetMsgDataCache(ssid, msgId);
  if (cached && CompareNoCase(cached->groupId, groupId) == 0) {
    begin();
    fill(cached->contentType, cached->contentLength, cached->extData, cached->sendDate, cached->senderId,
         cached->senderName, cached->msgFlag, cached->subject, cached->msgType, cached->content);
    finish();
    return;
  }
  const std::string folder = getProperty("DataPath");
  WexCommon::MsgHeaders headers;
  std::string body;
  if (isOwnMessageFolder(folder, ssid) && messageStore().LoadMsgFile(folder, msgId, headers, body) &&
      CompareNoCase(HandlerCommon::getPropertyOf(headers, "groupid"), groupId) == 0) {
    begin();
    for (const auto& h : headers)
      if (h.first != "groupid" && !WexCommon::isInternalProperty(h.first)) setProperty(h.first, h.second);
    setContent(body);
    setContentLength(static_cast<int64_t>(body.size()));
    finish();
    return;
  }
  DBRows rows;
  if (!query("SELECT SEND_DATE, CONTENT_TYPE, CONTENT, EXT_DATA, CONTENT_LENGTH, SEND_ID, SEND_NAME, "
             "SUBJECT, MSGFLAG, MSGTYPE, MSGSTATUS FROM im_group_msg WHERE GID = " +
                 SqlQuoted(msgId) + " AND GROUP_ID = " + SqlQuoted(groupId),
             rows))
    return;
  // A revoked message is gone for its readers too.
  if (rows.empty() || rows.front().size() < 11 || rows.front()[10] == "1") {
    resetResponse();
    setCommand(request_buffer_->command_);
    addParam("601");
    setErrorFlag(1);
    setProperty("MsgID", msgId);
    setProperty("GroupID", groupId);
    setSequence(request_buffer_->sequence_);
    sendResponse();
    return;
  }
  const auto& r = rows.front();
  begin();
  fill(r[1], r[4], r[3], r[0], r[5], r[6], r[8], r[7], r[9], r[2]);
  finish();
}

// ---- 448 ------------------------------------------------------------------------------

void MsgSetReadedHandler::HandleBody() {
  const std::string msgId = getParam(1);
  if (!msgId.empty() && !WexCommon::IsPlainName(msgId)) {
    sendResettingErrorReply(201);
    return;
  }
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(getParam(0));
  addParam(msgId);
  addParam("OK");
  sendResponse();
  if (msgId.empty()) return;
  messageStore().MarkNotifyMsgRead(tenant(), requester(), msgId,
                                   WexCommon::platformOfDeviceType(getProperty("_platform_")));
}

// ---- 449 ------------------------------------------------------------------------------

void ACKHandler::HandleBody() {
  const std::string msgId = getParam(1);
  if (!msgId.empty() && !WexCommon::IsPlainName(msgId)) {
    sendResettingErrorReply(201);
    return;
  }
  reply({getParam(0), msgId, getParam(2)});
  if (msgId.empty()) return;
  DeleteNotifyMsg(tenant(), requester(), msgId, WexCommon::platformOfDeviceType(getProperty("_platform_")));
}

// ---- 640 ------------------------------------------------------------------------------

void MsgRevokeHandler::HandleBody() {
  const std::string msgId = getProperty("msgid");
  const std::string ssid = tenant();
  const std::string userId = requester();
  std::string folder = getProperty("datapath");
  const std::string groupId = getProperty("groupid");
  const int64_t now = utils_->DateTimeMsecs();
  if (msgId.empty() || groupId.empty() || !WexCommon::IsPlainName(msgId)) {
    utils_->writeLog(WexUtils::ERROR,
                     "MsgRevokeHandler: msg_id=%1%, ssid=%2%, user_id=%3%, data_path=%4%, group_id=%5%", msgId,
                     ssid, userId, folder, groupId);
    sendResettingErrorReply(201);
    return;
  }
  if (!isOwnMessageFolder(folder, ssid)) folder = WexCommon::MessageFolderOfToday(ssid);

  std::string fguids;
  auto answer = [&](int status) {
    resetResponse();
    setCommand(request_buffer_->command_);
    setErrorFlag(request_buffer_->flag_);
    setSequence(request_buffer_->sequence_);
    addParamInt(status);
    addParam(std::to_string(now));
    setProperty("fguid", fguids);
    sendResponse();
  };

  std::string sender, messageGroup;
  int64_t sendDate = 0;
  MsgDataCachePtr cached = DataCacheManager::instance().GetMsgDataCache(ssid, msgId);
  if (cached) {
    sender = cached->senderId;
    sendDate = WexCommon::ParseLeadingInt(cached->sendDate);
    messageGroup = cached->groupId;
  } else if (!groupDB().GetGroupMsgSender(ssid, msgId, sender, sendDate, &messageGroup)) {
    utils_->writeLog(WexUtils::WARN, "MsgRevokeHandler::GetMsgSender error!");
    sendResettingErrorReply(501);
    return;
  }
  if (now - sendDate > kRevokeWindowMicros) {
    utils_->writeLog(WexUtils::ERROR, "MsgRevokeHandler::HandleMsgRevoke Over date");
    sendResettingErrorReply(912);
    return;
  }
  std::vector<MemberRow> members;
  if (!groupDB().GetGroupMembers(ssid, groupId, members)) {
    sendResettingErrorReply(501);
    return;
  }
  // A message of another group has nothing to revoke in this one.
  if (members.empty() || sender.empty() || CompareNoCase(messageGroup, groupId) != 0) {
    utils_->writeLog(WexUtils::ERROR,
                     "MsgRevokeHandler REVOKE_STATUS_FILE_NOT_EXISTS msg_id_ = %1%, user_id_ = %2%, "
                     "sender_id_from_db = %3%",
                     msgId, userId, sender);
    answer(-2);
    return;
  }
  if (sender != userId) {
    utils_->writeLog(WexUtils::ERROR,
                     "MsgRevokeHandler REVOKE_STATUS_NOT_PERFORMED msg_id_ = %1%, user_id_ = %2%, "
                     "sender_id_from_db = %3%",
                     msgId, userId, sender);
    answer(-1);
    return;
  }

  // A message still being stored is withdrawn: its files still to come are
  // not written, and the wait is for the files already begun and the
  // commit, not for the whole fan-out.
  groupStage().withdraw(ssid, msgId);
  groupDB().GetGroupMsgFileGuids(ssid, msgId, fguids);
  const WexCommon::MessageStore store = messageStore();
  // Only the files of this message go: each is checked to be its (its
  // group, its sender), so a file of another message or a command of the
  // same name stays.
  const std::string group = messageGroup;
  loggedRemoval(store.RemoveMsgFileOf(folder, msgId, [&](const WexCommon::MsgHeaders& h) {
                  return CompareNoCase(HandlerCommon::getPropertyOf(h, "groupid"), group) == 0 &&
                         CompareNoCase(HandlerCommon::getPropertyOf(h, "senderid"), sender) == 0;
                }),
                store.MsgFilePath(folder, msgId), msgId);
  // Every member's notices go, the revoker's own too; one that cannot be
  // deleted does not keep the others.
  const WexCommon::SameNotice ofMessage = ofThisSend(group, sender);
  for (const char* platform : {"pc", "mob"}) {
    std::vector<std::string> users;
    for (const MemberRow& m : members) users.push_back(m.userId);
    users.push_back(userId);
    for (const std::string& user : users) {
      const std::string folderOfUser = WexCommon::NoticeFolder(store.dataPath(), ssid, user, platform);
      if (folderOfUser.empty()) continue;
      if (!loggedRemoval(store.RemoveNotifyMsgOf(ssid, user, msgId, platform, ofMessage),
                         folderOfUser + "/" + msgId + ".nte", msgId))
        utils_->writeLog(WexUtils::ERROR, "MsgRevokeHandler::DeleteMsgNotify: DeleteFile error data_dir=%1%, msg_id=%2%!",
                         store.dataPath(), msgId);
    }
  }
  groupDB().SetGroupMsgRevoked(ssid, msgId);
  DataCacheManager::instance().RemoveMsgDataCache(ssid, msgId);
  answer(0);
  const std::string fileGuid = getProperty("FileGUID");
  const std::string platform = getProperty("_platform_");
  for (const MemberRow& m : members) {
    resetResponse();
    setCommand(820);
    setErrorFlag(request_buffer_->flag_);
    setSequence(request_buffer_->sequence_);
    addParam(ssid);
    addParam(userId);
    addParam(WexCommon::NowMicrosText());
    setProperty("FGUID", fileGuid.empty() ? fguids : fileGuid);
    setProperty("MsgID", msgId);
    setProperty("GroupID", groupId);
    setProperty("Platform", platform);
    setProperty("_ssid_", ssid);
    setProperty("_userid_", m.userId);
    setProperty("_platform_", "");
    setProperty("_resource_type_", "3");
    sendResponse();
  }
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
