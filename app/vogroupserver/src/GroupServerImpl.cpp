#include "GroupServerImpl.h"

#include "DataCacheManager.h"
#include "HandlerManager.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/SystemIni.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

using WexCommon::DBManager;
using WexCommon::SysDataMgr;

namespace {

const WexCommon::ServerIdentity kIdentity{"vogroupserver", "VoGroupServer", "GroupServer", 6665, "6"};

}  // namespace

GroupServerImpl::GroupServerImpl() : ServerImpl(kIdentity) {}

std::vector<WexCommon::ServerImpl::StartStep> GroupServerImpl::startSteps() {
  // The databases open before the log file exists.
  return {
      {"InitDBConfigs loading....", "initDBConfigs error", [this] { return InitDBConfigs(); }},
      {"InitConfigs loading....", "initConfigs error", [this] { return InitConfigs(); }},
      {"InitDBConnection loading....", "initDBConnection error", [this] { return InitDBConnection(); }},
      {"InitLogger loading....", "initLogger error", [this] { return initLogger(); }},
  };
}

bool GroupServerImpl::InitDBConfigs() {
  SysDataMgr& sys = SysDataMgr::instance();
  sys.SetOptions(WexCommon::SysDataOptions::group());
  return WexCommon::LoadSystemIni(config_->configPath, sys);
}

bool GroupServerImpl::InitConfigs() {
  // The settings tree reads a missing file as an empty one; the group
  // server does not start on built-in settings it was never given.
  return utils_->isFile(config_->settingsFile()) && initConfigs();
}

void GroupServerImpl::readOwnKeys() {
  version_ = WexCommon::readSettingText("Version", "5.0");
  config_->IsZipMsgNte = WexCommon::readSettingNumber("IsZipMsgNte", 0) != 0 ? 1 : 0;
  // The pools' size is the group server's own key; system.ini's DBPoolSize
  // does not count here.
  SysDataMgr::instance().SetDbConnPool(WexCommon::readSettingNumber("ConnPoolSize", utils_->threadNumber()));
  config_->dataPath = WexCommon::readSettingText("DataPath", config_->dataPath);
  cacheCapacity_ = WexCommon::readSettingNumber("MsgCacheSize", DataCacheManager::kDefaultCapacity);
}

bool GroupServerImpl::InitDBConnection() {
  return DBManager::instance().InitDBManager() && SysDataMgr::instance().InitData() &&
         DBManager::instance().InitSaasDBManager();
}

bool GroupServerImpl::registerHandlers() {
  // The cache's hourly sweep is armed before the pools run.
  DataCacheManager::instance().setCapacity(static_cast<std::size_t>(cacheCapacity_));
  return HandlerManager::instance().RegisterHandlers();
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
