/*
 * A process-wide front that passes the servers' calls on to the handler table, the TCP listener
 * and the UDP endpoint. The handler calls keep no state here and go straight to static functions
 * of HandlerTable. The listener and the UDP endpoint sit in replaceable slots, so a later call
 * swaps what the slot holds, and the getters read its content of that moment. Each TCP connection
 * is built by a lambda given to the acceptor.
 */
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

bool NetIO::InitHandler(uint16_t command, const RequestHandler& handler, HandlerType type,
                        HandlerExecution execution, const RequestHandler& refusal) {
  return HandlerTable::insert(command, handler, type, execution, refusal);
}

void NetIO::setHandlersBlockByDefault(bool blocking) { HandlerTable::setBlockingByDefault(blocking); }

void NetIO::setHandlerPartitions(PartitionKey key, const PartitionLimits& limits, PartitionStalled stalled) {
  HandlerTable::setPartitions(std::move(key), limits, std::move(stalled));
}

bool NetIO::postPartitionJob(const std::string& key, std::function<void()> job, std::size_t bytes,
                             std::function<void()> dropped) {
  return HandlerTable::postPartitionJob(key, std::move(job), bytes, std::move(dropped));
}

void NetIO::setArrivalHook(std::function<void(RequestBuffer&)> hook) {
  HandlerTable::setArrivalHook(std::move(hook));
}

void NetIO::tcpAcceptor(uint16_t port, bool asyncMode, const AcceptCallBack& callback) {
  auto& utils = WexUtils::Utils::instance();
  // Each connection runs on the next I/O service of the pool, in turn.
  auto prepare = [&utils, asyncMode, callback]() {
    // asyncMode and callback are captured by copy, because connections may be made after
    // tcpAcceptor has returned.
    auto connection = std::make_shared<TcpConnection>(
        utils.ioService(), utils.randUuidToStringWithBraces(), asyncMode, kHandlerTypePassive);
    TcpAcceptor::Prepared prepared;
    // The holder shares ownership of the connection, so the bare link pointer below, which points
    // into it, stays valid while the holder is kept.
    prepared.holder = connection;
    prepared.link = &connection->impl().link;
    // An empty callback leaves accepted unset.
    if (callback) prepared.accepted = [callback, connection] { callback(connection); };
    return prepared;
  };
  // The new listener takes the slot only once start has returned, so if start throws, the earlier
  // one stays.
  auto listener = std::make_shared<TcpAcceptor>(utils.ioService(), port, prepare);
  listener->start();
  listener_.replace(std::move(listener));
}

void NetIO::udpDispatch(uint16_t port, bool asyncMode) {
  udp_.replace(UdpDispatch::create(WexUtils::Utils::instance().ioService(), port, asyncMode));
}

uint16_t NetIO::tcpListenPort() const {
  // One copy serves both the test and the port, so a listener replaced meanwhile cannot come
  // between them. 0 means no listener is set.
  const auto listener = listener_.get();
  return listener ? listener->port() : 0;
}

UdpDispatchPtr NetIO::udpEndpoint() const { return udp_.get(); }

std::vector<std::string> NetIO::macList(const std::string&, std::string) { return {}; }

}  // namespace WexNetIO
}  // namespace TorvikServer
