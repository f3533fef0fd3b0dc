/*
 * Listens on one port and makes a fresh TcpConnection whenever the acceptor calls the prepare
 * function. The connection gets its I/O service from Utils, not from the constructor's argument,
 * which serves the acceptor alone; the header length is ignored.
 */
#include "wexnetio4/TcpServer.h"

#include "wexnetio/TcpAcceptor.h"
#include "wexnetio4/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO4 {

TcpServer::TcpServer(boost::asio::io_context& ioService, uint16_t port, int, bool asyncMode,
                     const AcceptCallBack& callback) {
  WexUtils::Utils* utils = &WexUtils::Utils::instance();
  auto prepare = [utils, asyncMode, callback]() {
    auto connection = std::make_shared<TcpConnection>(utils->ioService(), asyncMode);
    WexNetIO::TcpAcceptor::Prepared prepared;
    prepared.holder = connection;
    prepared.link = &connection->link();
    // The lambda holds the connection as well, so the connection lives at least as long as this
    // callback is kept.
    if (callback) prepared.accepted = [callback, connection] { callback(connection); };
    return prepared;
  };
  acceptor_ = std::make_shared<WexNetIO::TcpAcceptor>(ioService, port, prepare);
  acceptor_->start();
}

TcpServer::~TcpServer() = default;

uint16_t TcpServer::port() const { return acceptor_->port(); }

void TcpServer::close() { acceptor_->close(); }

}  // namespace WexNetIO4
}  // namespace TorvikServer
