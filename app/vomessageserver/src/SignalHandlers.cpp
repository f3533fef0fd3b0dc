// Instructions between users that are not stored messages: the audio
// signal (129 to 830), the audio/video invitation (607 to 822) and its
// answer (608 to 823 and 824), and the command message (609 to 825). Each
// notice is also kept as a pending notice for the platforms it goes to.
#include "CustomerPush.h"
#include "MessageHandlers.h"
#include "UserDirectory.h"
#include "common/StorePaths.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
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
  ack_id_ = utils_->randUuidToString();
  replyAV(*this, send_time_);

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
  const std::string word = getParam(0);
  CustomerPush& push = CustomerPush::instance();
  if (push.enabled() && (word == "AudioReq" || word == "VideoReq")) {
    CustomerPush::Push p;
    p.trigger = CustomerPush::Trigger::AudioVideo;
    p.senderTenant = getProperty("_ssid_");
    p.senderId = getProperty("_userid_");
    p.receiverTenant = tenant;
    p.receiverId = user;
    push.push(std::move(p));
  }
  SaveNotifyMsgForMask(822, tenant, getProperty("_userid_"), user, kPcBit | kMobBit, ack_id_);
  setProperty("_userid_", user);
  setProperty("_ssid_", tenant);
  setPropertyInt("_resource_type_", kPcBit | kMobBit);
  sendToServer("2");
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
  ack_id_ = utils_->randUuidToString();
  replyAV(*this, send_time_);
  const std::string answerer = getProperty("_userid_");
  const std::string answererTenant = getProperty("_ssid_");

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
  SaveNotifyMsgForMask(823, tenant, answerer, user, inviterMask, ack_id_);
  setProperty("_userid_", user);
  setProperty("_ssid_", tenant);
  setPropertyInt("_resource_type_", inviterMask);
  sendToServer("2");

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
  SaveNotifyMsgForMask(824, answererTenant, answerer, answerer, ownMask, ack_id_);
  setProperty("_userid_", answerer);
  setProperty("_ssid_", answererTenant);
  setPropertyInt("_resource_type_", ownMask);
  sendToServer("2");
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
  const std::string sendTime = std::to_string(utils_->DateTimeMsecs());
  const std::string senderPlatform = WexCommon::platformOfDeviceType(getProperty("_platform_"));
  const int32_t senderBit = WexCommon::platformMask(senderPlatform);
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(getParam(0));
  addParam(getParam(1));
  addParam(sendTime);
  for (const char* copied : {"_ssid_", "_userid_", "_platform_"}) setProperty(copied, getProperty(copied));
  setPropertyInt("_resource_type_", senderBit);
  sendResponse();

  const std::string receiveUsers = joinReceiverList(tenants, ids, names);
  const std::string senderTenant = getProperty("_ssid_");
  const std::string sender = getProperty("_userid_");
  const bool meeting = getParam(0) == "MeetReq";
  CustomerPush& push = CustomerPush::instance();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    int32_t mask = WexCommon::ParseLeadingInt32(masks[i]);
    if (mask == 0) mask = kPcBit | kMobBit;
    // The sender's own platform has the command already.
    if (WexCommon::CompareNoCase(tenants[i], senderTenant) == 0 && WexCommon::CompareNoCase(ids[i], sender) == 0 &&
        senderPlatform != "web")
      mask &= ~senderBit;
    if (meeting && push.enabled()) {
      CustomerPush::Push p;
      p.trigger = CustomerPush::Trigger::Meeting;
      p.senderTenant = senderTenant;
      p.senderId = sender;
      p.receiverTenant = tenants[i];
      p.receiverId = ids[i];
      push.push(std::move(p));
    }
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
    setPropertyInt("_resource_type_", mask);
    // The notice goes back on the link of the login server that forwarded
    // the command; the files after it, since storing takes the mask out.
    sendResponse();
    SaveNotifyMsgForMask(825, tenants[i], sender, ids[i], mask, getParam(1));
  }
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
