/*
 * Passes client commands on to backend servers chosen by a peer type string, or to another area's
 * login server. Most handlers only fill in a Route and call forward, which accepts the request,
 * checks the login where the route asks for it, adds headers and ends in forwardTracked. The
 * message and group handlers use loggedInOrRelayed as their entry instead, since some of their
 * commands may arrive from another area's login server, and then pick the area themselves. A
 * request must pass acceptRequest before its properties or connection are used. Replies from the
 * backends come back through EdgeDefaultHandle.
 */
#include "ForwardHandlers.h"

#include <atomic>

#include "PagedFetch.h"
#include "UserDataCacheMgr.h"
#include "common/ServerConfig.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::RequestBufferPtr;

namespace {

// Atomic, so the setting can be changed while requests are reading it.
std::atomic<bool> g_smsCodeBeforeLogin{true};

// The session types of a user's platform entries, each followed by ";".
std::string platformList(const UserDataCache& user) {
  // Entries keyed A and B give "A;B;", with the separator after the last one too; a user without
  // entries gives an empty string.
  std::string out;
  for (const auto& p : user.platforms) out += p.first + ";";
  return out;
}

}  // namespace

void setSmsCodeBeforeLogin(bool allowed) { g_smsCodeBeforeLogin = allowed; }

void ForwardHandle::forward(const RequestBufferPtr& request, const Route& route) {
  if (!acceptRequest(request)) return;
  forwardAccepted(route);
}

void ForwardHandle::forwardAccepted(const Route& route) {
  const std::string userKey = connectionUserKey();
  // An empty key means the connection has no logged-in user. Routes that don't need a login go on
  // with the empty key.
  if (route.needsLogin && userKey.empty()) {
    sendErrorReply(302);
    return;
  }
  fillForward(route.body);
  if (route.identity) addIdentityHeaders(userKey, route.userName);
  if (route.clientAddress) {
    // The connection may already be gone; the header is then sent empty.
    const auto c = requestConnection();
    setProperty("_ip_", c ? c->ip() : std::string());
  }
  forwardTracked(route.peerType, route.keepFrames);
}

bool ForwardHandle::loggedInOrRelayed(bool areaMayPass, const char* relayType,
                                      std::string& userKey) {
  // The login is looked at first, so a connection with a user key is handled as a client even for
  // commands an area may pass on. On false the frame has been dealt with, and the caller must
  // return without answering again.
  userKey = connectionUserKey();
  if (!userKey.empty()) return true;
  if (areaMayPass && fromAreaLoginServer())
    relayFromArea(relayType);
  else
    sendErrorReply(302);
  return false;
}

void DefaultOrgHandle::HandleMessage(const RequestBufferPtr& request) {
  // In Route's order: peer type "4", login needed, identity headers without the user name, body
  // included.
  forward(request, {"4", true, true, false, true});
}

void GetAllOrgHandle::HandleMessage(const RequestBufferPtr& request) {
  forward(request, {"4", true, true, false, true});
}

void GetSMSCodeOrgHandle::HandleMessage(const RequestBufferPtr& request) {
  // The setting is read per request, so a change applies from the next one. While it is true,
  // needsLogin is false and an anonymous client passes; otherwise that client gets 302.
  Route route{"4", !g_smsCodeBeforeLogin.load(), false, false, true};
  // The organisation server limits the codes one address asks for.
  route.clientAddress = true;
  forward(request, route);
}

void GetScanCodeHandle::HandleMessage(const RequestBufferPtr& request) {
  // Served without a login, so there is no identity to add, and the body stays behind.
  forward(request, {"4", false, false, false, false});
}

void DefaultStatusHandle::HandleMessage(const RequestBufferPtr& request) {
  forward(request, {"3", true, true, false, true});
}

void GetSSIDUserCountHandle::HandleMessage(const RequestBufferPtr& request) {
  forward(request, {"3", true, true, false, true});
}

void GetLoginServerUserCountHandle::HandleMessage(const RequestBufferPtr& request) {
  forward(request, {"3", true, true, false, true});
}

void GetAllUserCountHandle::HandleMessage(const RequestBufferPtr& request) {
  forward(request, {"3", true, true, false, true});
}

void DefaultPushHandle::HandleMessage(const RequestBufferPtr& request) {
  forward(request, {"7", true, true, false, false});
}

void UndoFileHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!request) {
    utils_->writeLog(WexUtils::ERROR, "UndoFileHandler: RequestBufferPtr is NULL!");
    return;
  }
  if (request->state_ == WexNetIO::kRequestStateError)
    utils_->writeLog(WexUtils::ERROR, "UndoFileHandler: kRequestStateError");
  if (!acceptRequest(request)) return;
  // A non-empty groupid selects peer type "6", otherwise "5". The last true is keepFrames.
  forwardAccepted({getProperty("groupid").empty() ? "5" : "6", true, true, true, true, true});
}

void DefaultMsgHandle::HandleMessage(const RequestBufferPtr& request) {
  std::string userKey;
  // Of these commands only 603 is taken from another area; any other one without a login gets 302.
  if (!acceptRequest(request) || !loggedInOrRelayed(request->command_ == 603, "5", userKey)) return;
  fillForward(true);
  addIdentityHeaders(userKey, true);
  if (request->command_ == 600) {
    // The pending notices grow with what is stored for the user: fetched
    // in pages, at the pace the client reads them.
    const WexNetIO::EdgeRequestPtr fetch = makeClientRequest(request->sequence_, true);
    PagedFetch::ask(*this, *fetch, "5");
    PagedFetch::send(fetch);
    return;
  }
  // A sender in this area falls through to the local forward below. For another area the handler
  // returns even if that area can't be reached, so the frame is logged and not sent to the local
  // server instead.
  if (request->command_ == 603 && interconnectOn()) {
    const std::string area = areaOf(getProperty("SenderID"));
    if (area != config_->AreaID) {
      if (!forwardToArea(area)) {
        static const std::string text = ansiLogText(
            "CMD_MSG_SETMSGREADED 未连接到区域服务器 发送者ID:[%1%] 接收者ID:[%2%] 区域ID: [%3%]");
        utils_->writeLog(WexUtils::ERROR, text.c_str(), WexCommon::userIdOfKey(userKey),
                         request->params_.empty() ? std::string() : request->params_[0], area);
      }
      return;
    }
  }
  forwardTracked("5");
}

void SendMsgHandle::HandleMessage(const RequestBufferPtr& request) {
  std::string senderKey;
  if (!acceptRequest(request) || !loggedInOrRelayed(true, "5", senderKey)) return;
  if (request->params_.empty()) {
    utils_->writeLog(WexUtils::ERROR, "HandleSendMsg request_buffer_->params == 0");
    return;
  }
  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  // Copied out inside the read callbacks for use after them; what a callback doesn't fill goes out
  // as an empty header.
  std::string senderPlatforms, senderName;
  cache.ReadUserData(senderKey, [&](const UserDataCache& sender) {
    senderPlatforms = platformList(sender);
    senderName = sender.userName;
  });
  const std::string& receiverId = request->params_[0];
  std::string receiverPlatforms, receiverServer;
  // The cache is looked up by the upper-case id, while the area below is taken from the id as the
  // client sent it.
  cache.ReadUserData(utils_->toUpper(receiverId), [&](const UserDataCache& receiver) {
    receiverPlatforms = platformList(receiver);
    // With several platforms the last entry's server is used. The check is needed because rbegin
    // on an empty container must not be dereferenced.
    if (!receiver.platforms.empty()) receiverServer = receiver.platforms.rbegin()->second.serverName;
  });

  fillForward(true);
  // The name is left out here because it is set below from the cache read.
  addIdentityHeaders(senderKey, false);
  setProperty("_send_platforms_", senderPlatforms);
  setProperty("_recv_login_svr_", receiverServer);
  setProperty("_recv_platforms_", receiverPlatforms);
  setProperty("_username_", senderName);

  const std::string area = areaOf(receiverId);
  if (area == config_->AreaID || !interconnectOn()) {
    forwardTracked("5");
    return;
  }
  if (!forwardToArea(area)) {
    static const std::string text = ansiLogText(
        "HandleSendMsg 未连接到区域服务器 发送者ID:[%1%] 接收者ID:[%2%] 区域ID: [%3%]");
    utils_->writeLog(WexUtils::ERROR, text.c_str(), WexCommon::userIdOfKey(senderKey), receiverId, area);
  }
}

void DefaultGroupHandle::HandleMessage(const RequestBufferPtr& request) {
  std::string userKey;
  if (!acceptRequest(request) || !loggedInOrRelayed(true, "6", userKey)) return;
  fillForward(true);
  addIdentityHeaders(userKey, true);
  // Without the interconnect even 400 and commands naming another area go to the local group
  // server.
  if (!interconnectOn()) {
    forwardTracked("6");
    return;
  }
  const std::string& centre = config_->centreAreaID;
  switch (request->command_) {
    case 400: {
      // The list is asked of both, each part under a sequence number of its
      // own: the first answer is relayed, the other dropped, and 929 goes to
      // the client only when neither part could be sent or both failed. The
      // centre's copy carries the marker, the local group server's does not.
      auto local = makeClientRequest(request->sequence_);
      auto copy = makeEdgeRequestCopy(request->sequence_);
      copy->fromClient_ = true;
      copy->response_->sequence_ = WexCommon::nextSequence();
      copy->response_->headers_[kConnectionTypeHeader] = kLoginServerMarker;
      // Both requests must hold the same object, or each would relay its own answer. Its count of
      // 2 matches the two sends below, and it is set before either goes out.
      local->answerOnce_ = copy->answerOnce_ = std::make_shared<WexNetIO::EdgeAnswerOnce>(2);
      sendEdge("6", local, false);
      sendEdge(centre, copy, false);
      return;
    }
    case 401: {
      const std::string isCenter = getProperty("is_center");
      // Missing or "0" means the local group server; any other value, such as "1", goes to the
      // centre.
      if (isCenter.empty() || isCenter == "0")
        forwardTracked("6");
      else
        forwardToArea(centre);
      return;
    }
    default: {
      const std::string area = getProperty("area_id");
      // A group without area_id, or with this area's own, stays local.
      if (!area.empty() && area != config_->AreaID)
        forwardToArea(area);
      else
        forwardTracked("6");
      return;
    }
  }
}

void EdgeDefaultHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  relayOrDeliver();
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
