#include "LoginServerImpl.h"

#include <string>

#include "FileHandlers.h"
#include "ForwardHandlers.h"
#include "LoginHandlerManager.h"
#include "common/HandlerCommon.h"
#include "common/ServerConfig.h"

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
}

bool LoginServerImpl::registerHandlers() { return VOLoginServer::registerHandlers(); }

void LoginServerImpl::sendStartupRequests() { WexCommon::sendConfigStartupRequests(); }

}  // namespace VOLoginServer
}  // namespace TorvikServer
