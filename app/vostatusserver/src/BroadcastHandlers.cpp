/*
 * Fans one request out to the sessions it concerns. The handlers look users up in
 * UserDataCacheMgr, build a separate frame for each receiver and hand it to the login server that
 * holds the session; some sessions of device type "4" get a push instead. A session with status
 * "0" is offline and is passed over by the handlers that walk a user's sessions. Where a request
 * is answered, the answer follows the fan-out and does not depend on whether anyone was reached.
 */
#include "BroadcastHandlers.h"

#include <cstdlib>

#include "NteMsgHandler.h"
#include "StatusLists.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

using WexNetIO::RequestBufferPtr;
using WexNetIO::ResponseBufferPtr;

namespace {

// A notice to one session: the receiver headers with the session's device
// type and its platform word.
void addReceiver(WexNetIO::ResponseBuffer& frame, const std::string& tenantId,
                 const std::string& userId, const std::string& deviceType) {
  setHeader(frame, "_ssid_", tenantId);
  setHeader(frame, "_userid_", userId);
  setHeader(frame, "_platform_", deviceType);
  setHeader(frame, "_resource_type_", platformOfDeviceType(deviceType));
}

// The answer of 774 and 776: the command and sequence, header "status" "0".
void answerDone(StatusHandlerBase& handler) {
  handler.startReply();
  handler.setProperty("status", "0");
  handler.sendReply();
}

}  // namespace

void NteUserInfoHandler::HandleMessage(const RequestBufferPtr& request) {
  // Like every notice, never answered.
  request_buffer_ = request;
  // This command is registered without a sender check in the command table, so the link is checked
  // here, and a refused request is dropped in silence.
  if (!request || request->state_ == WexNetIO::kRequestStateError || !fromVerifiedLink()) return;
  const std::string tenantId = utils_->toUpper(getProperty("_ssid_"));
  const std::string userId = utils_->toUpper(getProperty("_userid_"));
  const std::string platform = getProperty("_platform_");
  // A missing or non-numeric header gives 0, which leads to the single-platform branch below.
  const int mask = std::atoi(getProperty("_resource_type_").c_str());
  UserDataCacheMgr& registry = UserDataCacheMgr::instance();
  for (const std::string& subscriber : registry.GetSubscribers(userId, tenantId)) {
    const std::string id = utils_->toUpper(subscriber);
    const UserDataCachePtr user = registry.GetUserDataCache(id + "@" + tenantId);
    if (!user) continue;
    // Copies the request for each send, because the receiver's id is written into the frame. An
    // empty server name means there is no session to reach and sends nothing.
    auto send = [&](const std::string& server) {
      if (server.empty()) return;
      ResponseBufferPtr frame = copyFrame(*request);
      frame->command_ = 807;
      setHeader(*frame, "_direct_trans_", "1");
      setHeader(*frame, "_userid_", id);
      sendToLoginServer(server, frame);
    };
    // When one of the low three bits is set, the mask chooses the platforms and "_platform_" is
    // not used: mask 5 sends for the entries whose bit is 1 or 4. A login server that serves two
    // chosen platforms gets a frame for each.
    if (mask & 7) {
      for (const PlatformBit& b : kPlatformBits)
        if (mask & b.bit) send(loginServerOfPlatform(user.get(), b.platform));
    } else {
      // Without mask bits only the session filed under exactly this platform is addressed; no
      // match becomes an empty name, which send() ignores.
      const auto s = platform.empty() ? user->sessions.end() : user->sessions.find(platform);
      send(s == user->sessions.end() ? std::string() : s->second.loginServer);
    }
  }
}

void NteExtntyHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // Index 8, the receiver list, is the highest one read, hence nine parameters.
  if (request->params_.size() < 9) {
    sendErrorReply(201);
    return;
  }
  const std::string tenantId = request->params_[0];
  const std::string& text = request->params_[3];
  UserDataCacheMgr& registry = UserDataCacheMgr::instance();
  for (const std::string& entry : utils_->splitString(request->params_[8], ";")) {
    const std::string userId = userIdOfKey(entry);
    const UserDataCachePtr user = registry.GetUserDataCache(userId + "@" + tenantId);
    // A user with no cached record has no session to send to, so the text goes out as a push.
    if (!user) {
      PushMsgToIOS(tenantId, userId, text);
      continue;
    }
    for (const auto& s : user->sessions) {
      // The push replaces the frame for this session only; the user's other online sessions still
      // get their 818.
      if (s.first == "4" && s.second.status == "1" && s.second.pushKept) {
        PushMsgToIOS(tenantId, userId, text);
      } else if (s.second.status != "0") {
        ResponseBufferPtr frame = copyFrame(*request);
        frame->command_ = 818;
        // Drops the last parameter, which in a request of nine is the receiver list, so that
        // receivers do not see each other's ids.
        frame->params_.pop_back();
        addReceiver(*frame, tenantId, userId, s.first);
        sendToLoginServer(s.second.loginServer, frame);
      }
    }
  }
  answerDone(*this);
}

void NteComntyHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (request->params_.empty()) {
    sendErrorReply(201);
    return;
  }
  const std::string tenantId = request->params_[0];
  body_ = request->content_;
  for (const auto& entry : UserDataCacheMgr::instance().GetSSIDUserMap(tenantId)) {
    for (const auto& s : entry.second.sessions) {
      // Offline sessions stay in the map with status "0", so they have to be filtered out here.
      if (s.second.status == "0") continue;
      ResponseBufferPtr frame = newFrame(833);
      addReceiver(*frame, tenantId, entry.first, s.first);
      frame->content_ = body_;
      setHeader(*frame, "Content-Length", std::to_string(body_.size()));
      sendToLoginServer(s.second.loginServer, frame);
    }
  }
  answerDone(*this);
}

void NteOrgChangedHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const std::string tenantId = getProperty("_ssid_");
  // The tenant comes from a header here, not from a parameter as in 776; without it there is
  // nobody to notify and the handler just ends.
  if (tenantId.empty()) return;
  for (const auto& entry : UserDataCacheMgr::instance().GetSSIDUserMap(tenantId)) {
    for (const auto& s : entry.second.sessions) {
      if (s.second.status == "0") continue;
      ResponseBufferPtr frame = newFrame(831);
      addReceiver(*frame, tenantId, entry.first, s.first);
      sendToLoginServer(s.second.loginServer, frame);
    }
  }
}

void LayMobOutHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (request->params_.empty()) {
    sendErrorReply(201);
    return;
  }
  const std::string tenantId = getProperty("_ssid_");
  const std::string userId = userIdOfKey(getProperty("_userid_"));
  // Goes back in the answer and plays no part in choosing the session, which layOutMobileSession
  // does by device type and status.
  const std::string platform = getProperty("_platform_");
  if (const UserDataCachePtr user =
          UserDataCacheMgr::instance().GetUserDataCache(userId + "@" + tenantId))
    layOutMobileSession(tenantId, userId, user);
  // Sent for an unknown user too, so the answer does not tell whether a session was laid out.
  startReply();
  addParam(platform);
  sendReply();
}

void LayMobOutHandler::layOutMobileSession(const std::string& tenantId, const std::string& userId,
                                           const UserDataCachePtr& user) {
  if (!user || tenantId.empty() || userId.empty()) return;
  for (const auto& entry : user->sessions) {
    const std::string& type = entry.first;
    // A copy: the changes below reach the registry only through StatusUpdate.
    PlatformSession session = entry.second;
    if (type == "4" && session.status == "1" && session.pushKept) {
      PushMsgToIOS(tenantId, userId, "lay out");
      // Cleared together with the status, so the record passed on is neither online nor kept for
      // push.
      session.pushKept = 0;
    } else if (session.status != "0" && (type == "4" || type == "5")) {
      ResponseBufferPtr frame = newFrame(810);
      addReceiver(*frame, tenantId, userId, type);
      setHeader(*frame, "desc", "12");
      // This method is public and can run without a request having been handled; the notice then
      // has empty content.
      frame->content_ = request_buffer_ ? request_buffer_->content_ : std::string();
      sendToLoginServer(session.loginServer, frame);
    } else {
      continue;
    }
    session.status = "0";
    SessionReport change;
    change.userId = user->userId;
    change.userName = user->userName;
    change.tenantId = user->tenantId;
    change.deviceType = type;
    change.session = session;
    change.time = utils_->DateTimeMsecs();
    change.report = false;
    UserDataCacheMgr::instance().StatusUpdate(change);
    // One session per call: with "4" and "5" both online, the one that comes first in the map is
    // laid out and the other stays. Leaving here also means the loop does not continue over the
    // sessions after StatusUpdate.
    return;
  }
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
