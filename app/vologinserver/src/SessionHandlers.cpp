#include "SessionHandlers.h"

#include <cstdint>
#include <cstdlib>

#include "UserDataCacheMgr.h"
#include "common/ServerConfig.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::EdgeRequestPtr;
using WexNetIO::RequestBufferPtr;
using WexNetIO::ResponseBuffer;
using WexNetIO::TcpConnectionPtr;

namespace {

// Bit of the login flag that keeps a mobile session cached when its
// connection drops.
constexpr long kKeepOnDisconnectBit = 4096;

std::string headerOf(const ResponseBuffer& frame, const std::string& name) {
  const auto it = frame.headers_.find(name);
  return it == frame.headers_.end() ? std::string() : it->second;
}

// The login flag as the organisation server writes it; anything that is not
// a decimal number in the 32-bit range reads as 0.
long parseLoginFlag(const std::string& text) {
  long v = 0;
  if (!parseDecimal(text, v) || v < INT32_MIN || v > INT32_MAX) return 0;
  return v;
}

// What every frame about a change of one session tells: whose session it
// is, where it runs and when it changed; flag 0 and a new sequence.
void setSessionChange(WexCommon::HandlerCommon& frame, const std::string& ssid,
                      const std::string& userId, const std::string& platform,
                      const std::string& userName, const std::string& mac, const std::string& ip) {
  frame.setProperty("_ssid_", ssid);
  frame.setProperty("_userid_", userId);
  frame.setProperty("_platform_", platform);
  frame.setProperty("_username_", userName);
  frame.setProperty("_mac_", mac);
  frame.setProperty("_ip_", ip);
  frame.setProperty("_opertime_", std::to_string(WexUtils::Utils::instance().DateTimeMsecs()));
  frame.setErrorFlag(0);
  frame.setSequence(WexCommon::nextSequence());
}

}  // namespace

void LoginHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const TcpConnectionPtr connection = requestConnection();
  if (!connection) return;
  if (request->params_.size() < 7) {
    sendErrorReply(220);
    return;
  }
  fillForward(false);
  setProperty("_ip_", connection->ip());
  // The answer registers the session from what the forwarded login holds.
  const EdgeRequestPtr forward = makeClientRequest(request->sequence_, true);
  connection->loginTime_ = nowSeconds();
  sendEdge("4", forward, false);
}

void EdgeLoginHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const EdgeRequestPtr pending = netio_->GetEdgeRequest(request->sequence_);
  if (!pending || !pending->response_) return;
  const TcpConnectionPtr client = pending->response_->connection_;
  if (!client) {
    netio_->RemoveEdgeRequest(request->sequence_);
    return;
  }
  if (request->flag_ == 0) {
    bool refused = false;
    registerSession(pending, client, refused);
    // A refused login stays pending, so the client hears 929 at the time-out.
    if (refused) return;
  }
  relayAnswer(pending, client);
}

void EdgeLoginHandle::registerSession(const EdgeRequestPtr& pending, const TcpConnectionPtr& client,
                                      bool& refused) {
  const auto& answer = *request_buffer_;
  const ResponseBuffer& forward = *pending->response_;
  if (answer.params_.size() < 4 || forward.params_.size() < 7) {
    utils_->writeLog(WexUtils::ERROR, "EdgeLoginHandle: login answer with %1% parameters is not registered",
                     answer.params_.size());
    return;
  }
  // A client that went away while its login was under way is not registered:
  // its failure has been reported already and nothing would remove it.
  if (client->ip() == "0.0.0.0") return;

  const std::string tenantId = utils_->toUpper(answer.params_[1]);
  const std::string userId = utils_->toUpper(answer.params_[0]);
  const std::string userKey = userId + "@" + tenantId;
  const std::string& displayName = answer.params_[3];
  const std::string& sessionType = forward.params_[2];
  const std::string& clientVersion = forward.params_[6];
  const std::string mac = headerOf(forward, "macaddr");
  const std::string pushId = headerOf(forward, "ipushid");
  const std::string bundleId = headerOf(forward, "ibundleid");
  const bool devPush = std::atoi(headerOf(forward, "idevpush").c_str()) != 0;
  const std::string loginFlag = getProperty("_loginflag_");

  signOffOtherSessions(tenantId, client->id(), client->loginTime_, userKey, sessionType, refused);
  if (refused) return;

  netio_->addConnection(userKey, sessionType, kLoginConnectionType, client);
  netio_->setRemoveSessionCallBack(onClientSessionRemoved);

  auto info = std::make_shared<UserLoginInfox>();
  info->status = "1";
  info->userId = userId;
  info->ssid = tenantId;
  info->platform = sessionType;
  info->userName = displayName;
  info->mac = mac;
  info->ip = client->ip();
  info->clientVersion = clientVersion;
  info->pushId = pushId;
  info->bundleId = bundleId;
  info->devPush = devPush ? "1" : "0";
  info->loginFlag = loginFlag;
  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  cache.SetUserLoginInfo(info);

  PlatformSession session;
  session.status = "1";
  session.serverName = config_->ServerName;
  session.clientVersion = clientVersion;
  session.mac = mac;
  session.ip = info->ip;
  session.keepOnDisconnect = (parseLoginFlag(loginFlag) & kKeepOnDisconnectBit) ? 1 : 0;
  cache.UpdatePlatformSession(userId, displayName, tenantId, sessionType, session,
                              PushInfo{pushId, bundleId});

  EdgeActiveLoginHandle status;
  status.sendLoginStatus(*info);
}

void EdgeLoginHandle::relayAnswer(const EdgeRequestPtr& pending, const TcpConnectionPtr& client) {
  const auto& answer = *request_buffer_;
  copyExternal(answer, true);
  if (config_->EdgeFileServer == 1) setProperty("FileServerPort", std::to_string(config_->ServerPort));
  setCipher(0);
  setErrorFlag(answer.flag_);
  setSequence(pending->sequence_);
  // Only the answer that takes the request out of the table is relayed.
  if (netio_->RemoveEdgeRequest(answer.sequence_)) sendOn(client);
}

void signOffOtherSessions(const std::string& tenantId, const std::string& newConnectionId,
                          int64_t newLoginTime, const std::string& userKey,
                          const std::string& sessionType, bool& refuse) {
  WexNetIO::NetIO& netio = WexNetIO::NetIO::instance();
  const uint32_t sequence = WexCommon::nextSequence();
  refuse = false;
  const bool perClass =
      (WexCommon::ServerConfig::instance().getTenantServerFlags(tenantId) & kPerClassSessionsBit) != 0;
  const std::string newClass = WexCommon::platformOfDeviceType(sessionType);
  for (const TcpConnectionPtr& old : netio.userConnections(userKey)) {
    if (!old) continue;
    const std::string oldType = old->sessionType();
    if (!displacedBy(perClass, oldType, newClass)) continue;
    if (old->id() == newConnectionId || old->loginTime_ > newLoginTime) {
      refuse = true;
      return;
    }
    if (!perClass) onClientSessionRemoved(userKey, oldType, "", "");
    signOffSession(userKey, old, sequence, 0);
  }
}

void NewConnectHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (request->params_.size() < 4) {
    sendErrorReply(220);
    return;
  }
  setCommand(10);
  setErrorFlag(0);
  for (std::size_t i = 0; i < 3; ++i) addParam(request->params_[i]);
  setSequence(0);
  sendOn(requestConnection());
}

void LoginOutHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const TcpConnectionPtr connection = requestConnection();
  if (!connection) return;
  fillForward(false);
  // A connection that never logged in has no session to end: the echo is
  // all it gets, and no record or frame is made of an empty user.
  const std::string userKey = connection->userID();
  if (userKey.empty()) {
    sendOn(connection);
    return;
  }
  std::string userId, tenantId;
  WexCommon::splitUserKey(userKey, userId, tenantId);
  const std::string type = connection->sessionType();
  const std::string ip = connection->ip();

  PlatformSession offline;
  offline.status = "0";
  offline.serverName = config_->ServerName;
  offline.ip = ip;
  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  cache.UpdatePlatformSession(userId, "", tenantId, type, offline, PushInfo{});

  const std::string cls = WexCommon::platformOfDeviceType(type);
  for (const TcpConnectionPtr& c : netio_->userConnections(userKey)) {
    if (c && displacedBy(true, c->sessionType(), cls)) endClientSession(userKey, c);
  }
  // Echoed once the session has ended here: what the client sends after
  // the echo already counts as not logged in.
  sendOn(connection);

  setProperty("_ssid_", tenantId);
  setProperty("_userid_", userId);
  setProperty("_platform_", type);
  setProperty("_mac_", "");
  setProperty("_ip_", ip);
  // Neither server answers a logout, so the frames are not tracked: a
  // tracked copy would only end in a 929 to a client whose logout worked.
  const EdgeRequestPtr out = makeEdgeRequest(request->sequence_);
  sendEdge("4", out, true);
  sendEdge("3", out, true);
}

void EdgeActiveLoginHandle::build(const UserLoginInfox& info) {
  resetResponse();
  setCommand(771);
  addParam(info.status);
  setProperty("_clientver_", info.clientVersion);
  setProperty("_pushid_", info.pushId);
  setProperty("_bundle_id_", info.bundleId);
  setProperty("_is_devpush_", info.devPush);
  setProperty("_loginflag_", info.loginFlag);
  setSessionChange(*this, info.ssid, info.userId, info.platform, info.userName, info.mac, info.ip);
}

// Nothing takes the answer to 771 (no edge-link handler is registered for
// it) and nobody waits for it: sent untracked, it does not sit in the table
// of waiting requests for the whole time-out after every login.
void EdgeActiveLoginHandle::sendLoginStatus(const UserLoginInfox& info) {
  build(info);
  sendEdge("3", makeEdgeRequest(response_buffer_->sequence_), true);
}

void EdgeActiveLoginHandle::sendAreaLoginStatus(const UserLoginInfox& info, const std::string& area) {
  build(info);
  setProperty(kConnectionTypeHeader, kLoginServerMarker);
  sendEdge(area, makeEdgeRequest(response_buffer_->sequence_), true);
}

void EdgeActiveCHGHandle::sendOffline(const std::string& ssid, const std::string& userId,
                                      const std::string& type, const std::string& userName,
                                      const PlatformSession& session) {
  setCommand(769);
  addParam("0");
  setProperty("_clientver_", session.clientVersion);
  setSessionChange(*this, ssid, userId, type, userName, session.mac, session.ip);
  sendEdge("3", makeEdgeRequest(response_buffer_->sequence_), true);
}

void EdgeActiveClientOutHandle::sendClientOut(const std::string& ssid, const std::string& userId,
                                              const std::string& type, const std::string& userName,
                                              const PlatformSession& session) {
  setCommand(11);
  setProperty("_token_", "");
  setSessionChange(*this, ssid, userId, type, userName, session.mac, session.ip);
  sendEdge("4", makeEdgeRequest(response_buffer_->sequence_), true);
}

void onClientSessionRemoved(const std::string& userKey, const std::string& sessionType,
                            const std::string& /*connectionType*/, const std::string& connectionId) {
  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  // The file routes and a waiting QR code would otherwise keep the dead
  // connection alive.
  cache.RemoveConnectionRoutes(connectionId);

  bool found = false;
  PlatformSession ended;
  std::string ssid, userName;
  // One step under the cache's lock, so a login of another session of the
  // same user made meanwhile is not overwritten.
  cache.ModifyUserData(userKey, [&](UserDataCache& user) {
    const auto it = user.platforms.find(sessionType);
    if (it == user.platforms.end()) return;
    found = true;
    ended = it->second;
    ssid = user.ssid;
    userName = user.userName;
    if (sessionType == "4" && it->second.keepOnDisconnect)
      it->second.keptOffline = 1;
    else
      user.platforms.erase(it);
  });
  if (!found) return;
  const std::string userId = WexCommon::userIdOfKey(userKey);
  EdgeActiveCHGHandle status;
  status.sendOffline(ssid, userId, sessionType, userName, ended);
  EdgeActiveClientOutHandle out;
  out.sendClientOut(ssid, userId, sessionType, userName, ended);
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
