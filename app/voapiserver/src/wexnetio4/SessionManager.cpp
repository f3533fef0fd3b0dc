#include "wexnetio4/SessionManager.h"

namespace TorvikServer {
namespace WexNetIO4 {

namespace {

WexNetIO::ConnectionRegistry<TcpConnection>::Rules dropAllOnFailure() {
  WexNetIO::ConnectionRegistry<TcpConnection>::Rules rules;
  rules.dropAllOnFailure = true;
  return rules;
}

}  // namespace

SessionManager::SessionManager() : WexNetIO::ConnectionRegistry<TcpConnection>(dropAllOnFailure()) {}

SessionManager& SessionManager::instance() {
  // Never destroyed: the registered connections live on pool I/O services
  // that may be torn down first at exit.
  static SessionManager* const manager = new SessionManager();
  return *manager;
}

}  // namespace WexNetIO4
}  // namespace TorvikServer
