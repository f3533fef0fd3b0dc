#include "StatusServerImpl.h"

#include "HandlerManager.h"
#include "PushSettings.h"
#include "PushWorkers.h"

namespace TorvikServer {
namespace VOStatusServer {

namespace {

const WexCommon::ServerIdentity kIdentity{"vostatusserver", "VoStatusServer", "StatusServer", 6662,
                                          "3"};

}  // namespace

StatusServerImpl::StatusServerImpl() : ServerImpl(kIdentity) {}

void StatusServerImpl::readOwnKeys() { setPushSettings(readPushSettings()); }

bool StatusServerImpl::registerHandlers() { return HandlerManager::instance().RegisterHandlers(); }

void StatusServerImpl::afterStop() { PushWorkers::instance().stop(); }

}  // namespace VOStatusServer
}  // namespace TorvikServer
