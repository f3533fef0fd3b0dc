// The listener: accepts connections for the process's life and spreads them
// over the main pool's I/O services in turn.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {

class TcpAcceptor : public std::enable_shared_from_this<TcpAcceptor> {
 public:
  // Opens, binds and listens; throws boost::system::system_error naming the
  // step ("open", "set_option", "bind", "listen").
  TcpAcceptor(boost::asio::io_context& ioService, uint16_t port, bool asyncMode,
              const AcceptCallBack& callback);
  // Prepares the first connection and starts accepting.
  void start();
  // Stops accepting; the pending accept finishes with an error.
  void close();
  uint16_t port() const { return port_; }

 private:
  void prepareAccept();
  void handleAccept(const boost::system::error_code& error, const TcpConnectionPtr& connection);

  WexUtils::Utils& utils_;
  boost::asio::io_context& io_;
  // The listener's I/O service has several threads: accept completions,
  // retries and close() must not touch the acceptor at the same time (a
  // close racing an accept could even hand a reused descriptor to the old
  // acceptor).
  boost::asio::io_context::strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  const bool asyncMode_;
  const AcceptCallBack callback_;
  uint16_t port_ = 0;
  int failures_ = 0;  // consecutive failed accepts
};

}  // namespace WexNetIO
}  // namespace TorvikServer
