/*
 * Listens on an IPv4 port and keeps one accept pending at a time, each on a link obtained from the
 * prepare callback. The constructor binds and listens; start() then posts the first
 * prepareAccept(), and handleAccept() arms the next one after a success or a failure. Accepts,
 * retries and closing run on one strand, so they never overlap.
 */
#include "wexnetio/TcpAcceptor.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "wexnetio/StreamLink.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

void check(const boost::system::error_code& ec, const char* step) {
  if (ec) throw boost::system::system_error(ec, step);
}

}  // namespace

TcpAcceptor::TcpAcceptor(boost::asio::io_context& ioService, uint16_t port, Prepare prepare)
    : io_(ioService),
      strand_(ioService),
      acceptor_(ioService),
      retryTimer_(ioService),
      prepare_(std::move(prepare)) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  acceptor_.open(tcp::v4(), ec);
  check(ec, "open");
  // Must precede bind(), which is where the option takes effect.
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  check(ec, "set_option");
  acceptor_.bind(tcp::endpoint(tcp::v4(), port), ec);
  check(ec, "bind");
  acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
  check(ec, "listen");
  // Read back because port 0 lets the system choose the port.
  port_ = acceptor_.local_endpoint(ec).port();
}

void TcpAcceptor::start() {
  // Needs a shared_ptr owner already, so this cannot be called from the constructor.
  auto self = shared_from_this();
  boost::asio::post(strand_, [self] { self->prepareAccept(); });
}

void TcpAcceptor::close() {
  auto self = shared_from_this();
  boost::asio::post(strand_, [self] {
    boost::system::error_code ignored;
    self->retryTimer_.cancel();
    self->acceptor_.close(ignored);
  });
}

void TcpAcceptor::prepareAccept() {
  // Also stops a retry whose timer had expired before close() could cancel it.
  if (!acceptor_.is_open()) return;
  Prepared prepared = prepare_();
  auto self = shared_from_this();
  acceptor_.async_accept(prepared.link->socket(),
                         boost::asio::bind_executor(
                             strand_, [self, prepared](const boost::system::error_code& error) {
                               self->handleAccept(error, prepared);
                             }));
}

void TcpAcceptor::handleAccept(const boost::system::error_code& error, const Prepared& prepared) {
  if (!error) {
    // After three failures, retried at once, after 100 ms and after 100 ms, a success lets the
    // next failure retry at once again.
    failures_ = 0;
    prepared.link->markConnected();
    if (prepared.accepted) prepared.accepted();
    prepared.link->startReceive();
    prepared.link->handleTimeout();
    prepareAccept();
    return;
  }
  // close() ends the pending accept with an error, which must not count as a failure or start a
  // retry.
  if (!acceptor_.is_open()) return;
  // A lasting failure (out of descriptors) would otherwise spin: retry at
  // once the first time, then after a short pause.
  if (++failures_ == 1) {
    prepareAccept();
    return;
  }
  auto self = shared_from_this();
  retryTimer_.expires_after(std::chrono::milliseconds(100));
  retryTimer_.async_wait(
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& ec) {
        if (!ec) self->prepareAccept();
      }));
}

}  // namespace WexNetIO
}  // namespace TorvikServer
