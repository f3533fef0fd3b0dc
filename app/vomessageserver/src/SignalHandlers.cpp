// Instructions between users that are not stored messages: the audio
// signal (129 to 830), the audio/video invitation (607 to 822) and its
// answer (608 to 823 and 824), and the command message (609 to 825). The
// notices of 607 to 609 are also kept as pending notices for the platforms
// they go to, through the storing stage, before the command is answered
// (CommandNotices.h): a notice that cannot be kept refuses the command
// (501), one whose name is taken refuses it (201), and nothing of it is
// kept or sent. The audio signal is live only.
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "CommandNotices.h"
#include "CustomerPush.h"
#include "MessageHandlers.h"
#include "UserDirectory.h"
#include "common/SessionMgr.h"
#include "common/StorePaths.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexCommon::kMobBit;
using WexCommon::kPcBit;

namespace {

// A target must be a user id that can name a notice folder, an active user
// of a tenant this server holds (notice folders are made for no one else):
// 0, else the refusal (201; 501 when the directory did not answer).
int targetRefusal(const std::string& tenantId, const std::string& userId) {
  if (!WexCommon::IsPlainName(userId) || !WexCommon::IsPlainName(tenantId) ||
      WexCommon::SysDataMgr::instance().GetSysSaasItem(tenantId) == nullptr)
    return 201;
  const DirectoryUser user = UserDirectory::instance().lookup(tenantId, userId);
  return user.failed ? 501 : user.found ? 0 : 201;
}

}  // namespace

// ---- 129 --------------------------------------------------------------------------

void AudioSignalHandle::HandleBody() {
  const std::string user = getProperty("user");
  const std::string ssid = getProperty("ssid");
  if (const int refusal = targetRefusal(ssid, user)) {
    sendErrorReply(refusal);
    utils_->writeLog(WexUtils::ERROR, "AudioSignalHandle: ERR_INVALID_PARAM, userid=%1%, ssid=%2%", user, ssid);
    return;
  }
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  for (const char* copied : {"_userid_", "_ssid_", "_platform_"}) setProperty(copied, getProperty(copied));
  sendResponse();

  resetResponse();
  setCommand(830);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  setProperty("user", getProperty("_userid_"));
  setProperty("ssid", getProperty("_ssid_"));
  setProperty("platform", getProperty("_platform_"));
  setContent(getContent());
  setContentLength(static_cast<int64_t>(request_buffer_->content_.size()));
  setProperty("_userid_", user);
  setProperty("_ssid_", ssid);
  setProperty("_platform_", getProperty("platform"));
  setPropertyInt("_resource_type_", kPcBit | kMobBit);
  sendToServer("2");
}

// ---- 607, 608 -----------------------------------------------------------------------

namespace {

// The reply both audio/video commands give: parameters 0 and 1 and the
// send time.
void replyAV(WexCommon::HandlerCommon& h, const std::string& sendTime) {
  const WexNetIO::RequestBufferPtr& r = h.request();
  h.resetResponse();
  h.setCommand(r->command_);
  h.setErrorFlag(r->flag_);
  h.setSequence(r->sequence_);
  h.addParam(h.getParam(0));
  h.addParam(h.getParam(1));
  h.addParam(sendTime);
  h.sendResponse();
}

// The acknowledgement id of an audio/video command's notices, which also
// names their files: a new random id, or (test seam) the text of
// WEX_TEST_AV_ACK_ID, so a test can name a notice that waits already.
std::string avAckId() {
  static const char* const fixed = std::getenv("WEX_TEST_AV_ACK_ID");
  return fixed && *fixed ? std::string(fixed) : WexUtils::Utils::instance().randUuidToString();
}

// The first parameters of notices 822 and 823: parameters 0 and 1, the
// sender and the send time.
void addSenderParams(WexCommon::HandlerCommon& h, const std::string& sendTime) {
  h.addParam(h.getParam(0));
  h.addParam(h.getParam(1));
  h.addParam(h.getProperty("_ssid_"));
  h.addParam(h.getProperty("_userid_"));
  h.addParam(h.getProperty("_username_"));
  h.addParam(h.getProperty("_platform_"));
  h.addParam(sendTime);
}

}  // namespace

void MsgCmdSendAVHandler::HandleBody() {
  const std::string tenant = getParam(2), user = getParam(3);
  if (const int refusal = targetRefusal(tenant, user)) {
    sendErrorReply(refusal);
    utils_->writeLog(WexUtils::ERROR, "MsgCmdSendAVHandler: ERR_INVALID_PARAM, userid=%1%, ssid=%2%", user, tenant);
    return;
  }
  send_time_ = std::to_string(utils_->DateTimeMsecs());
  ack_id_ = avAckId();

  resetResponse();
  setCommand(822);
  setErrorFlag(request_buffer_->flag_);
  setSequence(0);
  addSenderParams(*this, send_time_);
  setProperty("subject", getProperty("Subject"));
  setProperty("ack", ack_id_);
  setContent(getContent());
  setContentLength(static_cast<int64_t>(request_buffer_->content_.size()));
  setProperty("content-type", getProperty("Content-Type"));
  auto notices = std::make_shared<CommandNotices>(messageStore(), senderOrder());
  notices->add(*response_buffer_, 822, tenant, getProperty("_userid_"), user, kPcBit | kMobBit, ack_id_,
               {{"_userid_", user}, {"_ssid_", tenant}});
  auto copy = heapCopyOf<MsgCmdSendAVHandler>();
  copy->send_time_ = send_time_;
  copy->ack_id_ = ack_id_;
  if (!notices->submit(storeStage(), [copy, tenant, user](int refusal, const CommandNotices& kept) {
        if (refusal) {
          copy->sendErrorReply(refusal);
          return;
        }
        const std::string word = copy->getParam(0);
        CustomerPush& push = CustomerPush::instance();
        if (push.enabled() && (word == "AudioReq" || word == "VideoReq")) {
          CustomerPush::Push p;
          p.trigger = CustomerPush::Trigger::AudioVideo;
          p.senderTenant = copy->getProperty("_ssid_");
          p.senderId = copy->getProperty("_userid_");
          p.receiverTenant = tenant;
          p.receiverId = user;
          push.push(std::move(p));
        }
        replyAV(*copy, copy->send_time_);
        kept.send(nullptr);
      }))
    sendErrorReply(501);
}

void MsgCmdReturnAVHandler::HandleBody() {
  const std::string tenant = getParam(2), user = getParam(3);
  if (const int refusal = targetRefusal(tenant, user)) {
    sendErrorReply(refusal);
    utils_->writeLog(WexUtils::ERROR, "MsgCmdReturnAVHandler: ERR_INVALID_PARAM, userid=%1%, ssid=%2%", user,
                     tenant);
    return;
  }
  send_time_ = std::to_string(utils_->DateTimeMsecs());
  ack_id_ = avAckId();
  const std::string answerer = getProperty("_userid_");
  const std::string answererTenant = getProperty("_ssid_");
  auto notices = std::make_shared<CommandNotices>(messageStore(), senderOrder());

  // 823 to the inviter, on the platform it invited from.
  resetResponse();
  setCommand(823);
  setErrorFlag(request_buffer_->flag_);
  setSequence(0);
  addSenderParams(*this, send_time_);
  addParam(getParam(5));
  setProperty("subject", getProperty("Subject"));
  setProperty("Reason", getProperty("Reason"));
  setProperty("ack", ack_id_);
  setContent(getContent());
  setContentLength(static_cast<int64_t>(request_buffer_->content_.size()));
  setProperty("content-type", getProperty("Content-Type"));
  const int32_t inviterMask = WexCommon::platformMask(WexCommon::platformOfDeviceType(getParam(4)));
  notices->add(*response_buffer_, 823, tenant, answerer, user, inviterMask, ack_id_,
               {{"_userid_", user}, {"_ssid_", tenant}});

  // 824 to the answering user's other platforms, whose clients stop
  // ringing; kept for them like the live notice.
  resetResponse();
  setCommand(824);
  setErrorFlag(request_buffer_->flag_);
  setSequence(0);
  addParam(getParam(0));
  addParam(getParam(1));
  addParam(getProperty("_platform_"));
  addParam(send_time_);
  addParam(getParam(5));
  setProperty("subject", getProperty("Subject"));
  setProperty("Reason", getProperty("Reason"));
  setProperty("ack", ack_id_);
  const int32_t ownMask =
      WexCommon::otherPlatformsMask(WexCommon::platformOfDeviceType(getProperty("_platform_")));
  // A user answering an own invitation keeps the 823 where both would lie
  // under the one name.
  const bool self = WexCommon::CompareNoCase(tenant, answererTenant) == 0 &&
                    WexCommon::CompareNoCase(user, answerer) == 0;
  notices->add(*response_buffer_, 824, answererTenant, answerer, answerer, ownMask, ack_id_,
               {{"_userid_", answerer}, {"_ssid_", answererTenant}}, self ? ownMask & ~inviterMask : ownMask);
  auto copy = heapCopyOf<MsgCmdReturnAVHandler>();
  copy->send_time_ = send_time_;
  copy->ack_id_ = ack_id_;
  if (!notices->submit(storeStage(), [copy](int refusal, const CommandNotices& kept) {
        if (refusal) {
          copy->sendErrorReply(refusal);
          return;
        }
        replyAV(*copy, copy->send_time_);
        kept.send(nullptr);
      }))
    sendErrorReply(501);
}

// ---- 609 --------------------------------------------------------------------------

void MsgSendCmdHandler::HandleBody() {
  const std::vector<std::string> tenants = utils_->splitString(getParam(2), ";");
  const std::vector<std::string> ids = utils_->splitString(getParam(3), ";");
  const std::vector<std::string> names = utils_->splitString(getParam(4), ";");
  const std::vector<std::string> masks = utils_->splitString(getProperty("DeviceType"), ";");
  if (tenants.size() != ids.size() || ids.size() != names.size() || names.size() != masks.size()) {
    sendErrorReply(201);
    return;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (const int refusal = targetRefusal(tenants[i], ids[i])) {
      sendErrorReply(refusal);
      utils_->writeLog(WexUtils::ERROR, "MsgSendCmdHandler: ERR_INVALID_PARAM, userid=%1%, ssid=%2%", ids[i],
                       tenants[i]);
      return;
    }
  }
  // The acknowledgement id names the notice files: a plain name, or none
  // is kept.
  if (!ids.empty() && !WexCommon::IsPlainName(getParam(1))) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::WARN, "MsgSendCmdHandler: acknowledgement id refused: not a plain name");
    return;
  }
  const std::string sendTime = std::to_string(utils_->DateTimeMsecs());
  const std::string senderPlatform = WexCommon::platformOfDeviceType(getProperty("_platform_"));
  const int32_t senderBit = WexCommon::platformMask(senderPlatform);
  const std::string receiveUsers = joinReceiverList(tenants, ids, names);
  const std::string senderTenant = getProperty("_ssid_");
  const std::string sender = getProperty("_userid_");
  auto notices = std::make_shared<CommandNotices>(messageStore(), senderOrder());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    int32_t mask = WexCommon::ParseLeadingInt32(masks[i]);
    if (mask == 0) mask = kPcBit | kMobBit;
    // The sender's own platform has the command already.
    if (WexCommon::CompareNoCase(tenants[i], senderTenant) == 0 && WexCommon::CompareNoCase(ids[i], sender) == 0 &&
        senderPlatform != "web")
      mask &= ~senderBit;
    resetResponse();
    setCommand(825);
    setErrorFlag(request_buffer_->flag_);
    setSequence(request_buffer_->sequence_);
    addParam(getParam(0));
    addParam(getParam(1));
    addParam(senderTenant);
    addParam(sender);
    addParam(getProperty("_username_"));
    addParam(getProperty("_platform_"));
    addParam(sendTime);
    for (const char* copied : {"subject", "extdata", "content-type"}) setProperty(copied, getProperty(copied));
    setProperty("receive-users", receiveUsers);
    setProperty("ack", getParam(1));
    setContent(getContent());
    setContentLength(static_cast<int64_t>(request_buffer_->content_.size()));
    setProperty("_ssid_", tenants[i]);
    setProperty("_userid_", ids[i]);
    notices->add(*response_buffer_, 825, tenants[i], sender, ids[i], mask, getParam(1));
  }
  auto copy = heapCopyOf<MsgSendCmdHandler>();
  if (!notices->submit(storeStage(), [copy, tenants, ids, sendTime, senderBit](int refusal,
                                                                               const CommandNotices& kept) {
        if (refusal) {
          copy->sendErrorReply(refusal);
          return;
        }
        const std::string senderTenant = copy->getProperty("_ssid_");
        const std::string sender = copy->getProperty("_userid_");
        CustomerPush& push = CustomerPush::instance();
        for (std::size_t i = 0; copy->getParam(0) == "MeetReq" && push.enabled() && i < ids.size(); ++i) {
          CustomerPush::Push p;
          p.trigger = CustomerPush::Trigger::Meeting;
          p.senderTenant = senderTenant;
          p.senderId = sender;
          p.receiverTenant = tenants[i];
          p.receiverId = ids[i];
          push.push(std::move(p));
        }
        copy->resetResponse();
        copy->setCommand(copy->request()->command_);
        copy->setErrorFlag(copy->request()->flag_);
        copy->setSequence(copy->request()->sequence_);
        copy->addParam(copy->getParam(0));
        copy->addParam(copy->getParam(1));
        copy->addParam(sendTime);
        for (const char* copied : {"_ssid_", "_userid_", "_platform_"})
          copy->setProperty(copied, copy->getProperty(copied));
        copy->setPropertyInt("_resource_type_", senderBit);
        copy->sendResponse();
        // The notices go back on the link of the login server that
        // forwarded the command.
        if (copy->response()->connection_) kept.send(copy->response()->connection_);
      }))
    sendErrorReply(501);
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
