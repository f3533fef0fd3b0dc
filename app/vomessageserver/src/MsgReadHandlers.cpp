// 602 (a message's content), 603 (a message read: receipts) and 606 (its
// receivers). Only the message's sender and its receivers are answered.
#include "MessageHandlers.h"
#include "MsgFiles.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

namespace {

// The text of a month's tables for a send date.
std::string monthOf(int64_t sendDate) { return MessageDB::MonthOf(sendDate); }

}  // namespace

// ---- 602 --------------------------------------------------------------------------

void MsgReadHandler::HandleBody() {
  // Takes the id from parameter 0, the send date from parameter 2 and an optional folder from
  // DataPath. The cache is tried first and settles the request by itself; the message file and the
  // month's tables come in only when the id isn't cached.
  const std::string msgId = getParam(0);
  const std::string sendDateText = getParam(2);
  if (sendDateText.empty())
    utils_->writeLog(WexUtils::WARN, "RCM::HandleMsgSetReaded: send_date empty!Platform=%1%",
                     getPropertyInt("_platform_"));
  int64_t sendDate = 0;
  const std::string folder = getProperty("DataPath");
  // An empty date passes as the time now, so only the warning above marks it; 1700000000000000
  // would select the tables of November 2023. An empty folder passes too, but one that is given
  // must be the requester's own, because BuildMsgFromFile opens it without checking again.
  if (msgId.empty() || !WexCommon::IsPlainName(msgId) || !readSendDate(sendDateText, sendDate) ||
      (!folder.empty() && !isRequestersFolder(folder))) {
    sendErrorReply(201);
    return;
  }
  const MsgDataCachePtr cached = dataCache().GetMsgDataCache(getProperty("_ssid_"), msgId);
  if (cached) {
    // A refusal ends the request here: a cached message the requester has no part in is not looked
    // up again in its file.
    if (const int refusal = partyRefusal(requesterIsParty(cached.get(), nullptr, monthOf(sendDate), msgId))) {
      sendErrorReply(refusal);
      return;
    }
    replyFromCache(*cached);
    sendResponse();
    return;
  }
  // BuildMsgFromFile has filled the reply but not sent it when it returns 0. 912 and 501 go out as
  // plain error replies; any other code, here 600, gets the not-found reply that names the
  // message.
  switch (const int code = BuildMsgFromFile(msgId, sendDate)) {
    case 0: sendResponse(); return;
    case 912:
    case 501: sendErrorReply(code); return;
    default: replyNotFound(msgId); return;
  }
}

// Fills the reply object but leaves the sending to the caller, which must have checked the
// requester first.
void MsgReadHandler::replyFromCache(const MsgDataCache& m) {
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  // The id is echoed as the request spelled it, not as the record holds it.
  addParam(getParam(0));
  addParam(m.senderId);
  addParam(m.tenantId);
  addParam(m.senderName.empty() ? m.senderId : m.senderName);
  addParamInt(1);
  setProperty("Content-Type", m.contentType);
  setProperty("SendDate", m.sendDate);
  setProperty("Subject", m.subject);
  setProperty("MsgType", m.msgType);
  setPropertyInt("MsgFlag", m.msgFlag);
  setProperty("MsgExtType", m.msgExtType);
  setProperty("OpenDate", CurrentSendDate());
  setProperty("receive-users", m.receivers);
  setProperty("Attachments", m.attachments);
  setProperty("ExtData", m.extData);
  setContent(m.content);
  setContentLength(static_cast<int64_t>(m.content.size()));
}

// Returns 0 with the reply filled, 912 or 501 when the requester is refused, and 600 when the file
// or the sender's row can't be had. The caller must have checked msgId and DataPath, since both
// lead straight to the file.
int MsgReadHandler::BuildMsgFromFile(const std::string& msgId, int64_t sendDate) {
  const std::string month = monthOf(sendDate);
  WexCommon::MsgHeaders headers;
  std::string content;
  // A missing file is the usual case of an unknown message: no log line.
  if (!messageStore().LoadMsgFile(getProperty("DataPath"), msgId, headers, content)) return 600;
  // Checked before the reply is touched and while headers is still whole: it is moved away further
  // down. The cache record is null because this path runs only after a cache miss.
  if (const int refusal = partyRefusal(requesterIsParty(nullptr, &headers, month, msgId))) return refusal;
  std::string senderId, senderName;
  // The file alone is not enough: the sender comes from the month's table, so a send date in the
  // wrong month ends in 600 even when the file was found.
  if (!messageDB().GetMsgSender(getProperty("_ssid_"), month, msgId, senderId, senderName)) {
    utils_->writeLog(WexUtils::ERROR, "RCM::BuildMsgFromFile: GetMsgSender error!date_yyyymm=%1%,Platform=%2%",
                     month, getPropertyInt("_platform_"));
    return 600;
  }
  resetResponse();
  // The file's headers replace the reply's whole header set, so this has to come before OpenDate
  // is set, or the assignment would wipe it.
  response_buffer_->headers_ = std::move(headers);
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(msgId);
  addParam(senderId);
  addParam(getProperty("_ssid_"));
  addParam(senderName.empty() ? senderId : senderName);
  addParamInt(1);
  setProperty("OpenDate", CurrentSendDate());
  setContent(content);
  setContentLength(static_cast<int64_t>(content.size()));
  return 0;
}

// Unlike the other refusals, this reply carries MsgID, so the client can tell which message was
// not found.
void MsgReadHandler::replyNotFound(const std::string& msgId) {
  resetResponse();
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(1);
  addParamInt(600);
  setProperty("MsgID", msgId);
  sendResponse();
}

// ---- 606 --------------------------------------------------------------------------

void MsgGetRecvUsersHandler::HandleBody() {
  int64_t sendDate = 0;
  const std::string msgId = getParam(0);
  const std::string folder = getProperty("datapath");
  // The count is tested first, so a missing date is refused, while a date that is present but
  // empty still means now.
  if (request_buffer_->params_.size() < 3 || !readSendDate(getParam(2), sendDate) || msgId.empty() ||
      (!folder.empty() && !isRequestersFolder(folder))) {
    sendErrorReply(201);
    return;
  }
  const std::string month = monthOf(sendDate);
  const MsgDataCachePtr cached = dataCache().GetMsgDataCache(getProperty("_ssid_"), msgId);
  WexCommon::MsgHeaders headers;
  std::string content;
  // The file is read only on a cache miss with a folder given, and only for its headers, which may
  // name the receivers. Without it the null pointer below leaves the party check to the month's
  // tables.
  const bool filed = !cached && !folder.empty() && messageStore().LoadMsgFile(folder, msgId, headers, content);
  if (const int refusal = partyRefusal(requesterIsParty(cached.get(), filed ? &headers : nullptr, month, msgId))) {
    sendErrorReply(refusal);
    return;
  }
  const int32_t filter = static_cast<int32_t>(getParamInt(1));
  std::vector<std::string> receivers;
  // Only a filter of exactly 1 reaches the query as 1; a 2, for example, queries as 0, yet the
  // reply echoes the 2.
  if (!messageDB().GetMsgReceiver(getProperty("_ssid_"), month, msgId, filter == 1 ? 1 : 0, receivers)) {
    sendErrorReply(501);
    return;
  }
  // Receivers are joined with ";" between them and none at the end: a, b and c become "a;b;c". An
  // empty list still gets a normal reply, with empty text.
  std::string joined;
  for (const std::string& r : receivers) {
    if (!joined.empty()) joined += ';';
    joined += r;
  }
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(msgId);
  addParamInt(filter);
  setProperty("datapath", folder);
  setZippedContent(joined);
  sendResponse();
}

// ---- 603 --------------------------------------------------------------------------

void MsgSetReadedHandler::HandleBody() {
  // Finds the message's sender, checks the reader, answers, and only then sends the notices and
  // records the opening. The steps after the answer can no longer change what the reader was told.
  const std::string msgId = getParam(0);
  const std::string sendDateText = getParam(2);
  const std::string platform = getProperty("_platform_");
  const std::string ssid = getProperty("_ssid_");
  const std::string reader = getProperty("_userid_");
  if (sendDateText.empty())
    utils_->writeLog(WexUtils::WARN, "SMR::HandleMsgSetReaded: send_date empty!platform=%1%,sender=%2%", platform,
                     WexCommon::ToUpperCopy(getProperty("SenderID")));
  int64_t sendDate = 0;
  if (!WexCommon::IsPlainName(msgId) || !readSendDate(sendDateText, sendDate)) {
    sendErrorReply(201);
    return;
  }
  const std::string month = monthOf(sendDate);
  // The receipt goes to whoever sent the message, whatever the request says.
  std::string senderId, senderName;
  const MsgDataCachePtr cached = dataCache().GetMsgDataCache(ssid, msgId);
  // On a cache hit the comma expression copies the sender from the record and yields true, so the
  // table is asked only on a miss. senderName is just the query's second output and isn't used
  // afterwards.
  const bool known = cached ? (senderId = cached->senderId, true)
                            : messageDB().GetMsgSender(ssid, month, msgId, senderId, senderName);
  // An unknown message or an empty sender gives 912 at once, without the party check. 501 can come
  // only from that check.
  const int refusal =
      !known || senderId.empty() ? 912 : partyRefusal(requesterIsParty(cached.get(), nullptr, month, msgId));
  if (refusal == 501) {
    sendErrorReply(501);
    return;
  }
  if (refusal) {
    sendErrorReply(912);
    utils_->writeLog(WexUtils::WARN, "SMR::HandleMsgSetReaded: %1% of %2% is no reader of message %3%", reader,
                     ssid, msgId);
    return;
  }
  // Taken once, before the notices are built, so that 801, 811 and the stored open date all carry
  // the same time.
  open_date_ = CurrentSendDate();
  replyRead(msgId);
  notifyReadReceipts(msgId, senderId);
  messageStore().MarkNotifyMsgRead(ssid, reader, msgId, WexCommon::platformOfDeviceType(platform));
  // Last, on this handler's thread: the reader has the answer already, and
  // the write holds one of the tenant's own share of the handler threads.
  // (Handed to the pool apart, a tenant whose database hangs took a pool
  // thread for each of its reads until the pool had none for anybody.)
  messageDB().SetMsgOpenDate(ssid, month, msgId, reader, platform, WexCommon::ParseLeadingInt(open_date_));
}

// Sends at once, because the same reply object is reset and reused for the notices that follow.
void MsgSetReadedHandler::replyRead(const std::string& msgId) {
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(msgId);
  addParam("OK");
  sendResponse();
}

// Builds 801 in the reply object without sending it, and draws a new ack_id_. It must run before
// anything uses ack_id_, since both saved notices and the 811 take it from there.
void MsgSetReadedHandler::buildReadNotice(const std::string& msgId) {
  resetResponse();
  setCommand(801);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(msgId);
  addParam(getProperty("_userid_"));
  addParam(getProperty("_ssid_"));
  addParam(getProperty("_username_"));
  setProperty("Subject", getProperty("Subject"));
  setProperty("OpenDate", open_date_);
  ack_id_ = WexCommon::ToUpperCopy(utils_->randUuidToString());
  setProperty("Ack", ack_id_);
  setProperty("MsgType", getProperty("MsgType"));
}

// Needs open_date_ set. The two notices are built one after the other in the single reply object,
// so each must be saved and sent before the next reset.
void MsgSetReadedHandler::notifyReadReceipts(const std::string& msgId, const std::string& senderId) {
  const std::string ssid = getProperty("_ssid_");
  const std::string reader = getProperty("_userid_");
  const std::string platform = getProperty("_platform_");
  // 801 to the sender, on every platform.
  buildReadNotice(msgId);
  SaveNotifyMsgForMask(801, ssid, reader, senderId, WexCommon::kPcBit | WexCommon::kMobBit, ack_id_);
  // Addresses the notice to the message's sender, within the reader's tenant. The platform is left
  // empty and the mask holds both bits, because this notice isn't tied to one device type.
  setProperty("_platform_", "");
  setProperty("_ssid_", ssid);
  setProperty("_userid_", senderId);
  setPropertyInt("_resource_type_", WexCommon::kPcBit | WexCommon::kMobBit);
  sendToServer("2");
  // 811 to the reader's other platforms, under the same ack.
  resetResponse();
  setCommand(811);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(msgId);
  addParam(platform);
  addParam(senderId);
  setProperty("Subject", getProperty("Subject"));
  setProperty("OpenDate", open_date_);
  setProperty("Ack", ack_id_);
  // The mask leaves out the platform the message was read on, which already has its answer from
  // replyRead.
  const int32_t mask = WexCommon::otherPlatformsMask(WexCommon::platformOfDeviceType(platform));
  SaveNotifyMsgForMask(811, ssid, reader, reader, mask, ack_id_);
  // The addressing is set afresh after the reset, and this time _userid_ is the reader, not the
  // message's sender.
  setProperty("_ssid_", ssid);
  setProperty("_userid_", reader);
  setProperty("_platform_", platform);
  setPropertyInt("_resource_type_", mask);
  sendToServer("2");
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
