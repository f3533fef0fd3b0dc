#include "NoticeHandlers.h"

#include <cstdlib>

#include "UserDataCacheMgr.h"
#include "common/ServerConfig.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::RequestBufferPtr;
using WexNetIO::ResponseBuffer;
using WexNetIO::TcpConnectionPtr;

namespace {

struct PlatformBit {
  int bit;
  const char* platform;
  const char* logText;
};

const PlatformBit kPlatformBits[] = {
    {1, "pc", "HandleCreateNewGroup WEX_RESOURCE_PC Notify User:[%1%]"},
    {2, "mob", "HandleCreateNewGroup WEX_RESOURCE_TYPE_MOB Notify User:[%1%]"},
    {4, "web", "HandleCreateNewGroup WEX_RESOURCE_TYPE_WEB Notify User:[%1%]"},
};

}  // namespace

void EdgeNTEMsgHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  relay(false);
}

void EdgeNTEMsgHandle::HandleAreaMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (!fromAreaLoginServer()) {
    sendResettingErrorReply(302);
    return;
  }
  relay(true);
}

void EdgeNTEMsgHandle::relay(bool fromArea) {
  const WexNetIO::RequestBuffer& notice = *request_buffer_;
  const std::string tenantId = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const std::string platform = getProperty("_platform_");
  const int mask = std::atoi(getProperty("_resource_type_").c_str());
  const std::string userKey = makeUserKey(userId, tenantId);

  if (interconnectOn()) {
    // A status notice for a subscriber of another area goes to that area's
    // login server. One that came from another area is never sent on, so
    // two areas cannot pass a notice back and forth.
    if (!fromArea && notice.command_ == 802 && userId.size() > 4 &&
        areaOf(userId) != config_->AreaID) {
      copyWhole(notice);
      setProperty(kConnectionTypeHeader, kLoginServerMarker);
      // Login servers do not answer notices, so nothing waits for one.
      sendEdge(areaOf(userId), makeEdgeRequest(notice.sequence_), true);
      return;
    }
    if (fromArea && notice.params_.size() >= 3) {
      resetResponse();
      setCommand(769);
      addParam(notice.params_[0]);
      setProperty("StatusDesc", getProperty("StatusDesc"));
      setProperty("_userid_", notice.params_[1]);
      setProperty("_ssid_", notice.params_[2]);
      setProperty("_platform_", platform);
      setProperty("_direct_trans_", getProperty("_direct_trans_"));
      setErrorFlag(0);
      setSequence(WexCommon::nextSequence());
      sendEdge("3", makeEdgeRequestCopy(response_buffer_->sequence_), true);
    }
  }

  copyWhole(notice);
  setCipher(0);
  if (mask & 7) {
    for (const PlatformBit& p : kPlatformBits) {
      if (!(mask & p.bit)) continue;
      utils_->writeLog(WexUtils::DEBUG, p.logText, userKey);
      // Bits above this one name platforms still to come.
      const bool more = (mask & 7 & ~(2 * p.bit - 1)) != 0;
      deliverOnPlatform(userKey, p.platform, p.bit, more);
    }
    return;
  }
  const TcpConnectionPtr target = netio_->connection(userKey, platform, kLoginConnectionType);
  if (target) {
    applyTenantCipher(tenantId);
    sendOn(target);
    return;
  }
  if (getProperty("_direct_trans_") != "1") handOffToStatusServer(false);
}

void EdgeNTEMsgHandle::deliverOnPlatform(const std::string& userKey, const std::string& platform,
                                         int bit, bool more) {
  const TcpConnectionPtr target = findUserConnection(userKey, platform);
  if (target) {
    // The receiver gets the notice as a client sees it; the whole copy stays
    // for what the next platforms hand to the status server.
    const WexNetIO::ResponseBufferPtr whole = response_buffer_;
    response_buffer_ = std::make_shared<ResponseBuffer>(*whole);
    dropInternalHeaders();
    applyTenantCipher(getProperty("_ssid_"));
    sendOn(target);
    response_buffer_ = whole;
    return;
  }
  if (getProperty("_direct_trans_") == "1") return;
  setProperty("_resource_type_", std::to_string(bit));
  handOffToStatusServer(more);
}

void EdgeNTEMsgHandle::handOffToStatusServer(bool more) {
  // A frame that waits for a status link is held as it is, so one that is
  // changed again for a later platform goes as a copy.
  const uint32_t sequence = response_buffer_->sequence_;
  sendEdge("3", more ? makeEdgeRequestCopy(sequence) : makeEdgeRequest(sequence), true);
}

void EdgeNteExtntyHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  sendOn(copyForNamedSession());
}

void EdgeNTEOutHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptUnanswered(request)) return;
  const std::string tenantId = getProperty("_ssid_");
  const std::string userKey = makeUserKey(getProperty("_userid_"), tenantId);
  if (!UserDataCacheMgr::instance().HasUserData(userKey)) {
    // The sending server learns that this login server does not hold the
    // user; the reply started without a connection only so that nothing
    // else goes back on the link.
    response_buffer_->connection_ = request->connection_;
    sendErrorReply(302);
    return;
  }
  const uint32_t sequence = WexCommon::nextSequence();
  int64_t cipher = 0;
  config_->getTenantMsgEncrypt(tenantId, cipher);
  const int64_t flags = config_->getTenantServerFlags(tenantId);
  const bool perClass = (flags & kPerClassSessionsBit) != 0;
  const std::string cls = WexCommon::platformOfDeviceType(getProperty("_platform_"));
  for (const TcpConnectionPtr& c : netio_->userConnections(userKey)) {
    if (c && displacedBy(perClass, c->sessionType(), cls))
      signOffSession(userKey, c, sequence, static_cast<uint8_t>(cipher));
  }
}

void EdgeNTEUserInfoHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptUnanswered(request)) return;
  copyWhole(*request);
  sendEdge("3", makeEdgeRequest(request->sequence_), false);
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
