/*
 * Answers the push server's commands and binds each command code to a handler and its permitted
 * senders. A handler goes on only if acceptRequest agrees, and reads parameters and properties
 * after that. Too few parameters give error 220 and unusable values 201; otherwise user state goes
 * through UserPositionMgr and notifications through PushMsgMgr. The tenant and user come from the
 * request's properties, not from its parameters.
 */
#include "PushHandlers.h"

#include <set>

#include "PushMsgMgr.h"
#include "PushText.h"
#include "UserPositionMgr.h"
#include "common/HandlerRegistration.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoPushServer {

using WexNetIO::RequestBufferPtr;

namespace {

// Who may send what: pushes come from status servers, the user commands
// through login servers, certificates and tenant changes from the API
// server.
const std::set<std::string> kStatusServers = {"3"};
const std::set<std::string> kLoginServers = {"2"};
const std::set<std::string> kApiServers = {"10"};

}  // namespace

// Reads request_buffer_, so it must follow a successful acceptRequest. Parameters are added after
// it and before sendResponse.
void PushHandlerBase::startReply() {
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
}

void PushIOSMsgHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // The status server is not kept waiting for the checks.
  startReply();
  addParam(getParam(0));
  sendResponse();
  // The reply is already out, so a request that fails here or at the content check gets a second
  // frame with the error.
  if (request->params_.size() < 3) {
    sendErrorReply(220);
    return;
  }
  const std::string token = getParam(0);
  const std::string bundleId = getParam(1);
  const std::string rule = getParam(2);
  const std::string tenantId = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  if (request->content_.empty()) {
    sendErrorReply(201);
    return;
  }
  const std::string alert = CutAlert(request->content_);
  // Asked for only after the checks, so a refused request never reaches the badge logic.
  const int32_t badge = UserPositionMgr::instance().BadgeForPush(tenantId, userId, rule);
  // This only queues the notification. Nothing is reported back to the status server if it is
  // dropped or cannot be delivered later.
  PushMsgMgr::instance().PushMsg(tenantId, bundleId, token, alert, badge);
}

void PushNteMsgHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // Only the presence of a parameter counts; its value is not looked at and nothing is queued.
  if (request->params_.empty()) {
    sendErrorReply(220);
    return;
  }
  startReply();
  addParam("0");
  sendResponse();
}

void PositionHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // The handler is registered for 902 and 903 only, so the other branch means 903.
  if (request->command_ == 902) {
    setPosition();
  } else {
    getPosition();
  }
}

void PositionHandler::setPosition() {
  if (request_buffer_->params_.size() < 2) {
    sendErrorReply(220);
    return;
  }
  // Both values are parsed into locals before anything is stored, so a bad second coordinate
  // cannot leave half a position behind.
  double first = 0;
  double second = 0;
  if (!ParseCoordinate(getParam(0), first) || !ParseCoordinate(getParam(1), second)) {
    sendErrorReply(201);
    return;
  }
  UserPositionMgr::instance().SetPosition(getProperty("_ssid_"), getProperty("_userid_"), first,
                                          second);
  startReply();
  sendResponse();
}

void PositionHandler::getPosition() {
  // The parameter is required but only echoed as the first reply value; it does not choose whose
  // position is read.
  if (request_buffer_->params_.empty()) {
    sendErrorReply(220);
    return;
  }
  const auto position =
      UserPositionMgr::instance().GetPosition(getProperty("_ssid_"), getProperty("_userid_"));
  startReply();
  addParam(getParam(0));
  addParam(FormatCoordinate(position.first));
  addParam(FormatCoordinate(position.second));
  sendResponse();
}

void BadgeHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (request->params_.empty()) {
    sendErrorReply(220);
    return;
  }
  // The parameter supplies the count alone. The reply goes out after the call, so it confirms a
  // badge that has been handed over.
  UserPositionMgr::instance().SetBadge(getProperty("_ssid_"), getProperty("_userid_"),
                                       ParseRequestInt(getParam(0)));
  startReply();
  sendResponse();
}

void BackgroundHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  startReply();
  sendResponse();
}

HandlerManager& HandlerManager::instance() {
  static HandlerManager manager;
  return manager;
}

// The registration object gathers the outcome of each line, and ok() is asked once at the end. A
// new command needs its line here, with the set of senders that may use it.
bool HandlerManager::RegisterHandlers() {
  WexCommon::HandlerRegistration r;
  r.open<HACCheckClientLiveHandler>(113);
  r.open<LoginHandler>(8);
  r.open<HACLoginHandler>(16);
  // Both cache commands share one handler type, yet each code needs a registration of its own.
  r.from<ApiUpdateCacheHandler>(1004, kApiServers);
  r.from<ApiUpdateCacheHandler>(1005, kApiServers);
  r.from<PushIOSMsgHandler>(900, kStatusServers);
  // No sender is named for 901: any server that passed its edge login.
  r.afterEdgeLogin<PushNteMsgHandler>(901);
  r.from<PositionHandler>(902, kLoginServers);
  r.from<PositionHandler>(903, kLoginServers);
  r.from<BadgeHandler>(904, kLoginServers);
  r.from<BackgroundHandler>(905, kLoginServers);
  r.from<AuthPushCertHandler>(1222, kApiServers);
  return r.ok();
}

}  // namespace VoPushServer
}  // namespace TorvikServer
