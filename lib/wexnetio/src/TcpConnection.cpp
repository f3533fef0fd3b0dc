#include "wexnetio/TcpConnection.h"

#include <boost/asio/post.hpp>

#include "HandlerTable.h"
#include "TcpConnectionImpl.h"
#include "wexnetio/Frame.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

// ---- Impl ---------------------------------------------------------------------

TcpConnection::Impl::Impl(TcpConnection& owner, boost::asio::io_context& ioService,
                          const std::string& id, bool asyncMode, HandlerType handlerType)
    : owner_(owner),
      utils_(WexUtils::Utils::instance()),
      link(*this, ioService, id),
      handlerType_(handlerType == kHandlerTypeActive ? kHandlerTypeActive : kHandlerTypePassive),
      asyncMode_(asyncMode),
      parser_(utils_) {}

std::shared_ptr<void> TcpConnection::Impl::holdOwner() { return owner_.shared_from_this(); }

void TcpConnection::Impl::onReceived(char* data, std::size_t bytes) {
  data[bytes] = 0;
  const bool ok = assembler_.feed(data, bytes, [this](const char* frame, std::size_t length) {
    parseData(frame, length);
  });
  // A bad length leaves no way to find the next frame: end the link. The
  // read that brought the bytes has completed, so nothing reports it here.
  if (!ok) link.closeSocket();
}

void TcpConnection::Impl::afterReceive(std::size_t bytes) {
  RecvAfterCallBack callback;
  {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    callback = recvAfterCallBack_;
  }
  if (callback) callback(bytes, owner_.shared_from_this());
}

void TcpConnection::Impl::afterSend(std::size_t bytes) {
  SendAfterCallBack callback;
  {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    callback = sendAfterCallBack_;
  }
  // The count leaves out the frame's 4-byte length field.
  if (callback)
    runBesideHandlers([callback, bytes, self = owner_.shared_from_this()] { callback(bytes - 4, self); });
}

void TcpConnection::Impl::runBesideHandlers(std::function<void()> call) {
  // A strand-mode connection whose handlers run on the asynchronous pool:
  // its send-after callback runs in turn with those handlers, as it would
  // on one strand (a download's pump reads the file and touches what the
  // handlers touch).
  boost::asio::io_context::strand* strand = blocking_.strand();
  if (strand && !asyncMode_.load(std::memory_order_relaxed)) {
    boost::asio::post(*strand, std::move(call));
    return;
  }
  call();
}

void TcpConnection::Impl::parseData(const char* frame, std::size_t length) {
  parser_.parse(frame, length);
  const bool strandMode = !asyncMode_.load(std::memory_order_relaxed);
  HandlerTable::dispatch(
      handlerType_, parser_.takeRequest(), strandMode,
      [this](RequestBuffer& request) { request.connection_ = owner_.shared_from_this(); },
      blocking_, [this] { return owner_.shared_from_this(); });
}

// ---- TcpConnection ------------------------------------------------------------

TcpConnection::TcpConnection(boost::asio::io_context& ioService, const std::string& id,
                             bool asyncMode, HandlerType handlerType)
    : impl_(std::make_unique<Impl>(*this, ioService, id, asyncMode, handlerType)) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::startReceive() { impl_->link.startReceive(); }

void TcpConnection::handleTimeout() { impl_->link.handleTimeout(); }

void TcpConnection::sendBundleMessage(const ResponseBufferPtr& response) {
  if (!response) return;
  // Written now, on the caller's thread: the frame is the response as it is
  // at this call, and the link's strand only starts writes.
  impl_->link.send(ResponseSerializer(impl_->utils_).serialize(*response));
}

void TcpConnection::close() { impl_->link.close(); }

bool TcpConnection::IsOverTime() const { return impl_->link.IsOverTime(); }

bool TcpConnection::isClosed() const { return impl_->link.isClosed(); }

const std::string& TcpConnection::id() const { return impl_->link.id(); }

std::string TcpConnection::userID() const { return impl_->link.userID(); }

std::string TcpConnection::sessionType() const { return impl_->link.sessionType(); }

std::string TcpConnection::connectionType() const { return impl_->link.connectionType(); }

std::string TcpConnection::ServerName() const { return impl_->link.ServerName(); }

void TcpConnection::setConnectionProps(const std::string& userID, const std::string& sessionType,
                                       const std::string& connectionType,
                                       const std::string& serverName) {
  impl_->link.setConnectionProps(userID, sessionType, connectionType, serverName);
}

std::string TcpConnection::ip() const { return impl_->link.ip(); }

uint16_t TcpConnection::port() const { return impl_->link.port(); }

bool TcpConnection::isIpv4() const { return !isIpv6(); }

bool TcpConnection::isIpv6() const { return impl_->link.isIpv6(); }

bool TcpConnection::isMulticast() const { return impl_->link.isMulticast(); }

void TcpConnection::setEdgeLoginVerified(bool verified) { impl_->edgeLoginVerified_ = verified; }

bool TcpConnection::edgeLoginVerified() const { return impl_->edgeLoginVerified_.load(); }

void TcpConnection::setAsynExcuteEventMod(bool asyncMode) { impl_->asyncMode_ = asyncMode; }

boost::asio::io_context& TcpConnection::ioService() { return impl_->ioService(); }

HandlerType TcpConnection::handlerType() const { return impl_->handlerType_; }

void TcpConnection::setExceptionCallBack(const ExceptionCallBack& callback) {
  impl_->link.setExceptionCallBack(callback);
}

void TcpConnection::setRecvAfterCallBack(const RecvAfterCallBack& callback) {
  std::lock_guard<std::mutex> lock(impl_->callbacksMutex_);
  impl_->recvAfterCallBack_ = callback;
}

void TcpConnection::setSendAfterCallBack(const SendAfterCallBack& callback) {
  std::lock_guard<std::mutex> lock(impl_->callbacksMutex_);
  impl_->sendAfterCallBack_ = callback;
  impl_->hasSendAfter_ = static_cast<bool>(callback);
}

const std::atomic<uint64_t>& TcpConnection::outStandingBufferSize() const {
  return impl_->link.outStandingBufferSize();
}

uint64_t TcpConnection::unsentBytes() const { return impl_->link.unsentBytes(); }

void TcpConnection::setIdleCheckPeriod(std::chrono::milliseconds period) {
  StreamLink::setIdleCheckPeriod(period);
}

std::chrono::milliseconds TcpConnection::idleCheckPeriod() { return StreamLink::idleCheckPeriod(); }

}  // namespace WexNetIO
}  // namespace TorvikServer
