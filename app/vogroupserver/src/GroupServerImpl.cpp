#include "GroupServerImpl.h"

#include "DataCacheManager.h"
#include "GroupHandlers.h"
#include "HandlerManager.h"
#include "common/SysDataMgr.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

using WexCommon::SysDataMgr;

namespace {

const WexCommon::ServerIdentity kIdentity{"vogroupserver", "VoGroupServer", "GroupServer", 6665, "6"};

}  // namespace

GroupServerImpl::GroupServerImpl() : BackendServerImpl(kIdentity, WexCommon::SysDataOptions::group()) {}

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
  cacheBytes_ = WexCommon::readSettingNumber("MsgCacheBytes", DataCacheManager::kDefaultByteBudget);
}

bool GroupServerImpl::registerHandlers() {
  // The cache's hourly sweep is armed before the pools run.
  DataCacheManager::instance().setCapacity(static_cast<std::size_t>(cacheCapacity_));
  DataCacheManager::instance().setByteBudget(static_cast<std::size_t>(cacheBytes_));
  // Files a machine restart lost are written again before any request.
  OpenGroupStage();
  return HandlerManager::instance().RegisterHandlers();
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
