/*
 * Owns the text protocol's UDP socket and turns each datagram into zero or more handler calls. The
 * socket's receive callback enters handleData, which parses, stamps each request with the sender
 * and this endpoint, and passes it to dispatch. Replies go the other way, serialised to text and
 * handed to the same socket. Build endpoints through create, since the constructor alone leaves
 * socket_ empty.
 */
#include "wexnetio4/UdpDispatch.h"

#include <boost/asio/post.hpp>

#include "wexnetio/UdpDispatch.h"
#include "wexnetio4/CommandHandlers.h"
#include "wexutils/Utils.h"
#include "wexxdtp/ParseRequestData.h"
#include "wexxdtp/ResponseSerializer.h"

namespace TorvikServer {
namespace WexNetIO4 {

UdpDispatch::UdpDispatch(boost::asio::io_context& ioService, bool asyncMode)
    : utils_(WexUtils::Utils::instance()), io_(ioService), asyncMode_(asyncMode) {}

UdpDispatch::~UdpDispatch() = default;

UdpDispatchPtr UdpDispatch::create(boost::asio::io_context& ioService, uint16_t port,
                                   bool asyncMode) {
  auto endpoint = std::make_shared<UdpDispatch>(ioService, asyncMode);
  // The endpoint owns the socket and the socket keeps this callback, so a strong capture would be
  // a cycle that never frees either. Data arriving once the endpoint is gone is ignored.
  std::weak_ptr<UdpDispatch> weak = endpoint;
  endpoint->socket_ = WexNetIO::UdpDispatch::create(
      ioService, port,
      [weak](char* data, std::size_t length, const boost::asio::ip::udp::endpoint& sender) {
        if (auto self = weak.lock()) self->handleData(data, length, sender);
      });
  return endpoint;
}

void UdpDispatch::handleData(char* data, std::size_t length,
                             const boost::asio::ip::udp::endpoint& sender) {
  // Writes one byte past the data, so the buffer must hold at least length + 1 bytes.
  data[length] = 0;
  // A datagram stands alone: whatever it leaves unfinished is not joined
  // with the next one, which may come from anybody.
  ParseRequestData parser(utils_);
  std::size_t position = 0;
  while (position < length) {
    parser.parseText(data, length, position);
    const XdtpState state = parser.state();
    // Erroneous requests are dispatched too; only unfinished ones are dropped here.
    if (state != kXdtpStateDone && state != kXdtpStateDoneMore && state != kXdtpStateError) return;
    RequestBufferPtr request = parser.takeRequest();
    request->endpoint_ = sender;
    request->udpDispatch_ = shared_from_this();
    dispatch(request);
    if (state != kXdtpStateDoneMore) return;
  }
}

void UdpDispatch::dispatch(const RequestBufferPtr& request) {
  // The call-signalling handlers relay in memory: run where the datagram was
  // read, one receive at a time, so in arrival order.
  auto job = CommandHandlers::instance().job(request);
  if (job) job();
}

void UdpDispatch::sendBundleMessage(const ResponseBufferPtr& response, const std::string& ip,
                                    uint16_t port) {
  if (!response) return;
  // The serialiser works on a private copy, leaving the caller's shared response out of its reach.
  ResponseBuffer copy = *response;
  sendMessage(ResponseSerializer(utils_).serialize(copy), ip, port);
}

std::size_t UdpDispatch::sendMessage(const std::string& text, const std::string& ip,
                                     uint16_t port) {
  return socket_ ? socket_->sendMessage(text, ip, port) : 0;
}

uint16_t UdpDispatch::localPort() const { return socket_ ? socket_->localPort() : 0; }

void UdpDispatch::close() {
  if (socket_) socket_->close();
}

}  // namespace WexNetIO4
}  // namespace TorvikServer
