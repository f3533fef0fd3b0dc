/*
 * Turns the notice in request_buffer_ into a mobile push. The public routines look up the
 * receiver's registration, stop when the receiver is also the sender, and build the alert from the
 * notice's parameters and Subject. From there the alert goes either into a command 900 frame sent
 * through netio_, or as a job to the push workers. PushMsgToIOS() differs: it takes its receiver
 * and text as arguments and does not need a notice.
 */
#include "NetMsgHandler.h"

#include "JPushSender.h"
#include "PushWorkers.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/NetIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

const char* const kDefaultAlert = "您有新的消息！";

namespace {

constexpr const char* kAvAlert = "Commad Notify!";

}  // namespace

std::string NetMsgHandler::subjectOr(const char* fallback) const {
  const std::string subject = getProperty("Subject");
  return subject.empty() ? std::string(fallback) : subject;
}

namespace {

// A notice with too few parameters yields an empty string here instead of an access past the end,
// so alerts and sender checks work on short notices too.
std::string param(const WexNetIO::RequestBuffer& r, std::size_t i) {
  return i < r.params_.size() ? r.params_[i] : std::string();
}

bool callWithCaller(uint16_t command) { return command == 822 || command == 823; }

}  // namespace

// For an 804 with parameter 1 "Team", parameter 5 "Ann" and subject "Hi" the alert is
// "Team-Ann:Hi"; the separators stay even when a parameter is missing.
std::string messageAlert(const WexNetIO::RequestBuffer& notice, const std::string& subject) {
  if (notice.command_ == 804) return param(notice, 1) + "-" + param(notice, 5) + ":" + subject;
  return param(notice, 3) + ":" + subject;
}

std::string callAlert(const WexNetIO::RequestBuffer& notice, const std::string& subject) {
  return callWithCaller(notice.command_) ? param(notice, 4) + ":" + subject : subject;
}

// Commands not named here, such as 821, 824 and 825, give an empty sender. ownNotice() then finds
// no match for a non-empty user id, so those notices are pushed without the sender check.
std::string noticeSender(const WexNetIO::RequestBuffer& notice) {
  if (notice.command_ == 800) return param(notice, 1);
  if (notice.command_ == 804 || callWithCaller(notice.command_)) return param(notice, 3);
  return std::string();
}

void NetMsgHandler::sendPush(const PushInfo& push, const std::string& badge,
                             const std::string& tenantId, const std::string& userId,
                             const std::string& alert) {
  WexNetIO::ResponseBufferPtr frame = newFrame(900);
  frame->params_ = {push.pushId, push.bundleId, badge};
  setHeader(*frame, "IDevPush", push.devPush ? "1" : "0");
  setHeader(*frame, "_ssid_", tenantId);
  setHeader(*frame, "_userid_", userId);
  // The length is in bytes, not characters: the seven characters of kDefaultAlert are 21 bytes in
  // UTF-8.
  setHeader(*frame, "Content-Length", std::to_string(alert.size()));
  frame->content_ = alert;
  auto request = std::make_shared<WexNetIO::EdgeRequest>();
  request->response_ = frame;
  request->request_ = request_buffer_;
  // PushMsgToIOS() can get here without a request, so the sequence falls back to 0.
  request->sequence_ = request_buffer_ ? request_buffer_->sequence_ : 0;
  request->time_ = WexNetIO::edgeNowMs() / 1000;
  netio_->SendEdgeRequest(kPushServerType, request, true);
}

bool NetMsgHandler::registration(const std::string& tenantId, const std::string& userId,
                                 const char* deviceType, const char* routine, PushInfo& push) {
  if (!UserDataCacheMgr::instance().GetPushInfo(
          UserDataCacheMgr::pushKey(userId, tenantId, deviceType), push))
    return false;
  // A registration that exists but lacks one of the two ids is logged, while a user without a
  // registration is passed over silently, without a log line.
  if (!push.pushId.empty() && !push.bundleId.empty()) return true;
  utils_->writeLog(WexUtils::ERROR, "NetMsgHandler::%1%() - push_id or bundle_id is empty",
                   std::string(routine));
  return false;
}

// Dereferences request_buffer_, so a request must be set before the notice routines run. The
// comparison ignores case.
bool NetMsgHandler::ownNotice(const std::string& userId) const {
  return utils_->compareNoCase(noticeSender(*request_buffer_), userId) == 0;
}

void NetMsgHandler::PushNteMsgToIOS() {
  const std::string tenantId = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  PushInfo push;
  if (!registration(tenantId, userId, "4", "PushNteMsgToIOS", push)) return;
  if (ownNotice(userId)) return;
  sendPush(push, "+1", tenantId, userId, messageAlert(*request_buffer_, subjectOr(kDefaultAlert)));
}

void NetMsgHandler::PushAVMsgToIOS() {
  const std::string tenantId = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  PushInfo push;
  if (!registration(tenantId, userId, "5", "PushAVMsgToIOS", push)) return;
  if (ownNotice(userId)) return;
  sendPush(push, "0", tenantId, userId, callAlert(*request_buffer_, subjectOr(kAvAlert)));
}

void NetMsgHandler::PushMsgToIOS(const std::string& tenantId, const std::string& userId,
                                 const std::string& text) {
  PushInfo push;
  if (!registration(tenantId, userId, "4", "PushMsgToIOS", push)) return;
  sendPush(push, "0", tenantId, userId, text.empty() ? std::string(kDefaultAlert) : text);
}

void NetMsgHandler::PushNteMsgToJPush() {
  const std::string tenantId = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  PushInfo push;
  // Looks the registration up directly instead of through registration(), because this path uses
  // the push id alone; a missing bundle id must not stop it.
  if (!UserDataCacheMgr::instance().GetPushInfo(UserDataCacheMgr::pushKey(userId, tenantId, "5"),
                                                push) ||
      push.pushId.empty())
    return;
  if (ownNotice(userId)) return;
  const std::string alert = messageAlert(*request_buffer_, subjectOr(kDefaultAlert));
  // The job owns copies of both strings and captures nothing of the handler, so it may run after
  // this call has returned and the handler has moved on.
  const std::string registrationId = push.pushId;
  PushWorkers::instance().post([registrationId, alert] { sendJPush(registrationId, alert); });
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
