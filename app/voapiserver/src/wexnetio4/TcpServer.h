// The text protocol's TCP listener: the suite's accept loop, making one
// text connection per accept on the pool's I/O services in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace WexNetIO {
class TcpAcceptor;
}
namespace WexNetIO4 {

using AcceptCallBack = std::function<void(const TcpConnectionPtr&)>;

class TcpServer {
 public:
  // Listens at once (IPv4 any address, address reuse, the system's
  // backlog); throws boost::system::system_error ("bind", "listen", ...).
  // The header length is 0: connections carry a plain text stream.
  TcpServer(boost::asio::io_context& ioService, uint16_t port, int headerLength, bool asyncMode,
            const AcceptCallBack& callback);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const;
  void close();

 private:
  std::shared_ptr<WexNetIO::TcpAcceptor> acceptor_;
};

}  // namespace WexNetIO4
}  // namespace TorvikServer
