// The text protocol's UDP endpoint: every datagram is parsed on its own (a
// request it leaves unfinished is dropped), and each finished request goes
// to the handler of its name with the sender's address; replies go out as
// one datagram each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "wexnetio/Callbacks.h"
#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO4 {

class UdpDispatch : public std::enable_shared_from_this<UdpDispatch> {
 public:
  // Opens and binds (IPv4 any address) and receives at once; throws
  // boost::system::system_error naming "open" or "bind". Asynchronous mode:
  // handlers run on the pool's next I/O service; otherwise on the socket's.
  static UdpDispatchPtr create(boost::asio::io_context& ioService, uint16_t port, bool asyncMode);
  UdpDispatch(boost::asio::io_context& ioService, bool asyncMode);
  ~UdpDispatch();

  // Serialises the reply on the caller's thread and sends it as one datagram.
  void sendBundleMessage(const ResponseBufferPtr& response, const std::string& ip, uint16_t port);
  std::size_t sendMessage(const std::string& text, const std::string& ip, uint16_t port);

  uint16_t localPort() const;
  void close();

 private:
  void handleData(char* data, std::size_t length, const boost::asio::ip::udp::endpoint& sender);
  void dispatch(const RequestBufferPtr& request);

  WexUtils::Utils& utils_;
  boost::asio::io_context& io_;
  const bool asyncMode_;
  WexNetIO::UdpDispatchPtr socket_;
};

}  // namespace WexNetIO4
}  // namespace TorvikServer
