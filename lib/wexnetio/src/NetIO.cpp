#include "wexnetio/NetIO.h"

#include "HandlerTable.h"
#include "TcpConnectionImpl.h"
#include "wexnetio/TcpAcceptor.h"
#include "wexnetio/UdpDispatch.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

NetIO& NetIO::instance() {
  // Never destroyed: the listener and the endpoint it holds live on pool I/O
  // services that may be torn down first at exit.
  static NetIO* const netio = new NetIO();
  return *netio;
}

NetIO::NetIO() = default;
NetIO::~NetIO() = default;

bool NetIO::InitHandler(uint16_t command, const RequestHandler& handler, HandlerType type) {
  return HandlerTable::insert(command, handler, type);
}

void NetIO::tcpAcceptor(uint16_t port, bool asyncMode, const AcceptCallBack& callback) {
  auto& utils = WexUtils::Utils::instance();
  // Each connection runs on the next I/O service of the pool, in turn.
  auto prepare = [&utils, asyncMode, callback]() {
    auto connection = std::make_shared<TcpConnection>(
        utils.ioService(), utils.randUuidToStringWithBraces(), asyncMode, kHandlerTypePassive);
    TcpAcceptor::Prepared prepared;
    prepared.holder = connection;
    prepared.link = &connection->impl().link;
    if (callback) prepared.accepted = [callback, connection] { callback(connection); };
    return prepared;
  };
  auto listener = std::make_shared<TcpAcceptor>(utils.ioService(), port, prepare);
  listener->start();
  std::shared_ptr<TcpAcceptor> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced.swap(listener_);
    listener_ = listener;
  }
  // Its pending accept holds it until that accept has finished with an error.
  if (replaced) replaced->close();
}

void NetIO::udpDispatch(uint16_t port, bool asyncMode) {
  auto& utils = WexUtils::Utils::instance();
  auto endpoint = UdpDispatch::create(utils.ioService(), port, asyncMode);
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

std::vector<std::string> NetIO::macList(const std::string&, std::string) { return {}; }

}  // namespace WexNetIO
}  // namespace TorvikServer
