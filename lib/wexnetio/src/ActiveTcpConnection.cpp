/*
 * Carries one outgoing connection attempt from name to open socket. connect() posts to the link's
 * strand, HostResolver looks the host up, its answer is posted back to the strand as
 * handleResolved(), and handleConnect() takes the outcome of the socket connect. Failures and
 * success reach the owner through the one callback in notifyOwner(), so setConnectCallBack() has
 * to come before connect(). Only a successful attempt goes on to receive.
 */
#include "ActiveTcpConnection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "TcpConnectionImpl.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

using boost::asio::ip::tcp;

ActiveTcpConnection::ActiveTcpConnection(boost::asio::io_context& ioService,
                                         const std::string& id, const std::string& host,
                                         uint16_t port, const std::string& edgeId,
                                         const std::string& edgeType, bool asyncMode)
    : TcpConnection(ioService, id, asyncMode, kHandlerTypeActive),
      utils_(&WexUtils::Utils::instance()),
      host_(host),
      port_(port),
      edgeId_(edgeId),
      edgeType_(edgeType) {}

ActiveTcpConnection::~ActiveTcpConnection() = default;

// Needs a shared_ptr to own the link already, so it can't be used from the constructor.
std::shared_ptr<ActiveTcpConnection> ActiveTcpConnection::self() {
  return std::static_pointer_cast<ActiveTcpConnection>(shared_from_this());
}

void ActiveTcpConnection::setConnectCallBack(const ConnectCallBack& callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  connectCallBack_ = callback;
}

void ActiveTcpConnection::connect() {
  // The captured pointer keeps the link alive until the posted step has run, even if the owner
  // lets go of it first.
  auto link = self();
  boost::asio::post(impl().strand(), [link] { link->resolveAndConnect(); });
}

void ActiveTcpConnection::resolveAndConnect() {
  Impl& impl = this->impl();
  // async_connect opens a closed socket itself with the target's protocol, IPv4 or IPv6, so the
  // attempt starts from a closed one.
  if (impl.socket().is_open()) impl.closeSocket();
  // The resolver holds the link only weakly: a link its session closed or
  // dropped while the name service is slow is not kept for the answer.
  const std::weak_ptr<ActiveTcpConnection> weak = self();
  const std::size_t waiting = HostResolver::instance().resolve(
      host_, port_,
      [weak] {
        // Tells the resolver whether the answer is still wanted: false once the link is destroyed
        // or closed.
        const auto link = weak.lock();
        return link && !link->isClosed();
      },
      [weak](const boost::system::error_code& error, const std::vector<tcp::endpoint>& endpoints) {
        const auto link = weak.lock();
        if (!link) return;
        // The answer moves to the strand before it touches the socket; error and endpoints are
        // captured by value because the references need not outlive this callback.
        boost::asio::post(link->impl().strand(),
                          [link, error, endpoints] { link->handleResolved(error, endpoints); });
      });
  if (waiting > 1)
    utils_->writeLog(WexUtils::DEBUG, "Resolver %1%(%2%:%3%): waits for the lookup under way, with %4% links",
                     id(), host_, static_cast<unsigned>(port_), waiting);
}

void ActiveTcpConnection::setHostLookup(HostLookup lookup) {
  HostResolver::instance().setLookup(std::move(lookup));
}

void ActiveTcpConnection::handleResolved(const boost::system::error_code& result,
                                         const std::vector<tcp::endpoint>& endpoints) {
  boost::system::error_code error = result;
  if (error || endpoints.empty()) {
    // An empty list without an error must become one, or the owner would be told of success for a
    // link that never connected.
    if (!error) error = boost::asio::error::host_not_found;
    utils_->writeLog(WexUtils::ERROR, "Resolver %1%(%2%:%3%): %4%", id(), host_,
                     static_cast<unsigned>(port_), error.message());
    // The owner hears of it like of a refused connection, so it drops this
    // link and tries again later instead of counting it open for ever.
    notifyOwner(error);
    return;
  }
  const tcp::endpoint target = endpoints.front();
  utils_->writeLog(WexUtils::DEBUG, "Resolved %1%(%2%:%3%): %4%:%5%", id(), host_,
                   static_cast<unsigned>(port_), target.address().to_string(),
                   static_cast<unsigned>(target.port()));
  Impl& impl = this->impl();
  // Closed while the name was looked up (the owner gave the attempt up).
  if (isClosed()) {
    // Reported as a failure so the owner's callback still runs for this attempt.
    notifyOwner(boost::asio::error::operation_aborted);
    return;
  }
  auto link = self();
  impl.socket().async_connect(
      target, boost::asio::bind_executor(impl.strand(),
                                         [link](const boost::system::error_code& result) {
                                           link->handleConnect(result);
                                         }));
}

void ActiveTcpConnection::notifyOwner(const boost::system::error_code& error) {
  ConnectCallBack callback;
  {
    // Copied under the lock and called after it is released: a callback that calls
    // setConnectCallBack() would otherwise deadlock on this mutex.
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = connectCallBack_;
  }
  if (callback) callback(shared_from_this(), error);
}

void ActiveTcpConnection::handleConnect(const boost::system::error_code& error) {
  // Marked before the owner hears of it, as its callback may use the link at once; startReceive()
  // comes last, so that callback has returned before receiving starts.
  if (!error) impl().markConnected();
  notifyOwner(error);
  if (error) {
    utils_->writeLog(WexUtils::ERROR, "Connect to %1%(%2%:%3%): %4%", id(), host_,
                     static_cast<unsigned>(port_), error.message());
    return;
  }
  utils_->writeLog(WexUtils::INFO, "Connect to %1%(%2%:%3%): success", id(), host_,
                   static_cast<unsigned>(port_));
  startReceive();
}

}  // namespace WexNetIO
}  // namespace TorvikServer
