// An outgoing link to a peer server: a TcpConnection that also resolves and
// connects, reports the attempt to its owner, and then receives like any
// connection. Frames on it go to the active handler table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "HostResolver.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {

// (link, result of the attempt).
using ConnectCallBack = std::function<void(const TcpConnectionPtr&, const boost::system::error_code&)>;

class ActiveTcpConnection : public TcpConnection {
 public:
  ActiveTcpConnection(boost::asio::io_context& ioService, const std::string& id,
                      const std::string& host, uint16_t port, const std::string& edgeId,
                      const std::string& edgeType, bool asyncMode);
  virtual ~ActiveTcpConnection();

  void setConnectCallBack(const ConnectCallBack& callback);
  const std::string& edgeId() const { return edgeId_; }
  const std::string& edgeType() const { return edgeType_; }

  // Starts one attempt on the link's strand and returns at once. A link
  // makes one attempt; its owner makes a new link to try again.
  void connect();

  // On the strand: a name is looked up by the library's resolver
  // (HostResolver), and the connect starts back here; an address needs no
  // lookup.
  void resolveAndConnect();
  void handleConnect(const boost::system::error_code& error);

  // The lookup of names every link uses (null: the system's resolver). A
  // slow name service holds only a lookup thread, never a link's I/O
  // thread. Tests replace it.
  static void setHostLookup(HostLookup lookup);

 private:
  void handleResolved(const boost::system::error_code& error,
                      const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
  std::shared_ptr<ActiveTcpConnection> self();
  void notifyOwner(const boost::system::error_code& error);

  WexUtils::Utils* utils_;
  const std::string host_;
  const uint16_t port_;
  const std::string edgeId_;
  const std::string edgeType_;
  // Set by the owner before connect(); read on the strand.
  mutable std::mutex callbackMutex_;
  ConnectCallBack connectCallBack_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
