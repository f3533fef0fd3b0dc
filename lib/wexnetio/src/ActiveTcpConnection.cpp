#include "ActiveTcpConnection.h"

#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "TcpConnectionImpl.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

using boost::asio::ip::tcp;

boost::system::error_code systemLookup(boost::asio::io_context& io, const std::string& host,
                                       const std::string& port, std::vector<tcp::endpoint>& out) {
  boost::system::error_code error;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, port, tcp::resolver::address_configured, error);
  if (error) return error;
  for (const auto& r : results) out.push_back(r.endpoint());
  return error;
}

// Host lookups block in the name service: they run on a thread of their
// own, so a slow one holds back no link's I/O thread (which serves every
// connection of its service). Never destroyed, like the edge manager.
class LookupThread {
 public:
  static LookupThread& instance() {
    static LookupThread* const lookups = new LookupThread();
    return *lookups;
  }

  void setLookup(HostLookup lookup) {
    std::lock_guard<std::mutex> lock(mutex_);
    lookup_ = std::move(lookup);
  }

  template <typename Done>
  void lookup(const std::string& host, const std::string& port, Done done) {
    boost::asio::post(io_, [this, host, port, done = std::move(done)] {
      HostLookup lookup;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        lookup = lookup_;
      }
      std::vector<tcp::endpoint> endpoints;
      const boost::system::error_code error =
          lookup ? lookup(host, port, endpoints) : systemLookup(io_, host, port, endpoints);
      done(error, endpoints);
    });
  }

 private:
  LookupThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mutex_;
  HostLookup lookup_;  // under mutex_
};

}  // namespace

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

std::shared_ptr<ActiveTcpConnection> ActiveTcpConnection::self() {
  return std::static_pointer_cast<ActiveTcpConnection>(shared_from_this());
}

void ActiveTcpConnection::setConnectCallBack(const ConnectCallBack& callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  connectCallBack_ = callback;
}

void ActiveTcpConnection::connect() {
  auto link = self();
  boost::asio::post(impl().strand(), [link] { link->resolveAndConnect(); });
}

void ActiveTcpConnection::resolveAndConnect() {
  Impl& impl = this->impl();
  if (impl.socket().is_open()) impl.closeSocket();
  auto link = self();
  LookupThread::instance().lookup(
      host_, std::to_string(port_),
      [link](const boost::system::error_code& error, const std::vector<tcp::endpoint>& endpoints) {
        boost::asio::post(link->impl().strand(),
                          [link, error, endpoints] { link->handleResolved(error, endpoints); });
      });
}

void ActiveTcpConnection::setHostLookup(HostLookup lookup) {
  LookupThread::instance().setLookup(std::move(lookup));
}

void ActiveTcpConnection::handleResolved(const boost::system::error_code& result,
                                         const std::vector<tcp::endpoint>& endpoints) {
  boost::system::error_code error = result;
  if (error || endpoints.empty()) {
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
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = connectCallBack_;
  }
  if (callback) callback(shared_from_this(), error);
}

void ActiveTcpConnection::handleConnect(const boost::system::error_code& error) {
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
