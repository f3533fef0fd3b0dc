#include "StatusServerImpl.h"

#include "HandlerManager.h"
#include "PresenceHandlers.h"
#include "PushSettings.h"
#include "PushWorkers.h"
#include "common/ServerConfig.h"

namespace TorvikServer {
namespace VOStatusServer {

namespace {

const WexCommon::ServerIdentity kIdentity{"vostatusserver", "VoStatusServer", "StatusServer", 6662,
                                          "3"};

}  // namespace

StatusServerImpl::StatusServerImpl() : ServerImpl(kIdentity) {}

void StatusServerImpl::readOwnKeys() {
  setPushSettings(readPushSettings());
  SubscribeLimits limits;
  limits.perSubscriber =
      static_cast<std::size_t>(WexCommon::readSettingNumber("SubscriptionLimit", limits.perSubscriber));
  limits.noticesPerRequest =
      static_cast<std::size_t>(WexCommon::readSettingNumber("SubscribeNoticeLimit", limits.noticesPerRequest));
  setSubscribeLimits(limits);
}

bool StatusServerImpl::registerHandlers() { return HandlerManager::instance().RegisterHandlers(); }

void StatusServerImpl::afterStop() { PushWorkers::instance().stop(); }

}  // namespace VOStatusServer
}  // namespace TorvikServer
