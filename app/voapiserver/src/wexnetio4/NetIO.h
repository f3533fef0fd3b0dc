// The text protocol's entry point for the API server: its TCP listener, its
// UDP endpoint and the registry of waiting text connections.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "wexnetio/HeldEndpoint.h"
#include "wexnetio4/TcpServer.h"
#include "wexnetio4/UdpDispatch.h"
#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace WexNetIO4 {

class NetIO {
 public:
  static NetIO& instance();
  NetIO(const NetIO&) = delete;
  NetIO& operator=(const NetIO&) = delete;

  // Opens the listener on the pool (the header length is 0: a plain text
  // stream); throws boost::system::system_error. A second call replaces the
  // first listener.
  void tcpAcceptor(uint16_t port, int headerLength, bool asyncMode, const AcceptCallBack& callback);
  // Opens the UDP endpoint; a second call replaces the first.
  void udpDispatch(uint16_t port, bool asyncMode);
  uint16_t tcpListenPort() const;
  UdpDispatchPtr udpEndpoint() const;

  // The registry (SessionManager).
  void addConnection(const std::string& userID, const std::string& sessionType,
                     const std::string& connectionType, const TcpConnectionPtr& connection);
  TcpConnectionPtr connection(const std::string& userID, const std::string& sessionType,
                              const std::string& connectionType);
  // The entry goes only while the connection of that id holds it.
  bool removeConnection(const std::string& userID, const std::string& sessionType,
                        const std::string& connectionType, const std::string& connectionId);
  std::size_t connectionsNumber();

 private:
  NetIO() = default;

  WexNetIO::HeldEndpoint<TcpServer> listener_;
  WexNetIO::HeldEndpoint<UdpDispatch> udp_;
};

}  // namespace WexNetIO4
}  // namespace TorvikServer
