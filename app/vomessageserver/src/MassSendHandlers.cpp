// 605, the mass message: the question of its receivers (257), their answer,
// and the send that follows it.
#include <memory>

#include "CustomerPush.h"
#include "MassSendQueue.h"
#include "MessageHandlers.h"
#include "MsgFiles.h"
#include "common/ClaimRelease.h"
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
  FirstSend first;
  const MsgDataCachePtr record = cacheRecord();
  switch (claimMessageId(msg_id_, record, *hold_, first)) {
    case IdClaim::Fresh: break;
    case IdClaim::InFlight:
      // The stage holds this send until the first left, and then tells it
      // the first's outcome (followEarlier).
      utils_->writeLog(WexUtils::INFO, "EdgeSendMassHandle: message id %1% is being stored; this send waits for it",
                       msg_id_);
      break;
    case IdClaim::Repeat: {
      // Answered as the first send was, in its turn among the sender's
      // answers.
      msg_id_ = first.msgId;
      send_date_ = first.sendDate;
      auto copy = heapCopy();
      WexCommon::StoreOrder::WhenFirst(WexCommon::StoreStage::TurnOf(request_buffer_), [copy] { copy->sendReply(); });
      return;
    }
    case IdClaim::Taken:
      sendErrorReply(201);
      utils_->writeLog(WexUtils::WARN, "EdgeSendMassHandle: message id %1% is another sender's", msg_id_);
      return;
  }
  // The record the claim cached goes again unless the stage takes the
  // message, whose done then decides.
  WexCommon::ClaimRelease release([hold = hold_] { hold->release(false); });
  if (store(!chosen.empty(), record)) release.keep();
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

MsgDBRecord EdgeSendMassHandle::dbRecord(bool revoked) const {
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
  if (revoked) r.msgStatus = "1";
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
  return r;
}

void EdgeSendMassHandle::buildNewMsgNotice() {
  startNewMsgNotice(msg_id_, getProperty("_userid_"), getProperty("_ssid_"), getProperty("_username_"), send_date_,
                    data_path_);
  setProperty("AckParam", "");
  for (const char* internal : {"_ssid_", "_userid_", "_platform_", "_opertime_", "_username_"})
    setProperty(internal, "");
}

std::shared_ptr<EdgeSendMassHandle> EdgeSendMassHandle::heapCopy() const {
  auto copy = std::make_shared<EdgeSendMassHandle>();
  copy->send_date_ = send_date_;
  copy->msg_id_ = msg_id_;
  copy->recv_users_ = recv_users_;
  copy->receivers_ = receivers_;
  copy->data_path_ = data_path_;
  copy->hold_ = hold_;
  copy->request_buffer_ = request_buffer_;
  copy->response_buffer_->connection_ = response_buffer_->connection_;
  return copy;
}

bool EdgeSendMassHandle::store(bool askTable, const MsgDataCachePtr& record) {
  auto copy = heapCopy();
  auto claims = std::make_shared<MsgClaims>();
  const WexCommon::MessageStore files = messageStore();
  const std::string sender = getProperty("_userid_");
  const std::string ssid = getProperty("_ssid_");
  buildNewMsgNotice();
  const auto frame = noticeFrame();
  auto notice = [&](const std::string& user, std::vector<std::pair<std::string, std::string>> own, int32_t mask) {
    return holdNotice(frame, std::move(own), ssid, sender, user, mask);
  };
  auto receivers = std::make_shared<std::vector<HeldNoticePtr>>();
  for (const Receiver& r : receivers_) {
    // The sender is no receiver of the own mass message.
    if (r.named && CompareNoCase(r.id, sender) == 0) continue;
    receivers->push_back(notice(r.id,
                                {{"_ssid_", ssid}, {"_userid_", r.id}, {"_platform_", ""}, {"_opertime_", ""},
                                 {"_username_", r.name}},
                                WexCommon::kPcBit | WexCommon::kMobBit));
  }
  const std::string platform = getProperty("_platform_");
  const HeldNoticePtr own = notice(sender,
                                   {{"_ssid_", ssid}, {"_userid_", sender}, {"_platform_", platform}, {"_opertime_", ""},
                                    {"_username_", getProperty("_username_")}},
                                   WexCommon::otherPlatformsMask(WexCommon::platformOfDeviceType(platform)));

  WexCommon::StoreStage::Message m;
  m.database = ssid;
  m.key = msg_id_;
  m.turn = WexCommon::StoreStage::TurnOf(request_buffer_);
  m.orderedBy.push_back(senderOrder());
  // The paced queue of a large message builds its own frames: a frame per
  // receiver is not kept until the release. Its notices leave paced and
  // hold no receiver's lane; a smaller message's each keep their lane's
  // order.
  const bool direct = receivers->size() <= kMaxDirectNotices;
  if (direct) {
    for (const HeldNoticePtr& n : *receivers)
      m.notices.push_back({WexCommon::StoreStage::Lane(n->tenant, n->user), [n] { sendNotice(*n); }});
    m.notices.push_back({WexCommon::StoreStage::Lane(own->tenant, own->user), [own] { sendNotice(*own); }});
  }
  m.bytes = request_buffer_->content_.size() * (direct ? 1 + receivers->size() : 2);
  m.kept = keptRow(send_date_);
  m.owner = ownerOfMessage(msg_id_, sender, send_date_);
  auto repeat = [copy](const FirstSend& first) {
    copy->msg_id_ = first.msgId;
    copy->send_date_ = first.sendDate;
    copy->sendReply();
  };
  auto taken = [copy] {
    copy->sendErrorReply(201);
    copy->utils_->writeLog(WexUtils::WARN, "EdgeSendMassHandle: message id %1% is another sender's", copy->msg_id_);
  };
  m.afterEarlier = followEarlier(sender, hold_, record, repeat, taken);
  if (askTable) m.claim = monthClaim(msg_id_, sender, send_date_, hold_, repeat, taken);
  m.files.push_back(messageFile(
      files, claims, ssid, data_path_, msg_id_, sender,
      [copy] {
        return MassMsgFileHeaders(*copy->request_buffer_, copy->recv_users_, copy->data_path_, copy->send_date_);
      },
      [copy] { return copy->getContent(); }, "EdgeSendMassHandle"));
  for (const HeldNoticePtr& n : *receivers) {
    m.files.push_back(noticeFiles(files, claims, n, msg_id_, direct));
    // Its files keep no lane's order either: a lane's later messages do not
    // wait behind them.
    if (!direct) m.files.back().lane.clear();
  }
  m.files.push_back(noticeFiles(files, claims, own, msg_id_));
  setMessageRows(m, [copy](bool revoked) { return copy->dbRecord(revoked); });
  m.undo = [copy, files, claims, receivers, own] {
    std::vector<HeldNoticePtr> all = *receivers;
    all.push_back(own);
    undoFiles(files, *claims, all);
  };
  m.done = [copy, frame, claims, receivers, own, ssid](bool stored, bool withdrawn) {
    copy->hold_->release(stored);
    if (!stored) {
      if (claims->taken) {
        copy->sendErrorReply(201);
        copy->utils_->writeLog(WexUtils::WARN, "EdgeSendMassHandle: message id %1% is another message's in the store",
                               copy->msg_id_);
        return;
      }
      copy->sendErrorReply(501);
      copy->utils_->writeLog(WexUtils::ERROR, "EdgeSendMassHandle: message %1% not stored", copy->msg_id_);
      return;
    }
    copy->sendReply();
    if (withdrawn || receivers->size() <= kMaxDirectNotices) return;
    copy->announce(frame, *receivers, ssid);
    sendNotice(*own);
  };
  WexCommon::ThrowAtTestSeam(msg_id_);
  if (storeStage().submit(std::move(m))) return true;
  sendErrorReply(501);
  return false;
}

void EdgeSendMassHandle::announce(const std::shared_ptr<const WexNetIO::ResponseBuffer>& frame,
                                  const std::vector<HeldNoticePtr>& receivers, const std::string& ssid) {
  if (receivers.size() <= kMaxDirectNotices) {
    for (const HeldNoticePtr& n : receivers) sendNotice(*n);
    return;
  }
  // The notices of a large message go through the paced queue; their
  // files are all written, so the first tick takes its share from the
  // whole message, and a notice the queue loses waits in its file for the
  // receiver's next fetch (600).
  auto queued = std::make_shared<WexNetIO::ResponseBuffer>(*frame);
  queued->headers_["_ssid_"] = ssid;
  queued->headers_["_resource_type_"] = "3";
  MassSendQueue::Receivers paced;
  for (const HeldNoticePtr& n : receivers) {
    std::string name;
    for (const auto& header : n->own)
      if (header.first == "_username_") name = header.second;
    paced.emplace_back(n->user, name);
  }
  const std::size_t refused = paced.size() - MassSendQueue::instance().enqueueAll(queued, paced);
  if (refused > 0)
    utils_->writeLog(WexUtils::WARN,
                     "EdgeSendMassHandle: the mass queue is full: %1% notices of message %2% are not queued; "
                     "their notice files wait for the receivers",
                     refused, msg_id_);
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
