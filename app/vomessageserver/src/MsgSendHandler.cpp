// 601, the one-to-one message.
#include <memory>
#include <vector>

#include "CustomerPush.h"
#include "MessageHandlers.h"
#include "MsgFiles.h"
#include "UserDirectory.h"
#include "common/ClaimRelease.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexCommon::CompareNoCase;
using WexCommon::ToUpperCopy;

namespace {

// Message types above this are refused; "2" and "13" are never stored.
constexpr int64_t kHighestStoredType = 20;
const char* const kZeroGuid = "{00000000-0000-0000-0000-000000000000}";

bool isDirectType(const std::string& type) { return type == "2" || type == "13"; }

}  // namespace

void MsgSendHandler::HandleBody() {
  const std::string receiver = getParam(0);
  m_.recvUserId = ToUpperCopy(receiver.substr(0, receiver.find('@')));
  m_.ssid = ToUpperCopy(getProperty("_ssid_"));
  m_.senderUserId = ToUpperCopy(getProperty("_userid_"));
  m_.senderUserName = getProperty("_username_");
  m_.msgType = getProperty("MsgType");
  m_.recvUserName = getParam(1);
  utils_->writeLog(WexUtils::DEBUG, "MsgSendHandler In - Sender Name: %1%", m_.senderUserName);
  if (m_.recvUserId.empty() || m_.ssid.empty() || m_.senderUserId.empty() || m_.senderUserName.empty() ||
      m_.msgType.empty()) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::ERROR,
                     "MsgSendHandler: ERR_INVALID_PARAM, recv_userid=%1%, ssid_=%2%, sender_userid_=%3%, "
                     "sender_username_=%4%, msg_type_=%5%",
                     m_.recvUserId, m_.ssid, m_.senderUserId, m_.senderUserName, m_.msgType);
    return;
  }
  m_.recvUsers = m_.recvUserId + ";" + m_.recvUserName;
  m_.attachments = getProperty("Attachments");
  if (!checkReceiver()) return;

  if (isDirectType(m_.msgType)) {
    pushToCustomer();
    sendReply();
    sendDirect();
    return;
  }
  if (WexCommon::ParseLeadingInt(m_.msgType) > kHighestStoredType) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::ERROR, "MsgSendHandler: nonsupport msgtype=%1%", m_.msgType);
    return;
  }
  m_.dataPath = MessageFolderOfSendDate(m_.ssid, WexCommon::ParseLeadingInt(m_.sendDate));
  FirstSend first;
  const MsgDataCachePtr record = cacheRecord();
  switch (claimMessageId(m_.msgId, record, *m_.hold, first)) {
    case IdClaim::Fresh: break;
    case IdClaim::InFlight:
      // The stage holds this send until the first left, and then tells it
      // the first's outcome (followEarlier).
      utils_->writeLog(WexUtils::INFO, "MsgSendHandler: message id %1% is being stored; this send waits for it",
                       m_.msgId);
      break;
    case IdClaim::Repeat: {
      // The sender did not see the first answer: it gets it again, in its
      // turn among the sender's answers.
      m_.msgId = first.msgId;
      m_.sendDate = first.sendDate;
      auto copy = heapCopy();
      WexCommon::StoreOrder::WhenFirst(WexCommon::StoreStage::TurnOf(request_buffer_), [copy] { copy->sendReply(); });
      return;
    }
    case IdClaim::Taken:
      sendErrorReply(201);
      utils_->writeLog(WexUtils::WARN, "MsgSendHandler: message id %1% is another sender's", m_.msgId);
      return;
  }
  // The record the claim cached goes again unless the stage takes the
  // message, whose done then decides.
  WexCommon::ClaimRelease release([hold = m_.hold] { hold->release(false); });
  if (store(!getProperty("MsgID").empty(), record)) release.keep();
}

// The receiver and the message id become names in the store, and the
// receiver must be somebody the sender's tenant knows.
bool MsgSendHandler::checkReceiver() {
  const std::string chosen = getProperty("MsgID");
  if (!chosen.empty() && !isClientMessageId(chosen)) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::WARN, "MsgSendHandler: message id refused: not a plain name of at most %1% bytes",
                     kMaxMessageIdBytes);
    return false;
  }
  m_.msgId = chosen.empty() ? ToUpperCopy(utils_->randUuidToString()) : chosen;
  const DirectoryUser receiver =
      WexCommon::IsPlainName(m_.recvUserId) ? UserDirectory::instance().lookup(m_.ssid, m_.recvUserId) : DirectoryUser();
  if (receiver.failed) {
    sendErrorReply(501);
    utils_->writeLog(WexUtils::ERROR, "MsgSendHandler: the directory of tenant %1% did not answer", m_.ssid);
    return false;
  }
  if (!receiver.found) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::WARN, "MsgSendHandler: receiver %1% is not an active user of tenant %2%",
                     m_.recvUserId, m_.ssid);
    return false;
  }
  return true;
}

void MsgSendHandler::pushToCustomer() {
  CustomerPush& push = CustomerPush::instance();
  if (!push.enabled()) return;
  CustomerPush::Push p;
  p.trigger = CustomerPush::Trigger::Message;
  p.senderTenant = m_.ssid;
  p.senderId = m_.senderUserId;
  p.senderDisplayName = m_.senderUserName;
  p.subject = getProperty("Subject");
  p.receiverTenant = m_.ssid;
  p.receiverId = m_.recvUserId;
  push.push(std::move(p));
}

void MsgSendHandler::sendReply() {
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(m_.msgId);
  addParam(m_.sendDate);
  setProperty("_userid_", m_.senderUserId);
  sendResponse();
}

void MsgSendHandler::buildDirectNotice() {
  resetResponse();
  setCommand(602);
  setSequence(0);
  setErrorFlag(request_buffer_->flag_);
  addParam(m_.msgId);
  addParam(getProperty("_userid_"));
  addParam(getProperty("_ssid_"));
  addParam(getProperty("_username_"));
  addParamInt(1);
  for (const char* copied : {"Content-Type", "Subject", "MsgType", "MsgFlag", "MsgExtType"})
    setProperty(copied, getProperty(copied));
  setProperty("SendDate", m_.sendDate);
  setProperty("OpenDate", m_.sendDate);
  setProperty("_direct_trans_", "1");
  setProperty("receive-users", "");
  setContent(getContent());
  setContentLength(static_cast<int64_t>(request_buffer_->content_.size()));
}

void MsgSendHandler::sendDirect() {
  buildDirectNotice();
  // One frame per platform the receiver is online on; the login server
  // hands a direct frame to that platform's connection only.
  for (const std::string& platform : utils_->splitStringBoost(getProperty("_recv_platforms_"), ";")) {
    setProperty("_ssid_", m_.ssid);
    setProperty("_userid_", m_.recvUserId);
    setProperty("_platform_", platform);
    sendToServer("2");
  }
}

MsgDataCachePtr MsgSendHandler::cacheRecord() const {
  auto r = std::make_shared<MsgDataCache>();
  r->senderTenantUpper = m_.ssid;
  r->receivers = m_.recvUsers;
  r->senderId = m_.senderUserId;
  r->tenantId = m_.ssid;
  r->senderName = m_.senderUserName;
  r->subject = getProperty("Subject");
  r->msgId = m_.msgId;
  r->msgType = m_.msgType;
  r->msgFlag = WexCommon::ParseLeadingInt32(getProperty("MsgFlag"));
  r->msgExtType = getProperty("MsgExtType");
  r->sendDate = m_.sendDate;
  r->content = getContent();
  r->contentType = getProperty("Content-Type");
  r->extData = getProperty("extdata");
  return r;
}

std::shared_ptr<MsgSendHandler> MsgSendHandler::heapCopy() const {
  // The copy shares the request, which nobody changes any more, and builds
  // its frames in a reply of its own on the same connection.
  auto copy = std::make_shared<MsgSendHandler>();
  copy->m_ = m_;
  copy->request_buffer_ = request_buffer_;
  copy->response_buffer_->connection_ = response_buffer_->connection_;
  return copy;
}

MsgDBRecord MsgSendHandler::dbRecord(bool revoked) const {
  MsgDBRecord r;
  r.msgId = m_.msgId;
  r.sourceMsgId = getProperty("SourceMsgID");
  if (r.sourceMsgId.empty()) r.sourceMsgId = kZeroGuid;
  r.tenantId = m_.ssid;
  r.senderId = m_.senderUserId;
  r.senderName = m_.senderUserName;
  r.sendDate = m_.sendDate;
  r.senderPlatform = getProperty("_platform_");
  r.msgType = m_.msgType;
  r.msgFlag = getProperty("MsgFlag");
  r.attachmentCount = std::to_string(utils_->splitString(m_.attachments, "|").size());
  r.dataPath = m_.dataPath;
  r.msgStatus = revoked ? "1" : "0";
  r.extData = getProperty("extdata");
  r.contentType = getProperty("Content-Type");
  r.content = getContent();
  r.contentLength = getProperty("Content-Length");
  r.receivers = m_.recvUsers;
  r.receiverNames = m_.recvUserName;
  r.attachments = m_.attachments;
  MessageDB::TablesOfMonth(MessageDB::MonthOf(WexCommon::ParseLeadingInt(m_.sendDate)), r.tables);
  return r;
}

void MsgSendHandler::buildNewMsgNotice() {
  startNewMsgNotice(m_.msgId, m_.senderUserId, m_.ssid, m_.senderUserName, m_.sendDate, m_.dataPath);
  setProperty("AckParam", m_.senderUserId);
  setProperty("DateMilli", m_.sendDate);
  // The customer's platform finds the receiver by the login.
  if (CustomerPush::instance().enabled())
    setProperty("userlogin", UserDirectory::instance().lookup(m_.ssid, m_.recvUserId).login);
}

std::vector<MsgHandlerBase::HeldNoticePtr> MsgSendHandler::holdNotices() {
  buildNewMsgNotice();
  setProperty("_ssid_", m_.ssid);
  const auto frame = noticeFrame();
  auto notice = [&](const std::string& user, const std::string& platform, int32_t mask) {
    return holdNotice(frame, {{"_userid_", user}, {"_platform_", platform}}, m_.ssid, m_.senderUserId, user, mask);
  };
  std::vector<HeldNoticePtr> notices;
  const std::string sender = getProperty("_userid_");
  if (CompareNoCase(m_.recvUserId, sender) != 0)
    notices.push_back(notice(m_.recvUserId, "", WexCommon::kPcBit | WexCommon::kMobBit));
  // The sender's other platforms see the message too.
  const std::string platform = getProperty("_platform_");
  notices.push_back(notice(sender, platform, WexCommon::otherPlatformsMask(WexCommon::platformOfDeviceType(platform))));
  return notices;
}

bool MsgSendHandler::store(bool askTable, const MsgDataCachePtr& record) {
  auto copy = heapCopy();
  const WexCommon::MessageStore files = messageStore();
  const std::vector<HeldNoticePtr> notices = holdNotices();
  auto claims = std::make_shared<MsgClaims>();
  WexCommon::StoreStage::Message m;
  m.database = m_.ssid;
  // A revoke that came first leaves the message out: kept as revoked,
  // filed and announced nowhere.
  m.key = m_.msgId;
  // The reply in the order the sender's frames came, each notice in its
  // receiver's: no other message's fan-out holds the reply.
  m.turn = WexCommon::StoreStage::TurnOf(request_buffer_);
  m.orderedBy.push_back(senderOrder());
  for (const HeldNoticePtr& n : notices)
    m.notices.push_back({WexCommon::StoreStage::Lane(n->tenant, n->user), [n] { sendNotice(*n); }});
  m.bytes = request_buffer_->content_.size() * (1 + notices.size());
  m.kept = keptRow(m_.sendDate);
  m.owner = ownerOfMessage(m_.msgId, m_.senderUserId, m_.sendDate);
  auto repeat = [copy](const FirstSend& first) {
    // The sender did not see the first answer: it gets it again.
    copy->m_.msgId = first.msgId;
    copy->m_.sendDate = first.sendDate;
    copy->sendReply();
  };
  auto taken = [copy] {
    copy->sendErrorReply(201);
    copy->utils_->writeLog(WexUtils::WARN, "MsgSendHandler: message id %1% is another sender's", copy->m_.msgId);
  };
  m.afterEarlier = followEarlier(m_.senderUserId, m_.hold, record, repeat, taken);
  if (askTable) m.claim = monthClaim(m_.msgId, m_.senderUserId, m_.sendDate, m_.hold, repeat, taken);
  m.files.push_back(messageFile(
      files, claims, m_.ssid, m_.dataPath, m_.msgId, m_.senderUserId,
      [copy] { return OneToOneMsgFileHeaders(*copy->request_buffer_, copy->m_.recvUsers, copy->m_.sendDate); },
      [copy] { return copy->getContent(); }, "MsgSendHandler"));
  for (const HeldNoticePtr& n : notices) m.files.push_back(noticeFiles(files, claims, n, m_.msgId));
  setMessageRows(m, [copy](bool revoked) { return copy->dbRecord(revoked); });
  m.undo = [files, claims, notices] { undoFiles(files, *claims, notices); };
  m.done = [copy, claims](bool stored, bool withdrawn) {
    // Kept, its record stays for readers; not kept, the id is free again.
    copy->m_.hold->release(stored);
    if (!stored) {
      if (claims->taken) {
        copy->sendErrorReply(201);
        copy->utils_->writeLog(WexUtils::WARN, "MsgSendHandler: message id %1% is another message's in the store",
                               copy->m_.msgId);
        return;
      }
      copy->sendErrorReply(501);
      copy->utils_->writeLog(WexUtils::ERROR, "MsgSendHandler: message %1% of %2% not stored", copy->m_.msgId,
                             copy->m_.senderUserId);
      return;
    }
    // Once the message is kept, and only for its first send; queued before
    // the answer, so the pushes keep the order of the sender's messages.
    if (!withdrawn) copy->pushToCustomer();
    copy->sendReply();
  };
  WexCommon::ThrowAtTestSeam(m_.msgId);
  if (storeStage().submit(std::move(m))) return true;
  sendErrorReply(501);
  return false;
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
