/*
 * Holds the process-wide TCP listener and UDP endpoint of the text protocol and passes the
 * connection registry calls on to SessionManager. Opening either endpoint builds the new object
 * first and then puts it into its holder, while the getters work on whatever the holder has at
 * that moment.
 */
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
  // The new server is built before replace is called, so if its constructor throws, the listener
  // held so far stays in place.
  listener_.replace(std::make_shared<TcpServer>(WexUtils::Utils::instance().ioService(), port,
                                                headerLength, asyncMode, callback));
}

void NetIO::udpDispatch(uint16_t port, bool asyncMode) {
  udp_.replace(UdpDispatch::create(WexUtils::Utils::instance().ioService(), port, asyncMode));
}

uint16_t NetIO::tcpListenPort() const {
  const auto listener = listener_.get();
  // Zero means that no listener is held, as before the first successful tcpAcceptor call.
  return listener ? listener->port() : 0;
}

UdpDispatchPtr NetIO::udpEndpoint() const { return udp_.get(); }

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
