/*
 * Feeds the bytes of one socket link through a parser that keeps its place between chunks, and
 * hands finished requests to their command handlers. The link calls onReceived, which leads
 * through parseData to dispatch; replies go back through sendMessage or sendBundleMessage into the
 * link's queue. A request over the bounds takes another path: refuseOverBounds sends one answer
 * shared by all connections, if it is set, and closes.
 */
#include "wexnetio4/TcpConnection.h"

#include <iostream>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "wexnetio4/CommandHandlers.h"
#include "wexutils/Utils.h"
#include "wexxdtp/ResponseSerializer.h"

namespace TorvikServer {
namespace WexNetIO4 {

namespace {

std::mutex& refusalMutex() {
  static std::mutex m;
  return m;
}

// The held answer is replaced whole and never edited, so a reader that copied the pointer under
// the lock can go on using it after the lock is released.
std::shared_ptr<const ResponseBuffer>& refusal() {
  static std::shared_ptr<const ResponseBuffer>* const r = new std::shared_ptr<const ResponseBuffer>();
  return *r;
}

}  // namespace

TcpConnection::TcpConnection(boost::asio::io_context& ioService, bool asyncMode)
    : utils_(WexUtils::Utils::instance()),
      link_(*this, ioService, utils_.randUuidToStringWithBraces()),
      asyncMode_(asyncMode),
      parser_(utils_) {}

TcpConnection::~TcpConnection() = default;

std::shared_ptr<void> TcpConnection::holdOwner() { return shared_from_this(); }

const std::string& TcpConnection::id() const { return link_.id(); }

void TcpConnection::startReceive() { link_.startReceive(); }

void TcpConnection::handleTimeout() { link_.handleTimeout(); }

void TcpConnection::sendBundleMessage(const ResponseBufferPtr& response) {
  if (!response) return;
  ResponseBuffer copy = *response;
  link_.send(ResponseSerializer(utils_).serialize(copy));
}

std::size_t TcpConnection::sendMessage(const std::string& text) {
  link_.send(text);
  return text.size();
}

void TcpConnection::close() { link_.close(); }

bool TcpConnection::isClosed() const { return link_.isClosed(); }

std::string TcpConnection::userID() const { return link_.userID(); }
std::string TcpConnection::sessionType() const { return link_.sessionType(); }
std::string TcpConnection::connectionType() const { return link_.connectionType(); }

void TcpConnection::setConnectionProps(const std::string& userID, const std::string& sessionType,
                                       const std::string& connectionType) {
  link_.setConnectionProps(userID, sessionType, connectionType, std::string());
}

void TcpConnection::setExceptionCallBack(const ExceptionCallBack& callback) {
  link_.setExceptionCallBack(callback);
}

void TcpConnection::setRecvAfterCallBack(const RecvAfterCallBack& callback) {
  std::lock_guard<std::mutex> lock(callbacksMutex_);
  recvAfterCallBack_ = callback;
}

void TcpConnection::setSendAfterCallBack(const SendAfterCallBack& callback) {
  std::lock_guard<std::mutex> lock(callbacksMutex_);
  sendAfterCallBack_ = callback;
  // Lets wantsAfterSend answer without taking the mutex.
  hasSendAfter_ = static_cast<bool>(callback);
}

std::string TcpConnection::ip() const { return link_.ip(); }
uint16_t TcpConnection::port() const { return link_.port(); }

void TcpConnection::setBoundsRefusal(const ResponseBuffer& answer) {
  std::lock_guard<std::mutex> lock(refusalMutex());
  refusal() = std::make_shared<const ResponseBuffer>(answer);
}

void TcpConnection::onReceived(char* data, std::size_t bytes) {
  if (refused_) return;
  // Ends the chunk with a zero byte, so the buffer must have room for one byte past the count
  // received.
  data[bytes] = 0;
  try {
    parseData(data, bytes);
  } catch (const std::out_of_range& e) {
    // The rest of the chunk is dropped; receiving goes on.
    std::cerr << e.what() << "Line:" << 427 << "FILE:"
              << "app\\voapiserver\\src\\wexnetio4\\tcp_connection" << std::endl;
  }
}

void TcpConnection::afterReceive(std::size_t bytes) {
  RecvAfterCallBack callback;
  {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    // Copied under the lock and called outside it, so a callback may itself set a new callback
    // without blocking on this mutex.
    callback = recvAfterCallBack_;
  }
  if (callback) callback(bytes, shared_from_this());
}

void TcpConnection::afterSend(std::size_t bytes) {
  SendAfterCallBack callback;
  {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    callback = sendAfterCallBack_;
  }
  if (callback) callback(bytes, shared_from_this());
}

// parseText moves position on, so one chunk may yield several requests: with two and a half in it,
// the loop dispatches two and returns, and the parser keeps the half for the next chunk.
void TcpConnection::parseData(const char* data, std::size_t length) {
  std::size_t position = 0;
  while (position < length) {
    parser_.parseText(data, length, position);
    const XdtpState state = parser_.state();
    if (state != kXdtpStateDone && state != kXdtpStateDoneMore && state != kXdtpStateError) return;
    if (state == kXdtpStateError && parser_.fault() == XdtpFault::kLimit) {
      parser_.takeRequest();
      refuseOverBounds();
      return;
    }
    // A request that failed for a reason other than the bounds still goes to its handler. The
    // connection is set before the dispatch because the handler runs at once and may need it to
    // reply.
    RequestBufferPtr request = parser_.takeRequest();
    request->connection_ = shared_from_this();
    dispatch(request);
    // After a request that ended the chunk, or failed, the rest is dropped.
    if (state != kXdtpStateDoneMore) return;
  }
}

void TcpConnection::dispatch(const RequestBufferPtr& request) {
  // The gateway's handlers check in memory and forward: they run on the
  // thread that read the request, in arrival order, with no hand-off.
  auto job = CommandHandlers::instance().job(request);
  if (job) job();
}

void TcpConnection::refuseOverBounds() {
  // Set before the answer is queued, so that chunks arriving while it is still being written are
  // ignored by onReceived.
  refused_ = true;
  utils_.writeLog(WexUtils::WARN, "TcpConnection: a request from %1% overran the bounds; closed",
                  link_.ip());
  std::shared_ptr<const ResponseBuffer> answer;
  {
    std::lock_guard<std::mutex> lock(refusalMutex());
    answer = refusal();
  }
  if (!answer) {
    link_.fail();
    return;
  }
  ResponseBuffer copy = *answer;
  link_.sendAndClose(ResponseSerializer(utils_).serialize(copy));
}

}  // namespace WexNetIO4
}  // namespace TorvikServer
