#include "LoginServerImpl.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "FileHandlers.h"
#include "ForwardHandlers.h"
#include "LoginHandlerManager.h"
#include "PagedFetch.h"
#include "common/HandlerCommon.h"
#include "common/ServerConfig.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace VOLoginServer {

namespace {

const WexCommon::ServerIdentity kIdentity{"vologinserver", "VoLoginServer", "LoginServer", 6661, "2"};

}  // namespace

LoginServerImpl::LoginServerImpl() : ServerImpl(kIdentity) {}

void LoginServerImpl::readOwnKeys() {
  config_->EdgeFileServer =
      static_cast<uint16_t>(WexCommon::readSettingNumber("EdgeFileServer", 0) & 0xFFFF);
  config_->AreaID = WexCommon::readSettingText("AreaID", "0");
  config_->InterconnectMode = WexCommon::readSettingText("InterconnectMode", "0");
  setSmsCodeBeforeLogin(WexCommon::readSettingNumber("SmsCodeBeforeLogin", 1) != 0);
  setFileClientQueueLimit(WexCommon::readSettingNumber("FileClientQueueLimit", 8ull << 20));
  // The stored notices a client fetches come in pages of PageBytes, the
  // next once fewer than PageLowMark bytes wait unsent to it.
  PagedFetch::setPaging(WexCommon::readSettingNumber("PageBytes", PagedFetch::kDefaultPageBytes),
                        WexCommon::readSettingNumber("PageLowMark", PagedFetch::kDefaultLowMark),
                        WexCommon::readSettingNumber("ClientQueueLimit", 32ull << 20));
  PagedFetch::setQueue(WexCommon::readSettingNumber("PagedFetchQueue", PagedFetch::kDefaultQueue),
                       WexCommon::readSettingNumber("PagedFetchQueueKB", PagedFetch::kDefaultQueueKB));
  // Anyone who reaches the port may send before a login: no more than a
  // login needs, so a connection cannot make the server hold a frame of
  // up to 10 MiB for it.
  WexNetIO::TcpConnection::setPreLoginFrameLimit(
      static_cast<uint32_t>(std::min<uint64_t>(WexCommon::readSettingNumber("LoginFrameLimit", 64u << 10),
                                               UINT32_MAX)));
}

bool LoginServerImpl::registerHandlers() { return VOLoginServer::registerHandlers(); }

void LoginServerImpl::sendStartupRequests() { WexCommon::sendConfigStartupRequests(); }

WexNetIO::EdgeRequestTimeOutCallBack LoginServerImpl::edgeTimeOutCallback() const { return PagedFetch::timedOut; }

}  // namespace VOLoginServer
}  // namespace TorvikServer
