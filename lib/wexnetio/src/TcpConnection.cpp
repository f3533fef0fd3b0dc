#include "wexnetio/TcpConnection.h"

#include <sys/socket.h>

#include <cerrno>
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
  // Frames are small requests and answers that someone waits for: Nagle's
  // algorithm would hold one back until the one before it was acknowledged.
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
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
  const bool asyncMode = asyncMode_.load(std::memory_order_relaxed);
  HandlerTable::dispatch(handlerType_, parser_.takeRequest(), asyncMode, io_, strand_,
                         [this](RequestBuffer& request) {
                           request.connection_ = owner_.shared_from_this();
                         });
}

uint64_t TcpConnection::Impl::queuedSize(const ResponseBuffer& frame) {
  uint64_t size = FrameHeader::kSize + frame.content_.size();
  for (const auto& p : frame.params_) size += p.size() + 1;
  for (const auto& h : frame.headers_) size += h.first.size() + h.second.size() + 2;
  return size;
}

void TcpConnection::Impl::enqueue(const ResponseBufferPtr& response) {
  queued_.fetch_add(queuedSize(*response));
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    sendQueue_.push_back(response);
    if (writeBusy_) return;
    writeBusy_ = true;
  }
  auto self = owner_.shared_from_this();
  strand_.dispatch([self] { self->impl_->writeQueue(); });
}

void TcpConnection::Impl::writeQueue() {
  for (int batch = 0; batch < kBatchesPerTurn; ++batch) {
    std::vector<ResponseBufferPtr> frames;
    uint64_t taken = 0;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (sendQueue_.empty()) {
        writeBusy_ = false;
        return;
      }
      // Under load a link would otherwise pay one system call per frame.
      std::size_t estimate = 0;
      while (!sendQueue_.empty() && (frames.empty() || estimate < kMaxBatchBytes)) {
        estimate += sendQueue_.front()->content_.size() + 64;
        taken += queuedSize(*sendQueue_.front());
        frames.push_back(std::move(sendQueue_.front()));
        sendQueue_.pop_front();
      }
    }
    writing_.clear();
    inFlightSizes_.clear();
    for (const auto& frame : frames) {
      std::string bytes = serializer_.serialize(frame);
      inFlightSizes_.push_back(bytes.size());
      // Most batches hold one frame: that one is moved in, not copied.
      if (writing_.empty()) {
        writing_ = std::move(bytes);
      } else {
        writing_ += bytes;
      }
    }
    touch();
    outstanding_.fetch_add(writing_.size());
    // Counted in the write before they leave the queue's count, so a reader
    // of both never misses them.
    queued_.fetch_sub(taken);
    const std::size_t written = writeNow();
    outstanding_.fetch_sub(written);
    if (written < writing_.size()) {
      startAsyncWrite(written);
      return;
    }
    reportSent();
  }
  auto self = owner_.shared_from_this();
  boost::asio::post(strand_, [self] { self->impl_->writeQueue(); });
}

std::size_t TcpConnection::Impl::writeNow() {
  if (!socket_.is_open()) return 0;
  const int fd = socket_.native_handle();
  std::size_t done = 0;
  while (done < writing_.size()) {
    const ssize_t n =
        ::send(fd, writing_.data() + done, writing_.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void TcpConnection::Impl::startAsyncWrite(std::size_t offset) {
  auto self = owner_.shared_from_this();
  boost::asio::async_write(
      socket_, boost::asio::buffer(writing_.data() + offset, writing_.size() - offset),
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& error,
                                                 std::size_t written) {
        self->impl_->handleSend(error, written);
      }));
}

void TcpConnection::Impl::handleSend(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    // The writer role stays taken: the link is dead and its owner drops it.
    closeSocket();
    stopTimer();
    reportException();
    return;
  }
  outstanding_.fetch_sub(bytes);
  reportSent();
  writeQueue();
}

void TcpConnection::Impl::reportSent() {
  SendAfterCallBack callback;
  {
    std::lock_guard<std::mutex> lock(propsMutex_);
    callback = sendAfterCallBack_;
  }
  if (!callback) return;
  auto self = owner_.shared_from_this();
  for (const std::size_t frameBytes : inFlightSizes_) callback(frameBytes - 4, self);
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
  // The copy goes out on this link and needs no road back; a frame stuck
  // behind a failed write would otherwise keep its own link alive.
  copy->connection_.reset();
  copy->udpDispatch_.reset();
  impl_->enqueue(copy);
}

void TcpConnection::close() {
  impl_->closed_ = true;
  auto self = shared_from_this();
  impl_->strand_.dispatch([self] { self->impl_->closeSocket(); });
}

bool TcpConnection::IsOverTime() const {
  return Impl::nowMs() - impl_->lastActivityMs_.load() >= gIdleCheckPeriodMs.load();
}

bool TcpConnection::isClosed() const { return impl_->closed_.load(); }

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

uint64_t TcpConnection::unsentBytes() const {
  // Read queued first: a frame leaves the queue's count only after the
  // write's count grew by it, so it is never missed in between.
  const uint64_t queued = impl_->queued_.load();
  return queued + impl_->outstanding_.load();
}

void TcpConnection::setIdleCheckPeriod(std::chrono::milliseconds period) {
  gIdleCheckPeriodMs = period.count() > 0 ? period.count() : 1;
}

std::chrono::milliseconds TcpConnection::idleCheckPeriod() {
  return std::chrono::milliseconds(gIdleCheckPeriodMs.load());
}

}  // namespace WexNetIO
}  // namespace TorvikServer
