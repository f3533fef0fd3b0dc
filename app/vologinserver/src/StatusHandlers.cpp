/*
 * Keeps users' presence in step between clients, the status and organisation servers and the login
 * servers of other areas. Handlers that take a request first check it and the connection behind
 * it, and refuse or drop it there; what passes is built up in the handler's response and sent to a
 * server link or a client connection. A client's own status change is written to the user cache
 * before it is forwarded. The full status document takes another path: the answer to the edge
 * login can queue it on the asynchronous pool, where it is made from a snapshot of that cache.
 */
#include "StatusHandlers.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/post.hpp>

#include "SessionHandlers.h"
#include "UserDataCacheMgr.h"
#include "common/ServerConfig.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::EdgeRequestPtr;
using WexNetIO::RequestBufferPtr;
using WexNetIO::TcpConnectionPtr;

namespace {

// A status document longer than this travels compressed.
constexpr std::size_t kSyncZipThreshold = 4000;

// The function-local static is built on first use, so the hook can be set or read whatever the
// order of static initialisation.
std::function<void()>& syncDocumentHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void setSyncDocumentHookForTest(std::function<void()> hook) { syncDocumentHook() = std::move(hook); }

void CHGHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const std::string userKey = connectionUserKey();
  if (userKey.empty()) {
    sendErrorReply(302);
    return;
  }
  if (request->params_.empty()) {
    sendErrorReply(220);
    return;
  }
  const std::string status = request->params_[0];
  const std::string description = getProperty("StatusDesc");
  const std::string type = requestConnection()->sessionType();
  std::string userName;
  // This runs under the cache's lock, so it only copies the name out and sets two fields. Without
  // an entry for this session type nothing changes, and for an uncached user the name stays empty;
  // the request is forwarded in both cases.
  UserDataCacheMgr::instance().ModifyUserData(userKey, [&](UserDataCache& user) {
    userName = user.userName;
    const auto it = user.platforms.find(type);
    if (it == user.platforms.end()) return;
    it->second.status = status;
    it->second.statusDesc = description;
  });
  fillForward(true);
  addIdentityHeaders(userKey, false);
  setProperty("_opertime_", std::to_string(utils_->DateTimeMsecs()));
  setProperty("_username_", userName);
  forwardTracked("3");
}

void SubscriberUserStatusHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  utils_->writeLog(WexUtils::DEBUG, "HandleSubscriberUserStatus Body:%1%", request->content_);
  const std::string userKey = connectionUserKey();
  if (userKey.empty()) {
    if (fromAreaLoginServer())
      relayFromArea();
    else
      sendErrorReply(302);
    return;
  }
  fillForward(true);
  addIdentityHeaders(userKey, false);
  const EdgeRequestPtr forward = makeEdgeRequest(request->sequence_);
  // An empty subscription ends here, with neither a forward nor an error reply.
  if (request->content_.empty()) return;
  const std::vector<std::string> pieces = utils_->splitString(request->content_, ";");
  if (pieces.empty()) return;
  // The first entry picks the area for the whole list: with AreaID 1001, "1002X@T;1002Y@T" goes to
  // area 1002 in one request, body unsplit.
  const std::string area = areaOf(pieces[0]);
  if (interconnectOn() && area != config_->AreaID) {
    const std::string userId = WexCommon::userIdOfKey(userKey);
    UserLoginInfox info;
    UserDataCacheMgr::instance().GetUserLoginInfo(userId, info);
    EdgeActiveLoginHandle login;
    // The login must leave before the subscription, so that the other area hears of the subscriber
    // first.
    login.sendAreaLoginStatus(info, area);
    // The marker tells the receiving login server that the frame comes from a peer; without it the
    // frame is treated like a client's and refused with 302.
    setProperty(kConnectionTypeHeader, kLoginServerMarker);
    const std::string first = request->params_.empty() ? std::string() : request->params_[0];
    forward->fromClient_ = true;
    if (sendEdge(area, forward, false)) {
      static const std::string sent = ansiLogText(
          "HandleSendMsg 跨区域发送 发送者ID:[%1%] 接收者ID:[%2%] 区域ID: [%3%]");
      utils_->writeLog(WexUtils::DEBUG, sent.c_str(), userId, first, area);
    } else {
      static const std::string failed = ansiLogText(
          "HandleSendMsg 未连接到区域服务器 发送者ID:[%1%] 接收者ID:[%2%] 区域ID: [%3%]");
      utils_->writeLog(WexUtils::ERROR, failed.c_str(), userId, first, area);
    }
    return;
  }
  // The copy for the organisation server goes first: the tracked one keeps
  // no more than its answer needs once it left.
  sendEdge("4", forward, true);
  forward->fromClient_ = true;
  sendEdge("3", forward, false);
}

// The subscriber is logged in at the other area, so there is no local session to take an identity
// from: the peer's frame is copied with the headers it came with.
void SubscriberUserStatusHandle::relayFromArea() {
  utils_->writeLog(WexUtils::DEBUG, "RelayLoginServerMsg Body:%1%", request_buffer_->content_);
  copyWhole(*request_buffer_);
  const EdgeRequestPtr relay = makeEdgeRequest(request_buffer_->sequence_);
  sendEdge("3", relay, false);
  sendEdge("4", relay, true);
}

void SetWrittingHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (!loggedIn()) {
    sendErrorReply(302);
    return;
  }
  // Upper-casing first makes spellings that differ only in case lead to the same peer key.
  const std::string peerKey = utils_->toUpper(getProperty("Chater"));
  std::string peerId, peerTenant;
  WexCommon::splitUserKey(peerKey, peerId, peerTenant);
  resetResponse();
  setCommand(805);
  // The header changes sides: on arrival it named the peer, on departure it names the sender. The
  // identity headers below name the receiver.
  setProperty("Chater", connectionUserKey());
  setProperty("_ssid_", peerTenant);
  setProperty("_userid_", peerId);
  setProperty("_platform_", "1");
  setBody(request->content_);
  setErrorFlag(0);
  setSequence(0);
  setCipher(0);
  const auto peers = netio_->userConnections(peerKey);
  // The peer has no connection here, so the notice is left to the status server.
  if (peers.empty()) {
    sendEdge("3", makeEdgeRequest(request->sequence_), true);
    return;
  }
  for (const TcpConnectionPtr& c : peers) {
    if (!c) continue;
    const std::string type = c->sessionType();
    // The first connection of type 1, 2 or 3 gets the notice and ends the search. With types 4, 3,
    // 1 in that order it goes to the 3 alone; with only a 4 nothing is sent.
    if (type == "1" || type == "3" || type == "2") {
      sendOn(c);
      return;
    }
  }
}

void EdgeNteUsersStatusHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const std::string tenantId = getProperty("_ssid_");
  const std::string zip = getProperty("DataZip");
  const TcpConnectionPtr target = namedSession();
  if (!target) return;
  resetResponse();
  setCommand(request->command_);
  addParam(tenantId);
  // The body is passed on as received, so the mark that it is compressed has to travel with it.
  if (!zip.empty()) setProperty("DataZip", zip);
  setBody(request->content_);
  setCipher(0);
  applyTenantCipher(tenantId);
  setErrorFlag(0);
  setSequence(WexCommon::nextSequence());
  sendOn(target);
}

void EdgeConnectHandle::HandleMessage(const RequestBufferPtr& request) {
  // A peer that refuses the edge login (912, or any error answer) has not
  // accepted the link: it must not carry requests, nor the synchronisation.
  if (!WexCommon::EdgeConnectHandle::HandleMessage(request)) return;
  // A missing or non-numeric header reads as 0 and starts no synchronisation; "1" starts it.
  if (std::atoi(getProperty("syncstatus").c_str()) != 0) {
    EdgeActiveSyncStatusHandle handle;
    handle.sendSyncStatus();
  }
}

void EdgeActiveSyncStatusHandle::sendSyncStatus() {
  // The document lists every session held here and can be megabytes: it is
  // made and compressed on the asynchronous pool, so the connections of
  // this I/O thread do not wait for it, and the cache's lock is held only
  // to copy what it lists.
  boost::asio::post(utils_->AsyncIoService(), [] {
    // The task makes its own handler because the one that queued it may be a local already
    // destroyed when the pool runs this.
    EdgeActiveSyncStatusHandle handle;
    handle.sendSyncStatusNow();
  });
}

void EdgeActiveSyncStatusHandle::sendSyncStatusNow() {
  resetResponse();
  setCommand(773);
  addParam(std::to_string(utils_->DateTimeMsecs()));
  std::string document;
  UserDataCacheMgr::BuildUserStatusXml(UserDataCacheMgr::instance().SnapshotUserStatus(), document);
  if (syncDocumentHook()) syncDocumentHook()();
  std::string zipped;
  // A document of 4000 bytes goes plain and one of 4001 is compressed. If compression fails it
  // also goes plain and without DataZip, so header and body agree.
  if (document.size() > kSyncZipThreshold && utils_->Compress(document, zipped)) {
    setProperty("DataZip", "1");
    setContent(zipped);
  } else {
    setContent(document);
  }
  // Taken from the stored content, so it counts the compressed bytes when the document was zipped.
  setContentLength(static_cast<int64_t>(response_buffer_->content_.size()));
  setErrorFlag(0);
  setSequence(0);
  sendEdge("3", makeEdgeRequest(0), true);
}

void AreaChStatusHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // A client may not report a login status.
  if (loggedIn()) return;
  if (!fromAreaLoginServer()) {
    sendErrorReply(302);
    return;
  }
  relayFromArea("3");
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
