// 605, the mass message: the question of its receivers (257), their answer,
// and the send that follows it.
#include <memory>

#include "CustomerPush.h"
#include "MassSendQueue.h"
#include "MessageHandlers.h"
#include "MsgFiles.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexnetio/NetIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexCommon::CompareNoCase;

namespace {

// More receiver pieces than this are refused before anything leaves; more
// receivers than this in the answer go through the paced queue.
constexpr std::size_t kMaxReceiverPieces = 1000;
constexpr std::size_t kMaxDirectNotices = 1000;
// Mass types above this are answered and not stored.
constexpr uint32_t kHighestStoredMassType = 19;
const char* const kZeroGuid = "{00000000-0000-0000-0000-000000000000}";
const char* const kOnlineUsers = "Wex_Online";

}  // namespace

void MsgSendMassHandler::HandleBody() {
  const std::string receivers = getParam(0);
  const std::string userId = getProperty("_userid_");
  const std::string ssid = getProperty("_ssid_");
  if (receivers.empty() || userId.empty() || ssid.empty()) {
    sendErrorReply(201);
    return;
  }
  const std::vector<std::string> pieces = utils_->splitString(receivers, ";");
  if (pieces.size() > kMaxReceiverPieces) {
    sendErrorReply(720);
    return;
  }
  const std::string chosen = getProperty("MsgID");
  if (!chosen.empty() && !isClientMessageId(chosen)) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::WARN,
                     "MsgSendMassHandler: message id refused: not a plain name of at most %1% bytes",
                     kMaxMessageIdBytes);
    return;
  }
  CustomerPush& push = CustomerPush::instance();
  if (push.enabled() && getProperty("MsgType") != "3") {
    for (const std::string& piece : pieces) {
      CustomerPush::Push p;
      p.trigger = CustomerPush::Trigger::MassMessage;
      p.senderTenant = ssid;
      p.senderId = userId;
      p.subject = getProperty("Subject");
      p.receiverTenant = ssid;
      p.receiverId = piece;
      push.push(std::move(p));
    }
  }

  resetResponse();
  setCommand(257);
  setErrorFlag(0);
  setSequence(WexCommon::nextSequence());
  addParam(receivers);
  setProperty("_ssid_", ssid);
  setProperty("_userid_", userId);
  setProperty("_platform_", getProperty("_platform_"));
  const std::string peer = CompareNoCase(receivers, kOnlineUsers) == 0 ? "3" : "4";
  // The 257 frame now belongs to the network library (it may wait for a
  // link); only a send that found no session at all leaves it to us.
  if (!netio_->SendEdgeRequest(peer, makeEdgeRequest(request_buffer_->sequence_), false)) {
    utils_->writeLog(WexUtils::ERROR, "MsgSendMassHandler: no session to a server of type %1%", peer);
    sendResettingErrorReply(929);
  }
}

void EdgeGetMassReceiverHandle::HandleBody() {
  const uint32_t sequence = request_buffer_->sequence_;
  const WexNetIO::EdgeRequestPtr waiting = netio_->GetEdgeRequest(sequence);
  if (!waiting || !waiting->request_) return;
  // A request the time-out answered (929) meanwhile is not answered twice.
  if (!netio_->RemoveEdgeRequest(sequence)) return;
  const WexNetIO::RequestBufferPtr& mass = waiting->request_;
  mass->headers_["_recv_users_"] = request_buffer_->content_;
  mass->headers_["datazip"] = getProperty("DataZip");
  EdgeSendMassHandle send;
  send.HandleMessage(mass);
}

void EdgeSendMassHandle::HandleBody() {
  const std::string userId = getProperty("_userid_");
  const std::string ssid = getProperty("_ssid_");
  recv_users_ = getProperty("_recv_users_");
  if (getProperty("DataZip") == "1") {
    std::string plain;
    if (!utils_->UnCompress(recv_users_, plain)) {
      sendErrorReply(201);
      return;
    }
    recv_users_.swap(plain);
  }
  // The file keeps the 605's headers, and the list is no longer compressed.
  request_buffer_->headers_.erase("datazip");
  if (getParam(0).empty() || userId.empty() || ssid.empty() || recv_users_.empty()) {
    sendErrorReply(201);
    return;
  }
  // Entries whose id could not name a notice folder are left out.
  std::string kept;
  for (const std::string& entry : utils_->splitString(recv_users_, "|")) {
    Receiver r;
    const std::size_t semicolon = entry.find(';');
    r.id = entry.substr(0, semicolon);
    r.named = semicolon != std::string::npos;
    if (r.named) r.name = entry.substr(semicolon + 1);
    if (!WexCommon::IsPlainName(r.id)) continue;
    if (!kept.empty()) kept += '|';
    kept += entry;
    receivers_.push_back(std::move(r));
  }
  recv_users_.swap(kept);

  const std::string chosen = getProperty("MsgID");
  msg_id_ = chosen.empty() ? WexCommon::ToUpperCopy(utils_->randUuidToString()) : chosen;
  if (static_cast<uint32_t>(WexCommon::ParseLeadingInt32(getProperty("MsgType"))) > kHighestStoredMassType) {
    sendReply();
    return;
  }
  data_path_ = MessageFolderOfSendDate(ssid, WexCommon::ParseLeadingInt(send_date_));
  std::string firstSendDate;
  switch (claimMessageId(msg_id_, !chosen.empty(), cacheRecord(), firstSendDate)) {
    case IdClaim::Fresh: break;
    case IdClaim::Repeat:
      send_date_ = firstSendDate;
      sendReply();
      return;
    case IdClaim::Taken:
      sendErrorReply(201);
      utils_->writeLog(WexUtils::WARN, "EdgeSendMassHandle: message id %1% is another sender's", msg_id_);
      return;
  }
  sendReply();
  storeRow();
  SaveMsgToFile();
  fanOut();
}

void EdgeSendMassHandle::sendReply() {
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(msg_id_);
  addParam(send_date_);
  sendResponse();
}

MsgDataCachePtr EdgeSendMassHandle::cacheRecord() const {
  auto r = std::make_shared<MsgDataCache>();
  r->receivers = recv_users_;
  r->firstParam = getParam(0);
  r->senderId = getProperty("_userid_");
  r->tenantId = getProperty("_ssid_");
  r->senderName = getProperty("_username_");
  r->subject = getProperty("Subject");
  r->msgId = msg_id_;
  r->msgType = getProperty("MsgType");
  r->sendDate = send_date_;
  r->content = getContent();
  r->contentType = getProperty("Content-Type");
  r->attachments = getProperty("Attachments");
  r->extData = getProperty("extdata");
  return r;
}

void EdgeSendMassHandle::storeRow() {
  MsgDBRecord r;
  r.msgId = msg_id_;
  r.sourceMsgId = getProperty("SourceMsgID");
  if (r.sourceMsgId.empty()) r.sourceMsgId = kZeroGuid;
  r.tenantId = getProperty("_ssid_");
  r.senderId = getProperty("_userid_");
  r.senderName = getProperty("_username_");
  r.sendDate = send_date_;
  r.msgType = getProperty("MsgType");
  r.msgFlag = getProperty("MsgFlag");
  r.attachmentCount = std::to_string(utils_->splitString(getProperty("Attachments"), "|").size());
  r.dataPath = data_path_;
  r.extData = getProperty("extdata");
  r.contentType = getProperty("Content-Type");
  r.content = getContent();
  r.contentLength = getProperty("Content-Length");
  r.isSaveToDb = "1";
  r.receivers = recv_users_;
  for (const Receiver& receiver : receivers_) {
    if (!receiver.named) continue;
    if (!r.receiverNames.empty()) r.receiverNames += ',';
    r.receiverNames += receiver.name;
  }
  MessageDB::TablesOfMonth(MessageDB::MonthOf(WexCommon::ParseLeadingInt(send_date_)), r.tables);
  messageDB().NewMsg(r.tenantId, r);
}

void EdgeSendMassHandle::SaveMsgToFile() {
  if (!messageStore().SaveMsgFile(data_path_, msg_id_,
                                  MassMsgFileHeaders(*request_buffer_, recv_users_, data_path_, send_date_),
                                  getContent()))
    utils_->writeLog(WexUtils::ERROR, "EdgeSendMassHandle: SaveMsgToFile file_stream.open error");
}

void EdgeSendMassHandle::buildNewMsgNotice() {
  startNewMsgNotice(msg_id_, getProperty("_userid_"), getProperty("_ssid_"), getProperty("_username_"), send_date_,
                    data_path_);
  setProperty("AckParam", "");
  for (const char* internal : {"_ssid_", "_userid_", "_platform_", "_opertime_", "_username_"})
    setProperty(internal, "");
}

void EdgeSendMassHandle::fanOut() {
  buildNewMsgNotice();
  const std::string sender = getProperty("_userid_");
  const std::string ssid = getProperty("_ssid_");
  const bool paced = receivers_.size() > kMaxDirectNotices;
  MassSendQueue::NoticePtr queued;
  if (paced) {
    auto notice = std::make_shared<WexNetIO::ResponseBuffer>(*response_buffer_);
    notice->connection_.reset();
    notice->headers_["_ssid_"] = ssid;
    notice->headers_["_resource_type_"] = "3";
    queued = notice;
  }
  MassSendQueue::Receivers pacedReceivers;
  for (const Receiver& r : receivers_) {
    // The sender is no receiver of the own mass message.
    if (r.named && CompareNoCase(r.id, sender) == 0) continue;
    setProperty("_ssid_", ssid);
    setProperty("_userid_", r.id);
    setProperty("_platform_", "");
    setProperty("_opertime_", "");
    setProperty("_username_", r.name);
    SaveNotifyMsgForMask(800, ssid, sender, r.id, WexCommon::kPcBit | WexCommon::kMobBit, msg_id_);
    if (paced) {
      pacedReceivers.emplace_back(r.id, r.name);
      continue;
    }
    setPropertyInt("_resource_type_", WexCommon::kPcBit | WexCommon::kMobBit);
    sendToServer("2");
  }
  // Queued once every file is written: the first tick then takes its 500
  // from the whole message.
  const std::size_t refused =
      pacedReceivers.size() - (paced ? MassSendQueue::instance().enqueueAll(queued, pacedReceivers) : 0);
  if (refused > 0)
    utils_->writeLog(WexUtils::WARN,
                     "EdgeSendMassHandle: the mass queue is full: %1% notices of message %2% are not queued; "
                     "their notice files wait for the receivers",
                     refused, msg_id_);
  const std::string platform = getProperty("_platform_");
  const int32_t mask = WexCommon::otherPlatformsMask(WexCommon::platformOfDeviceType(platform));
  setProperty("_userid_", sender);
  setProperty("_platform_", platform);
  setProperty("_username_", getProperty("_username_"));
  SaveNotifyMsgForMask(800, ssid, sender, sender, mask, msg_id_);
  setPropertyInt("_resource_type_", mask);
  sendToServer("2");
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
