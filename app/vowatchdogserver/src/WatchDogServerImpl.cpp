#include "WatchDogServerImpl.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "ServiceCalls.h"
#include "ServiceTable.h"
#include "WatchDogHandlers.h"
#include "common/ServerConfig.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoWatchDogServer {

namespace {

const WexCommon::ServerIdentity kIdentity{"vowatchdogserver", "VoWatchdogServer", "WatchDogServer",
                                          6668, "9"};

}  // namespace

WatchDogServerImpl::WatchDogServerImpl() : ServerImpl(kIdentity) {}

WatchDogServerImpl::~WatchDogServerImpl() = default;

std::vector<WexCommon::ServerImpl::StartStep> WatchDogServerImpl::startSteps() {
  std::vector<StartStep> steps = ServerImpl::startSteps();
  steps.push_back({"InitServerInfoMgr loading....", "InitServerInfoMgr error",
                   [this] { return InitServerInfoMgr(); }});
  return steps;
}

void WatchDogServerImpl::readOwnKeys() {
  version_ = WexCommon::readSettingText("Version", "5.0");
  WexService::ServiceWaitLimits limits;
  const uint64_t startLimitSeconds = WexCommon::readSettingNumber("ServiceStartLimitSeconds", 120);
  limits.startLimitMs = static_cast<uint32_t>(std::min<uint64_t>(startLimitSeconds, 4000000) * 1000);
  if (const long long ms = WexCommon::testPeriodMillis("WEX_TEST_SERVICE_STOP_LIMIT_MS"))
    limits.stopLimitMs = static_cast<uint32_t>(ms);
  setServiceWaitLimits(limits);
}

std::string WatchDogServerImpl::installStateFile() const {
  return config_->configPath + "/vowatchdogserver/../imserver_install.conf";
}

bool WatchDogServerImpl::InitServerInfoMgr() {
  std::ifstream in(installStateFile(), std::ios::in | std::ios::binary);
  if (!in.is_open()) return false;
  std::map<std::string, std::string> state;
  ParseInstallState(in, state);
  ServiceTable::instance().setInstallState(std::move(state));
  return true;
}

bool WatchDogServerImpl::registerHandlers() { return HandlerManager::instance().RegisterHandlers(); }

void WatchDogServerImpl::startEdgeLinks() {
  ServerImpl::startEdgeLinks();
  // Built only now: the first use of a pool fixes its size, which the
  // ThreadNumber setting decides just before the listener opens. A check
  // starts services and waits for them: on the asynchronous pool, where no
  // command waits behind it.
  startServer_.reset(new StartServer(utils_->AsyncIoService()));
  startServer_->ArmWatchTimer();
}

void WatchDogServerImpl::afterStop() {
  if (startServer_) startServer_->cancel();
}

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
