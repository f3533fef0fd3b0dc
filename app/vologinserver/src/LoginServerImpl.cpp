#include "LoginServerImpl.h"

#include <string>

#include "ForwardHandlers.h"
#include "LoginHandlerManager.h"
#include "SystemHandlers.h"
#include "common/HandlerCommon.h"
#include "common/ServerConfig.h"
#include "wexnetio/NetIO.h"
#include "wexutils/Utils.h"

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
}

bool LoginServerImpl::registerHandlers() { return VOLoginServer::registerHandlers(); }

void LoginServerImpl::startEdgeLinks() {
  // Set before any request can be sent, so none can time out unanswered.
  netio_->SetEdgeRequestTimeOutCallBack(edgeRequestTimeOutCallback);
  for (const auto& e : config_->edgeConnections) {
    // File-server links carry transfers whose replies must keep their order.
    netio_->StartNewEdgeSessions(e.type, e.id, e.num, e.ip, static_cast<uint16_t>(e.port),
                                 WexCommon::edgeConnectCallback, WexCommon::edgeHeartbeatCallback,
                                 e.type != "8");
  }
}

void LoginServerImpl::sendStartupRequests() {
  EdgeActiveGetSysConfigHandle sysConfig;
  sysConfig.sendGetSysConfig();
  EdgeActiveGetServerConfigHandle serverConfig;
  serverConfig.sendGetServerConfig();
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
