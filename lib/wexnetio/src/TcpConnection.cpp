#include "wexnetio/TcpConnection.h"

#include <chrono>
#include <ctime>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "HandlerTable.h"
#include "TcpConnectionImpl.h"
#include "wexnetio/Frame.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

// Milliseconds; 120 s in production.
std::atomic<int64_t> gIdleCheckPeriodMs{120 * 1000};

}  // namespace

// ---- Impl ---------------------------------------------------------------------

TcpConnection::Impl::Impl(TcpConnection& owner, boost::asio::io_context& ioService,
                          const std::string& id, bool asyncMode, HandlerType handlerType)
    : owner_(owner),
      utils_(WexUtils::Utils::instance()),
      id_(id),
      io_(ioService),
      socket_(ioService),
      idleTimer_(ioService),
      strand_(ioService),
      handlerType_(handlerType == kHandlerTypeActive ? kHandlerTypeActive : kHandlerTypePassive),
      asyncMode_(asyncMode),
      lastActivityMs_(nowMs()),
      parser_(utils_),
      serializer_(utils_) {}

int64_t TcpConnection::Impl::nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void TcpConnection::Impl::touch() { lastActivityMs_.store(nowMs(), std::memory_order_relaxed); }

void TcpConnection::Impl::markConnected() {
  boost::system::error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  std::lock_guard<std::mutex> lock(propsMutex_);
  peerKnown_ = !ec;
  if (!ec) peer_ = peer;
  closed_ = false;
}

bool TcpConnection::Impl::isOpen() const { return socket_.is_open() && !closed_; }

void TcpConnection::Impl::startRead() {
  auto self = owner_.shared_from_this();
  socket_.async_read_some(
      boost::asio::buffer(readBuffer_.data(), kReadSize),
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& error,
                                                 std::size_t bytes) {
        self->impl_->handleReceive(error, bytes);
      }));
}

void TcpConnection::Impl::handleReceive(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    closeSocket();
    stopTimer();
    reportException();
    return;
  }
  handleData(bytes);
  if (!isOpen()) return;
  startRead();
  RecvAfterCallBack callback;
  {
    std::lock_guard<std::mutex> lock(propsMutex_);
    callback = recvAfterCallBack_;
  }
  if (callback) callback(bytes, owner_.shared_from_this());
}

void TcpConnection::Impl::handleData(std::size_t bytes) {
  touch();
  readBuffer_[bytes] = 0;
  const bool ok = assembler_.feed(readBuffer_.data(), bytes,
                                  [this](const char* frame, std::size_t length) {
                                    parseData(frame, length);
                                  });
  // A bad length leaves no way to find the next frame: end the link. The
  // read that brought the bytes has completed, so nothing reports it here.
  if (!ok) closeSocket();
}

void TcpConnection::Impl::parseData(const char* frame, std::size_t length) {
  parser_.parse(frame, length);
  RequestBufferPtr request = parser_.request();
  if (request->state_ != kRequestStateComplete) request->state_ = kRequestStateError;
  const RequestHandler* handler = HandlerTable::find(handlerType_, request->command_);
  if (!handler) return;
  request->connection_ = owner_.shared_from_this();
  if (asyncMode_.load(std::memory_order_relaxed)) {
    boost::asio::post(io_, [handler, request] { (*handler)(request); });
  } else {
    boost::asio::post(strand_, [handler, request] { (*handler)(request); });
  }
}

void TcpConnection::Impl::sendResponse(const ResponseBufferPtr& response) {
  sendQueue_.push_back(response);
  if (inFlightSizes_.empty()) sendQueued();
}

void TcpConnection::Impl::sendQueued() {
  // Frames queued behind a write in flight leave together in the next one:
  // under load a link would otherwise pay one system call per frame.
  std::string bytes = serializer_.serialize(*sendQueue_.front());
  inFlightSizes_.push_back(bytes.size());
  for (std::size_t i = 1; i < sendQueue_.size() && bytes.size() < kMaxBatchBytes; ++i) {
    const std::string next = serializer_.serialize(*sendQueue_[i]);
    inFlightSizes_.push_back(next.size());
    bytes += next;
  }
  sendMessage(std::move(bytes));
}

std::size_t TcpConnection::Impl::sendMessage(std::string bytes) {
  touch();
  const std::size_t size = bytes.size();
  outstanding_.fetch_add(size);
  writing_ = std::move(bytes);
  auto self = owner_.shared_from_this();
  boost::asio::async_write(
      socket_, boost::asio::buffer(writing_),
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& error,
                                                 std::size_t written) {
        self->impl_->handleSend(error, written);
      }));
  return size;
}

void TcpConnection::Impl::handleSend(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    // The queue stays as it is: the link is dead and its owner drops it.
    closeSocket();
    stopTimer();
    reportException();
    return;
  }
  outstanding_.fetch_sub(bytes);
  std::vector<std::size_t> sent;
  sent.swap(inFlightSizes_);
  sendQueue_.erase(sendQueue_.begin(),
                   sendQueue_.begin() + static_cast<std::ptrdiff_t>(sent.size()));
  if (!sendQueue_.empty()) sendQueued();
  SendAfterCallBack callback;
  {
    std::lock_guard<std::mutex> lock(propsMutex_);
    callback = sendAfterCallBack_;
  }
  if (!callback) return;
  for (const std::size_t frameBytes : sent) callback(frameBytes - 4, owner_.shared_from_this());
}

void TcpConnection::Impl::idleCheck() {
  // A closed socket ends the chain, so no timer outlives the connection.
  if (!isOpen()) return;
  const int64_t period = gIdleCheckPeriodMs.load();
  if (nowMs() - lastActivityMs_.load() < period) {
    idleTimer_.expires_after(std::chrono::milliseconds(period));
    auto self = owner_.shared_from_this();
    idleTimer_.async_wait(boost::asio::bind_executor(
        strand_, [self](const boost::system::error_code&) { self->impl_->idleCheck(); }));
    return;
  }
  closeSocket();
  stopTimer();
  reportException();
  utils_.writeLog(WexUtils::DEBUG, "CCL TimeOut CurTime %d", static_cast<int64_t>(std::time(nullptr)));
}

void TcpConnection::Impl::closeSocket() {
  closed_ = true;
  if (socket_.is_open()) {
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}

void TcpConnection::Impl::stopTimer() {
  idleTimer_.expires_at(boost::asio::steady_timer::time_point::max());
  idleTimer_.cancel();
}

void TcpConnection::Impl::reportException() {
  ExceptionCallBack callback;
  std::string user, session, connection;
  {
    std::lock_guard<std::mutex> lock(propsMutex_);
    callback = exceptionCallBack_;
    user = userID_;
    session = sessionType_;
    connection = connectionType_;
  }
  if (callback) callback(user, session, connection, id_);
}

// ---- TcpConnection ------------------------------------------------------------

TcpConnection::TcpConnection(boost::asio::io_context& ioService, const std::string& id,
                             bool asyncMode, HandlerType handlerType)
    : impl_(std::make_unique<Impl>(*this, ioService, id, asyncMode, handlerType)) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::startReceive() {
  impl_->touch();
  auto self = shared_from_this();
  impl_->strand_.dispatch([self] { self->impl_->startRead(); });
}

void TcpConnection::handleTimeout() {
  auto self = shared_from_this();
  impl_->strand_.dispatch([self] { self->impl_->idleCheck(); });
}

void TcpConnection::sendBundleMessage(const ResponseBufferPtr& response) {
  if (!response) return;
  auto copy = std::make_shared<ResponseBuffer>(*response);
  auto self = shared_from_this();
  impl_->strand_.dispatch([self, copy] { self->impl_->sendResponse(copy); });
}

void TcpConnection::close() {
  impl_->closed_ = true;
  auto self = shared_from_this();
  impl_->strand_.dispatch([self] { self->impl_->closeSocket(); });
}

bool TcpConnection::IsOverTime() const {
  return Impl::nowMs() - impl_->lastActivityMs_.load() >= gIdleCheckPeriodMs.load();
}

const std::string& TcpConnection::id() const { return impl_->id_; }

std::string TcpConnection::userID() const {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  return impl_->userID_;
}

std::string TcpConnection::sessionType() const {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  return impl_->sessionType_;
}

std::string TcpConnection::connectionType() const {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  return impl_->connectionType_;
}

std::string TcpConnection::ServerName() const {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  return impl_->serverName_;
}

void TcpConnection::setConnectionProps(const std::string& userID, const std::string& sessionType,
                                       const std::string& connectionType,
                                       const std::string& serverName) {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  impl_->userID_ = userID;
  impl_->sessionType_ = sessionType;
  impl_->connectionType_ = connectionType;
  impl_->serverName_ = serverName;
}

std::string TcpConnection::ip() const {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  if (impl_->closed_ || !impl_->peerKnown_) return "0.0.0.0";
  return impl_->peer_.address().to_string();
}

uint16_t TcpConnection::port() const {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  if (impl_->closed_ || !impl_->peerKnown_) return 0;
  return impl_->peer_.port();
}

bool TcpConnection::isIpv4() const { return !isIpv6(); }

bool TcpConnection::isIpv6() const {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  return !impl_->closed_ && impl_->peerKnown_ && impl_->peer_.address().is_v6();
}

bool TcpConnection::isMulticast() const {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  return !impl_->closed_ && impl_->peerKnown_ && impl_->peer_.address().is_multicast();
}

void TcpConnection::setEdgeLoginVerified(bool verified) { impl_->edgeLoginVerified_ = verified; }

bool TcpConnection::edgeLoginVerified() const { return impl_->edgeLoginVerified_.load(); }

void TcpConnection::setAsynExcuteEventMod(bool asyncMode) { impl_->asyncMode_ = asyncMode; }

void TcpConnection::setExceptionCallBack(const ExceptionCallBack& callback) {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  impl_->exceptionCallBack_ = callback;
}

void TcpConnection::setRecvAfterCallBack(const RecvAfterCallBack& callback) {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  impl_->recvAfterCallBack_ = callback;
}

void TcpConnection::setSendAfterCallBack(const SendAfterCallBack& callback) {
  std::lock_guard<std::mutex> lock(impl_->propsMutex_);
  impl_->sendAfterCallBack_ = callback;
}

const std::atomic<uint64_t>& TcpConnection::outStandingBufferSize() const {
  return impl_->outstanding_;
}

void TcpConnection::setIdleCheckPeriod(std::chrono::milliseconds period) {
  gIdleCheckPeriodMs = period.count() > 0 ? period.count() : 1;
}

std::chrono::milliseconds TcpConnection::idleCheckPeriod() {
  return std::chrono::milliseconds(gIdleCheckPeriodMs.load());
}

}  // namespace WexNetIO
}  // namespace TorvikServer
