#include "wexnetio/UdpDispatch.h"

#include <array>
#include <atomic>
#include <mutex>

#include <boost/system/system_error.hpp>

#include "HandlerTable.h"
#include "wexnetio/Frame.h"
#include "wexnetio/ParseRequestData.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexutils/ThrottledReport.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

std::atomic<std::size_t> gJobLimit{UdpDispatch::kDefaultJobLimit};
std::atomic<uint64_t> gSendLimit{UdpDispatch::kDefaultSendLimit};
WexUtils::ThrottledReport gSendsDropped;

// One datagram: up to 4096 data bytes. One spare byte tells a longer datagram
// (which the kernel would silently cut) from one of exactly 4096.
struct MessageBuffer {
  static constexpr std::size_t kMaxData = 4096;
  std::array<char, 4100> data;
  boost::asio::ip::udp::endpoint sender;
};

}  // namespace

struct UdpDispatch::Impl {
  Impl(boost::asio::io_context& io, uint16_t port, bool asyncMode)
      : utils(WexUtils::Utils::instance()),
        io(io),
        socket(io),
        parser(utils),
        asyncMode(asyncMode),
        blocking(gJobLimit.load()) {
    using boost::asio::ip::udp;
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec) throw boost::system::system_error(ec, "open");
    socket.bind(udp::endpoint(udp::v4(), port), ec);
    if (ec) throw boost::system::system_error(ec, "bind");
  }

  // Sends the bytes as one datagram, kept alive by the send itself.
  std::size_t send(const UdpDispatchPtr& self, std::shared_ptr<std::string> data,
                   const std::string& ip, uint16_t port);
  // The connected peer; false when there is none.
  bool peer(boost::asio::ip::udp::endpoint& out);

  WexUtils::Utils& utils;
  boost::asio::io_context& io;
  // Set before start(); empty: the frame dispatch.
  DatagramHandler datagramHandler;
  std::atomic<uint64_t> outstanding{0};
  // Sends start on callers' threads while the receive runs on a pool thread.
  std::mutex socketMutex;
  boost::asio::ip::udp::socket socket;
  ParseRequestData parser;  // used only by the single outstanding receive
  const bool asyncMode;
  // Where the blocking handlers run, at most the job limit of them queued
  // or running (a datagram past it is refused, as UDP may lose any);
  // used only by the single outstanding receive.
  HandlerTable::BlockingQueue blocking;
};

UdpDispatch::UdpDispatch(boost::asio::io_context& ioService, uint16_t port, bool asyncMode)
    : impl_(std::make_unique<Impl>(ioService, port, asyncMode)) {}

UdpDispatch::~UdpDispatch() = default;

UdpDispatchPtr UdpDispatch::create(boost::asio::io_context& ioService, uint16_t port,
                                   bool asyncMode) {
  auto endpoint = std::make_shared<UdpDispatch>(ioService, port, asyncMode);
  endpoint->start();
  return endpoint;
}

UdpDispatchPtr UdpDispatch::create(boost::asio::io_context& ioService, uint16_t port,
                                   DatagramHandler handler) {
  auto endpoint = std::make_shared<UdpDispatch>(ioService, port, false);
  endpoint->impl_->datagramHandler = std::move(handler);
  endpoint->start();
  return endpoint;
}

void UdpDispatch::start() {
  auto self = shared_from_this();
  auto buffer = std::make_shared<MessageBuffer>();
  std::lock_guard<std::mutex> lock(impl_->socketMutex);
  if (!impl_->socket.is_open()) return;
  impl_->socket.async_receive_from(
      boost::asio::buffer(buffer->data.data(), MessageBuffer::kMaxData + 1), buffer->sender,
      [self, buffer](const boost::system::error_code& error, std::size_t bytes) {
        Impl& impl = *self->impl_;
        if (!error && bytes <= MessageBuffer::kMaxData && impl.datagramHandler) {
          impl.datagramHandler(buffer->data.data(), bytes, buffer->sender);
        } else if (!error && bytes <= MessageBuffer::kMaxData) {
          buffer->data[bytes] = 0;
          impl.parser.parse(buffer->data.data(), bytes);
          HandlerTable::dispatch(
              kHandlerTypePassive, impl.parser.takeRequest(), !impl.asyncMode,
              [&self, &buffer](RequestBuffer& request) {
                request.endpoint_ = buffer->sender;
                request.udpDispatch_ = self;
              },
              impl.blocking, [&self] { return self; });
        }
        // A failed datagram does not stop the endpoint; a closed socket does.
        self->start();
      });
}

void UdpDispatch::sendBundleMessage(const ResponseBufferPtr& response, const std::string& ip,
                                    uint16_t port) {
  if (!response) return;
  ResponseSerializer serializer(impl_->utils);
  impl_->send(shared_from_this(), std::make_shared<std::string>(serializer.serialize(*response)),
              ip, port);
}

std::size_t UdpDispatch::sendMessage(const std::string& bytes, const std::string& ip,
                                     uint16_t port) {
  return impl_->send(shared_from_this(), std::make_shared<std::string>(bytes), ip, port);
}

std::size_t UdpDispatch::Impl::send(const UdpDispatchPtr& self, std::shared_ptr<std::string> data,
                                    const std::string& ip, uint16_t port) {
  namespace ip_ns = boost::asio::ip;
  const std::size_t size = data->size();
  // Datagrams the socket has not taken yet wait in memory: past the bound
  // one is not sent, as a full network path would lose it.
  if (outstanding.fetch_add(size) + size > gSendLimit.load() && size > 0) {
    outstanding.fetch_sub(size);
    uint64_t dropped = 0;
    if (gSendsDropped.count(dropped))
      utils.writeLog(WexUtils::WARN,
                     "UdpDispatch: %1% bytes wait to be sent; a datagram to %2%:%3% is not sent, %4% datagram(s) "
                     "in all since the last report",
                     gSendLimit.load(), ip, port, dropped);
    return 0;
  }
  boost::system::error_code ec;
  ip_ns::address address = ip_ns::make_address_v6(ip, ec);
  if (ec) {
    address = ip_ns::make_address_v4(ip, ec);
    if (ec) address = ip_ns::address_v4::any();
  }
  const auto buffer = boost::asio::buffer(*data);
  std::lock_guard<std::mutex> lock(socketMutex);
  socket.async_send_to(
      buffer, ip_ns::udp::endpoint(address, port),
      [self, size, data = std::move(data)](const boost::system::error_code& error,
                                           std::size_t sent) {
        if (!error) {
          self->impl_->outstanding.fetch_sub(sent);
          return;
        }
        if (!self->impl_->datagramHandler) {
          self->close();
          return;
        }
        self->impl_->outstanding.fetch_sub(size);
      });
  return size;
}

bool UdpDispatch::Impl::peer(boost::asio::ip::udp::endpoint& out) {
  std::lock_guard<std::mutex> lock(socketMutex);
  boost::system::error_code ec;
  out = socket.remote_endpoint(ec);
  return !ec;
}

std::string UdpDispatch::ip() const {
  boost::asio::ip::udp::endpoint p;
  return impl_->peer(p) ? p.address().to_string() : std::string("0.0.0.0");
}

uint16_t UdpDispatch::port() const {
  boost::asio::ip::udp::endpoint p;
  return impl_->peer(p) ? p.port() : 0;
}

bool UdpDispatch::isIpv4() const { return !isIpv6(); }

bool UdpDispatch::isIpv6() const {
  boost::asio::ip::udp::endpoint p;
  return impl_->peer(p) && p.address().is_v6();
}

bool UdpDispatch::isMulticast() const {
  boost::asio::ip::udp::endpoint p;
  return impl_->peer(p) && p.address().is_multicast();
}

boost::asio::ip::udp::socket& UdpDispatch::socket() { return impl_->socket; }

uint16_t UdpDispatch::localPort() const {
  std::lock_guard<std::mutex> lock(impl_->socketMutex);
  boost::system::error_code ec;
  auto local = impl_->socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

void UdpDispatch::close() {
  std::lock_guard<std::mutex> lock(impl_->socketMutex);
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

void UdpDispatch::setLimits(std::size_t jobs, uint64_t sendBytes) {
  gJobLimit = jobs == 0 ? kDefaultJobLimit : jobs;
  gSendLimit = sendBytes == 0 ? kDefaultSendLimit : sendBytes;
}

const std::atomic<uint64_t>& UdpDispatch::outStandingBufferSize() const {
  return impl_->outstanding;
}

}  // namespace WexNetIO
}  // namespace TorvikServer
