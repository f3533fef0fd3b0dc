// 601, the one-to-one message.
#include <memory>

#include "CustomerPush.h"
#include "MessageHandlers.h"
#include "MsgFiles.h"
#include "UserDirectory.h"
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
  pushToCustomer();

  if (isDirectType(m_.msgType)) {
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
  std::string firstSendDate;
  switch (claimMessageId(m_.msgId, !getProperty("MsgID").empty(), cacheRecord(), firstSendDate)) {
    case IdClaim::Fresh: break;
    case IdClaim::Repeat:
      // The sender did not see the first answer: it gets it again.
      m_.sendDate = firstSendDate;
      sendReply();
      return;
    case IdClaim::Taken:
      sendErrorReply(201);
      utils_->writeLog(WexUtils::WARN, "MsgSendHandler: message id %1% is another sender's", m_.msgId);
      return;
  }
  sendReply();
  SaveMsgToFile();
  postAsync();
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
  if (!WexCommon::IsPlainName(m_.recvUserId) || !UserDirectory::instance().lookup(m_.ssid, m_.recvUserId).found) {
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

void MsgSendHandler::SaveMsgToFile() {
  if (!messageStore().SaveMsgFile(m_.dataPath, m_.msgId,
                                  OneToOneMsgFileHeaders(*request_buffer_, m_.recvUsers, m_.sendDate),
                                  getContent()))
    utils_->writeLog(WexUtils::ERROR, "MsgSendHandler: SaveMsgToFile file_stream.open error");
}

void MsgSendHandler::postAsync() {
  // The copy shares the request, which nobody changes any more, and builds
  // its notices in a reply of its own.
  auto copy = std::make_shared<MsgSendHandler>();
  copy->m_ = m_;
  copy->request_buffer_ = request_buffer_;
  copy->response_buffer_->connection_ = response_buffer_->connection_;
  postToAsyncPool([copy] { copy->deliverAsync(); });
}

void MsgSendHandler::deliverAsync() {
  // A message revoked before its delivery keeps its rows, marked revoked,
  // and goes to nobody.
  const bool revoked = dataCache().IsRevoked(m_.msgId);
  storeRow(revoked);
  if (!revoked) fanOut();
}

void MsgSendHandler::storeRow(bool revoked) {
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
  messageDB().NewMsg(m_.ssid, r);
}

void MsgSendHandler::buildNewMsgNotice() {
  startNewMsgNotice(m_.msgId, m_.senderUserId, m_.ssid, m_.senderUserName, m_.sendDate, m_.dataPath);
  setProperty("AckParam", m_.senderUserId);
  setProperty("DateMilli", m_.sendDate);
  // The customer's platform finds the receiver by the login.
  if (CustomerPush::instance().enabled())
    setProperty("userlogin", UserDirectory::instance().lookup(m_.ssid, m_.recvUserId).login);
}

void MsgSendHandler::fanOut() {
  buildNewMsgNotice();
  const std::string sender = getProperty("_userid_");
  setProperty("_ssid_", m_.ssid);
  setProperty("_userid_", m_.recvUserId);
  setProperty("_platform_", "");
  // The files first: storing the notice takes _resource_type_ out of it.
  if (CompareNoCase(m_.recvUserId, sender) != 0) {
    SaveNotifyMsgForMask(800, m_.ssid, sender, m_.recvUserId, WexCommon::kPcBit | WexCommon::kMobBit, m_.msgId);
    setPropertyInt("_resource_type_", WexCommon::kPcBit | WexCommon::kMobBit);
    sendToServer("2");
  }
  // The sender's other platforms see the message too.
  const std::string platform = getProperty("_platform_");
  const int32_t mask = WexCommon::otherPlatformsMask(WexCommon::platformOfDeviceType(platform));
  setProperty("_userid_", sender);
  setProperty("_platform_", platform);
  SaveNotifyMsgForMask(800, m_.ssid, sender, sender, mask, m_.msgId);
  setPropertyInt("_resource_type_", mask);
  sendToServer("2");
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
