/*
 * Adds the message server's own steps to the common start-up. readOwnKeys has to run before
 * registerHandlers: it only stores the cache limits in members that start at 0, and
 * registerHandlers hands them to the cache. The storing stage is opened next and the command table
 * filled last, whose result decides the outcome.
 */
#include "MessageServerImpl.h"

#include "DataCacheManager.h"
#include "MassSendQueue.h"
#include "MessageHandlerManager.h"
#include "MsgHandlerBase.h"
#include "MsgSettings.h"
#include "common/SysDataMgr.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexCommon::SysDataMgr;

namespace {

const WexCommon::ServerIdentity kIdentity{"vomessageserver", "VoMessageServer", "MsgServer", 6664, "5"};

}  // namespace

MessageServerImpl::MessageServerImpl() : BackendServerImpl(kIdentity, WexCommon::SysDataOptions::message()) {}

void MessageServerImpl::readOwnKeys() {
  config_->dataPath = WexCommon::readSettingText("DataPath", config_->dataPath);
  // Any number but 0 is stored as 1; without the setting the flag is 0.
  config_->IsZipMsgNte = WexCommon::readSettingNumber("IsZipMsgNte", 0) != 0 ? 1 : 0;
  // The pool size defaults to the thread number.
  SysDataMgr::instance().SetDbConnPool(
      WexCommon::readSettingNumber("ConnPoolSize", utils_->threadNumber()));
  cacheCapacity_ = WexCommon::readSettingNumber("MsgCacheSize", DataCacheManager::kDefaultCapacity);
  cacheBytes_ = WexCommon::readSettingNumber("MsgCacheBytes", DataCacheManager::kDefaultByteBudget);
  MsgSettings::instance().read();
}

void MessageServerImpl::startEdgeLinks() {
  ServerImpl::startEdgeLinks();
  MassSendQueue::instance().start();
}

bool MessageServerImpl::registerHandlers() {
  // The cache's hourly purge is armed before the pools run.
  DataCacheManager::instance().setCapacity(static_cast<std::size_t>(cacheCapacity_));
  DataCacheManager::instance().setByteBudget(static_cast<std::size_t>(cacheBytes_));
  // Files a machine restart lost are written again before any 600 looks.
  MsgHandlerBase::OpenStoreStage();
  // The namespace is spelled out because the bare name would find this method and call it without
  // end.
  return VOMessageServer::registerHandlers();
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
