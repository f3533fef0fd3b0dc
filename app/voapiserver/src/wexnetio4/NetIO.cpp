#include "wexnetio4/NetIO.h"

#include "wexnetio4/SessionManager.h"
#include "wexnetio4/UdpDispatch.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO4 {

NetIO& NetIO::instance() {
  // Never destroyed: the listener and the endpoint live on pool I/O
  // services that may be torn down first at exit.
  static NetIO* const netio = new NetIO();
  return *netio;
}

void NetIO::tcpAcceptor(uint16_t port, int headerLength, bool asyncMode,
                        const AcceptCallBack& callback) {
  auto listener = std::make_shared<TcpServer>(WexUtils::Utils::instance().ioService(), port,
                                              headerLength, asyncMode, callback);
  std::shared_ptr<TcpServer> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced.swap(listener_);
    listener_ = listener;
  }
  if (replaced) replaced->close();
}

void NetIO::udpDispatch(uint16_t port, bool asyncMode) {
  auto endpoint = UdpDispatch::create(WexUtils::Utils::instance().ioService(), port, asyncMode);
  UdpDispatchPtr replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced.swap(udp_);
    udp_ = endpoint;
  }
  if (replaced) replaced->close();
}

uint16_t NetIO::tcpListenPort() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_ ? listener_->port() : 0;
}

UdpDispatchPtr NetIO::udpEndpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return udp_;
}

void NetIO::addConnection(const std::string& userID, const std::string& sessionType,
                          const std::string& connectionType, const TcpConnectionPtr& connection) {
  SessionManager::instance().addConnection(userID, sessionType, connectionType, connection);
}

TcpConnectionPtr NetIO::connection(const std::string& userID, const std::string& sessionType,
                                   const std::string& connectionType) {
  return SessionManager::instance().connection(userID, sessionType, connectionType);
}

bool NetIO::removeConnection(const std::string& userID, const std::string& sessionType,
                             const std::string& connectionType, const std::string& connectionId) {
  return SessionManager::instance().removeConnection(userID, sessionType, connectionType,
                                                     connectionId, false);
}

std::size_t NetIO::connectionsNumber() { return SessionManager::instance().connectionsNumber(); }

}  // namespace WexNetIO4
}  // namespace TorvikServer
