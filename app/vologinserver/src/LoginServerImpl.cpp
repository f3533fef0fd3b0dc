#include "LoginServerImpl.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "ForwardHandlers.h"
#include "LoginHandlerManager.h"
#include "SystemHandlers.h"
#include "common/HandlerCommon.h"
#include "common/ServerConfig.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

namespace {

const WexCommon::ServerIdentity kIdentity{"vologinserver", "VoLoginServer", "LoginServer", 6661, "2"};

// A positive whole number from the environment, or 0.
long long envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : 0;
}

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
  applyTestPeriods();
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

void applyTestPeriods() {
  if (const long long ms = envNumber("WEX_TEST_IDLE_CHECK_MS"))
    WexNetIO::TcpConnection::setIdleCheckPeriod(std::chrono::milliseconds(ms));
  WexNetIO::EdgePeriods periods = WexNetIO::edgePeriods();
  const struct {
    const char* name;
    std::chrono::milliseconds* period;
  } seams[] = {
      {"WEX_TEST_EDGE_TIMER_MS", &periods.timer},
      {"WEX_TEST_EDGE_REQUEST_TIMEOUT_MS", &periods.requestTimeOut},
      {"WEX_TEST_EDGE_RECONNECT_MS", &periods.reconnectDelay},
      {"WEX_TEST_EDGE_HEARTBEAT_MS", &periods.heartbeat},
  };
  bool changed = false;
  for (const auto& s : seams) {
    if (const long long ms = envNumber(s.name)) {
      *s.period = std::chrono::milliseconds(ms);
      changed = true;
    }
  }
  if (changed) WexNetIO::setEdgePeriods(periods);
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
