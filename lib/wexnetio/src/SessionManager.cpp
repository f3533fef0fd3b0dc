#include "SessionManager.h"

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

ConnectionRegistry<TcpConnection>::Rules upperCasedKeys() {
  ConnectionRegistry<TcpConnection>::Rules rules;
  rules.keyOf = &SessionManager::keyOf;
  return rules;
}

}  // namespace

SessionManager::SessionManager() : ConnectionRegistry<TcpConnection>(upperCasedKeys()) {}

SessionManager& SessionManager::instance() {
  // Never destroyed: the registered connections live on pool I/O services
  // that may be torn down first at exit.
  static SessionManager* const manager = new SessionManager();
  return *manager;
}

std::string SessionManager::keyOf(const std::string& userKey) {
  return WexUtils::Utils::instance().toUpper(userKey);
}

void SessionManager::userConnectionsSendResponseBuffer(const std::string& userKey,
                                                       const ResponseBufferPtr& response) {
  for (const TcpConnectionPtr& c : userConnections(userKey)) c->sendBundleMessage(response);
}

}  // namespace WexNetIO
}  // namespace TorvikServer
