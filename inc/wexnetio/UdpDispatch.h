// The UDP endpoint: every datagram is one frame, dispatched to the handler of
// its command in the passive table; answers go out with sendBundleMessage.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

class UdpDispatch : public std::enable_shared_from_this<UdpDispatch> {
 public:
  // Opens and binds an IPv4 socket on the any address and the port; throws
  // boost::system::system_error naming "open" or "bind". Receiving starts
  // with start() (create() does both).
  UdpDispatch(boost::asio::io_context& ioService, uint16_t port, bool asyncMode);
  ~UdpDispatch();
  UdpDispatch(const UdpDispatch&) = delete;
  UdpDispatch& operator=(const UdpDispatch&) = delete;

  static UdpDispatchPtr create(boost::asio::io_context& ioService, uint16_t port, bool asyncMode);
  void start();

  // Serialises on the caller's thread and sends one datagram.
  void sendBundleMessage(const ResponseBufferPtr& response, const std::string& ip, uint16_t port);
  // Sends the bytes as one datagram; an address text that is neither IPv6
  // nor IPv4 sends to the IPv4 any address. A failed send closes the endpoint.
  std::size_t sendMessage(const std::string& bytes, const std::string& ip, uint16_t port);

  // The socket is never connected: these give 0.0.0.0, 0, true, false, false.
  std::string ip() const;
  uint16_t port() const;
  bool isIpv4() const;
  bool isIpv6() const;
  bool isMulticast() const;

  boost::asio::ip::udp::socket& socket();
  // The bound local port (useful when opened on port 0).
  uint16_t localPort() const;
  // Ends the endpoint: the pending receive finishes and no further one starts.
  void close();
  const std::atomic<uint64_t>& outStandingBufferSize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
