/*
 * Plugs the status server into the shared server framework: the constructor hands over its
 * identity, and the overridden hooks load push settings and subscribe limits, register the command
 * handlers, and stop the push workers once the server has stopped.
 */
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
  setSubscribeLimits(WexCommon::readSubscribeLimits());
}

bool StatusServerImpl::registerHandlers() { return HandlerManager::instance().RegisterHandlers(); }

void StatusServerImpl::afterStop() { PushWorkers::instance().stop(); }

}  // namespace VOStatusServer
}  // namespace TorvikServer
