// The UDP endpoint: every datagram is one frame, dispatched to the handler of
// its command in the passive table; answers go out with sendBundleMessage.
// An endpoint made with a datagram handler hands each datagram to it
// instead (a text protocol of its own rides on the same socket machinery).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

class UdpDispatch : public std::enable_shared_from_this<UdpDispatch> {
 public:
  // One received datagram (at most 4,096 bytes; data[length] may be
  // written) and its sender, on the endpoint's receive path, one at a time.
  using DatagramHandler = std::function<void(char* data, std::size_t length,
                                             const boost::asio::ip::udp::endpoint& sender)>;

  // Opens and binds an IPv4 socket on the any address and the port; throws
  // boost::system::system_error naming "open" or "bind". Receiving starts
  // with start() (create() does both).
  UdpDispatch(boost::asio::io_context& ioService, uint16_t port, bool asyncMode);
  ~UdpDispatch();
  UdpDispatch(const UdpDispatch&) = delete;
  UdpDispatch& operator=(const UdpDispatch&) = delete;

  static UdpDispatchPtr create(boost::asio::io_context& ioService, uint16_t port, bool asyncMode);
  // An endpoint whose datagrams go to the handler. A failed send to one
  // address does not end it: its receivers are many and unrelated.
  static UdpDispatchPtr create(boost::asio::io_context& ioService, uint16_t port,
                               DatagramHandler handler);
  void start();

  // Serialises on the caller's thread and sends one datagram.
  void sendBundleMessage(const ResponseBufferPtr& response, const std::string& ip, uint16_t port);
  // Sends the bytes as one datagram; an address text that is neither IPv6
  // nor IPv4 sends to the IPv4 any address. A failed send closes a frame
  // endpoint. 0, nothing sent, while the send limit's bytes wait for the
  // socket.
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

  // For endpoints opened from now on: blocking handler jobs that may be
  // queued or running at once (a datagram past them is refused in its
  // handler's refusal form, or dropped), and bytes of datagrams that may
  // wait for the socket (a send past them is not made). 0: the default.
  static constexpr std::size_t kDefaultJobLimit = 1000;
  static constexpr uint64_t kDefaultSendLimit = 4u << 20;
  static void setLimits(std::size_t jobs, uint64_t sendBytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
