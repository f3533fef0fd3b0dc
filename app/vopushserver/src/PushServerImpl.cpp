/*
 * Runs the push server's start and stop on top of the shared ServerImpl. startSteps lists the
 * start in order: the settings first, then the log, the databases, and last the certificate
 * folders and their queues. The settings, the system data and the queues live in process-wide
 * singletons that these steps fill one after another.
 */
#include "PushServerImpl.h"

#include <string>

#include "PushCerts.h"
#include "PushHandlers.h"
#include "PushMsgMgr.h"
#include "PushServerConfig.h"
#include "common/BackendStart.h"
#include "common/SysDataMgr.h"
#include "common/SystemIni.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoPushServer {

using WexCommon::SysDataMgr;

namespace {

const WexCommon::ServerIdentity kIdentity{"vopushserver", "VoPushServer", "PushServer", 6666, "7"};

}  // namespace

PushServerImpl::PushServerImpl() : ServerImpl(kIdentity) {
  SysDataMgr::instance().SetOptions(WexCommon::SysDataOptions::push());
  // The base constructor has run by now, so config_ can supply the settings folder.
  PushServerConfig::instance().reset(config_->configPath);
}

PushServerImpl::~PushServerImpl() = default;

std::vector<WexCommon::ServerImpl::StartStep> PushServerImpl::startSteps() {
  // The steps capture this, so the list must not be used after the server object is gone.
  return {
      {"InitDBConfigs loading....", "initDBConfigs error", [this] { return InitDBConfigs(); }},
      {"InitConfigs loading....", "initConfigs error", [this] { return initConfigs(); }},
      {"InitLogger loading....", "initLogger error", [this] { return initLogger(); }},
      {"InitDBConnection loading....", "initDBConnection error",
       [this] { return InitDBConnection(); }},
      {"initIosPushMsg loading....", "initIosPushMsg error", [this] { return initIosPushMsg(); }},
  };
}

bool PushServerImpl::InitDBConfigs() {
  return WexCommon::LoadSystemIni(config_->configPath, SysDataMgr::instance());
}

void PushServerImpl::readOwnKeys() {
  PushServerConfig::instance().readKeys(config_->configPath);
  // The file holds the key passwords.
  settingsHoldSecrets_ = true;
}

bool PushServerImpl::InitDBConnection() {
  if (!WexCommon::InitBackendDatabases()) return false;
  // The tenants' own settings; a tenant whose table cannot be read has none.
  SysDataMgr::instance().LoadSaasConfigs();
  return true;
}

bool PushServerImpl::initIosPushMsg() {
  // Promotion comes first because it changes folder names: a checked app_pem becomes app, and the
  // queues are named after the folders found.
  PromotePushCerts();
  InitPushQueues();
  return true;
}

void PushServerImpl::InitPushQueues() {
  const std::string& root = PushServerConfig::instance().certRoot;
  // Without the root folder there is not even a root queue, and the start still succeeds.
  if (!utils_->isDir(root)) return;
  PushMsgMgr& queues = PushMsgMgr::instance();
  queues.AddItem("", "");
  for (const std::string& tenant : SubFolders(root))
    for (const std::string& app : SubFolders(root + "/" + tenant)) queues.AddItem(tenant, app);
  utils_->writeLog(WexUtils::INFO, "PushServerImpl::InitPushQueues: %1% push queues",
                   queues.itemCount());
}

bool PushServerImpl::registerHandlers() { return HandlerManager::instance().RegisterHandlers(); }

void PushServerImpl::afterStop() {
  HandlerManager::instance().stop();
  PushMsgMgr::instance().stop();
}

}  // namespace VoPushServer
}  // namespace TorvikServer
