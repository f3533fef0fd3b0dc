#include "wexnetio/TcpConnection.h"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "FrameBudget.h"
#include "HandlerTable.h"
#include "TcpConnectionImpl.h"
#include "wexnetio/Frame.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

// 0: a peer that has not logged in may send frames as large as any.
std::atomic<uint32_t> gPreLoginFrameLimit{0};
// 0: frames may wait for their handlers without bound.
std::atomic<uint64_t> gHandlerBacklogLimit{0};
// Milliseconds a connection may hold frame room for one frame.
std::atomic<int64_t> gFrameRoomMs{TcpConnection::kDefaultFrameRoomSeconds * 1000};

}  // namespace

// ---- Impl ---------------------------------------------------------------------

TcpConnection::Impl::Impl(TcpConnection& owner, boost::asio::io_context& ioService,
                          const std::string& id, bool asyncMode, HandlerType handlerType)
    : owner_(owner),
      utils_(WexUtils::Utils::instance()),
      link(*this, ioService, id),
      handlerType_(handlerType == kHandlerTypeActive ? kHandlerTypeActive : kHandlerTypePassive),
      asyncMode_(asyncMode),
      frameLimit_(FrameHeader::kMaxLength),
      parser_(utils_) {
  // A link this server opened leads to a server of its own installation.
  link.setServerLink(handlerType_ == kHandlerTypeActive);
  updateFrameLimit();
}

void TcpConnection::Impl::updateFrameLimit() {
  const uint32_t preLogin = gPreLoginFrameLimit.load();
  const bool limited = handlerType_ == kHandlerTypePassive && preLogin > 0 &&
                       !loggedIn_.load() && !edgeLoginVerified_.load();
  frameLimit_ = limited ? preLogin : FrameHeader::kMaxLength;
}

std::shared_ptr<void> TcpConnection::Impl::holdOwner() { return owner_.shared_from_this(); }

void TcpConnection::Impl::onReceived(char* data, std::size_t bytes) {
  data[bytes] = 0;
  uint32_t badLength = 0;
  const uint32_t limit = frameLimit_.load(std::memory_order_relaxed);
  const bool ok = assembler_.feed(
      data, bytes,
      [this](const char* frame, std::size_t length) {
        ++framesDone_;
        parseData(frame, length);
      },
      limit, badLength);
  holdFrameRoom();
  if (ok) return;
  // A bad length leaves no way to find the next frame: the link ends, and
  // its end is reported like any other (its requests are failed, its
  // session goes).
  utils_.writeLog(WexUtils::WARN, "TcpConnection: frame length %1% (at most %2%) from %3% (%4%); the link ends",
                  badLength, limit, link.ip(), link.id());
  link.fail();
}

TcpConnection::Impl::~Impl() {
  if (frameRoom_ > 0) FrameBudget::instance().give(frameRoom_);
}

uint64_t TcpConnection::Impl::frameRoomNeeded() const {
  // Before its login a peer may send no more than a login needs, and a
  // server's own link carries the installation's frames: only a logged-in
  // client's large frame takes room.
  if (handlerType_ != kHandlerTypePassive || !loggedIn_.load() || edgeLoginVerified_.load()) return 0;
  const uint32_t partial = assembler_.partialLength();
  return partial > FrameAssembler::kKeptCapacity ? partial : 0;
}

void TcpConnection::Impl::holdFrameRoom() {
  // A chunk read as reading paused: the wait's own retry looks again.
  if (waitingForRoom_) return;
  const uint64_t need = frameRoomNeeded();
  // The same frame still coming: its room and its time hold.
  if (need == frameRoom_ && (need == 0 || roomFrame_ == framesDone_)) return;
  giveFrameRoom();
  if (need == 0) return;
  if (FrameBudget::instance().take(need)) {
    takeFrameRoom(need);
    return;
  }
  // The rest of the frame waits in the client's socket (its own flow
  // control holds it back) until another frame is whole.
  link.pauseReading(StreamLink::kPausedForFrameRoom);
  waitForFrameRoom(need);
}

void TcpConnection::Impl::takeFrameRoom(uint64_t bytes) {
  frameRoom_ = bytes;
  roomFrame_ = framesDone_;
  waitingForRoom_ = false;
  roomClockStopped_ = false;
  ++roomTurn_;
  // 0: a frame may take as long as it likes.
  const int64_t time = gFrameRoomMs.load();
  if (time > 0) armRoomTimer(std::chrono::milliseconds(time));
}

void TcpConnection::Impl::giveFrameRoom() {
  if (frameRoom_ > 0) FrameBudget::instance().give(frameRoom_);
  frameRoom_ = 0;
  ++roomTurn_;
  if (roomTimer_) roomTimer_->cancel();
}

void TcpConnection::Impl::waitForFrameRoom(uint64_t bytes) {
  waitingForRoom_ = true;
  ++roomTurn_;
  // Touched while it waits, twice an idle period, so the idle check does
  // not end it for the server's own wait.
  link.touch();
  armRoomTimer(StreamLink::idleCheckPeriod() / 2);
  const std::weak_ptr<TcpConnection> weak = owner_.shared_from_this();
  FrameBudget::instance().waitForRoom(bytes, [weak] {
    const TcpConnectionPtr c = weak.lock();
    if (!c) return;
    Impl& impl = c->impl();
    boost::asio::post(impl.strand(), [c] {
      Impl& i = c->impl();
      if (!i.waitingForRoom_ || i.link.isClosed()) return;
      const uint64_t need = i.frameRoomNeeded();
      if (need > 0 && !FrameBudget::instance().take(need)) {
        i.waitForFrameRoom(need);
        return;
      }
      if (need > 0) {
        i.takeFrameRoom(need);
      } else {
        i.waitingForRoom_ = false;
        ++i.roomTurn_;
      }
      i.link.resumeReading(StreamLink::kPausedForFrameRoom);
    });
  });
}

void TcpConnection::Impl::armRoomTimer(std::chrono::milliseconds after) {
  if (!roomTimer_) roomTimer_ = std::make_unique<boost::asio::steady_timer>(ioService());
  roomTimer_->expires_after(after);
  const std::weak_ptr<TcpConnection> weak = owner_.shared_from_this();
  const uint64_t turn = roomTurn_;
  roomTimer_->async_wait(boost::asio::bind_executor(strand(), [weak, turn](const boost::system::error_code&) {
    if (const TcpConnectionPtr c = weak.lock()) c->impl().onRoomTimer(turn);
  }));
}

void TcpConnection::Impl::onRoomTimer(uint64_t turn) {
  if (turn != roomTurn_) return;
  if (waitingForRoom_) {
    if (link.isClosed()) return;
    link.touch();
    armRoomTimer(StreamLink::idleCheckPeriod() / 2);
    return;
  }
  if (frameRoom_ == 0) return;
  const int64_t time = gFrameRoomMs.load();
  if (time <= 0) return;
  if (!link.isClosed()) {
    // Not read for the server's own reasons (its owner's pause: a relay
    // whose onward link is behind), the client cannot be blamed for a frame
    // not yet whole: its time runs again, in full, from the first look that
    // finds it read again. A pause for its handlers is of the client's own
    // making (its whole frames waiting passed the backlog limit): its time
    // runs on, or a client could hold its room as long as it kept the
    // handlers behind.
    constexpr unsigned kTimeRuns = StreamLink::kPausedForFrameRoom | StreamLink::kPausedForHandlers;
    if ((link.pausedFor() & ~kTimeRuns) != 0) {
      roomClockStopped_ = true;
      armRoomTimer(std::chrono::milliseconds(time));
      return;
    }
    if (roomClockStopped_) {
      roomClockStopped_ = false;
      armRoomTimer(std::chrono::milliseconds(time));
      return;
    }
  }
  const uint64_t held = frameRoom_;
  giveFrameRoom();
  if (link.isClosed()) return;
  utils_.writeLog(WexUtils::WARN,
                  "TcpConnection: a frame of %1% bytes from %2% (%3%) is not whole after %4% ms; the link ends", held,
                  link.ip(), link.id(), gFrameRoomMs.load());
  link.fail();
}

void TcpConnection::Impl::whenHandled(std::function<void()> report) {
  // Requests still waiting for their tenant's share are not served: their
  // answers could not be sent, and a tenant that hangs would run them hours
  // later. The end is reported once those already running have ended.
  blocking_.dropWaiting();
  blocking_.whenIdle(std::move(report));
}

void TcpConnection::Impl::closing() {
  // At once, not at the report: a share that frees a thread between the two
  // would start a waiting request of a connection already closed.
  blocking_.dropWaiting();
}

void TcpConnection::Impl::afterReceive(std::size_t bytes) {
  // Most connections have none: every read would take the lock for nothing.
  if (!hasRecvAfter_.load(std::memory_order_relaxed)) return;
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
  // handlers touch), and counts as their work, so an inline frame waits
  // for it as it waits for them.
  if (blocking_.hasStrand() && !asyncMode_.load(std::memory_order_relaxed)) {
    blocking_.post(true, std::move(call), owner_.shared_from_this());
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
      blocking_, [this, length] { return holdWhileQueued(length); });
}

std::shared_ptr<void> TcpConnection::Impl::holdWhileQueued(std::size_t bytes) {
  std::shared_ptr<TcpConnection> self = owner_.shared_from_this();
  const uint64_t limit = gHandlerBacklogLimit.load(std::memory_order_relaxed);
  if (limit == 0) return self;
  // A peer that sends faster than its frames are handled is read no further
  // while their bytes pass the limit, and again once half of them are: its
  // socket and TCP hold the rest back.
  if (backlog_.fetch_add(bytes) + bytes > limit) {
    link.pauseReading(StreamLink::kPausedForHandlers);
    // A handler that ended between the count and the pause found reading
    // still on: look again.
    if (backlog_.load() <= limit / 2) link.resumeReading(StreamLink::kPausedForHandlers);
  }
  return std::shared_ptr<void>(self.get(), [self, bytes, limit](void*) {
    Impl& impl = self->impl();
    if (impl.backlog_.fetch_sub(bytes) - bytes <= limit / 2)
      impl.link.resumeReading(StreamLink::kPausedForHandlers);
  });
}

// ---- TcpConnection ------------------------------------------------------------

TcpConnection::TcpConnection(boost::asio::io_context& ioService, const std::string& id,
                             bool asyncMode, HandlerType handlerType)
    : impl_(std::make_unique<Impl>(*this, ioService, id, asyncMode, handlerType)) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::startReceive() { impl_->link.startReceive(); }

void TcpConnection::handleTimeout() { impl_->link.handleTimeout(); }

void TcpConnection::sendBundleMessage(const ResponseBufferPtr& response) { sendTagged(response, 0); }

void TcpConnection::sendTagged(const ResponseBufferPtr& response, uint64_t tag) {
  if (!response) return;
  // Written now, on the caller's thread: the frame is the response as it is
  // at this call, and the link's strand only starts writes.
  impl_->link.send(ResponseSerializer(impl_->utils_).serialize(*response), tag);
}

void TcpConnection::sendSerialized(std::string frame, uint64_t tag) {
  if (!frame.empty()) impl_->link.send(std::move(frame), tag);
}

std::size_t TcpConnection::withdraw(uint64_t tag) { return impl_->link.withdraw(tag); }

void TcpConnection::pauseReading() { impl_->link.pauseReading(); }

void TcpConnection::resumeReading() { impl_->link.resumeReading(); }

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
  impl_->loggedIn_ = !userID.empty();
  impl_->updateFrameLimit();
}

std::string TcpConnection::ip() const { return impl_->link.ip(); }

uint16_t TcpConnection::port() const { return impl_->link.port(); }

bool TcpConnection::isIpv4() const { return !isIpv6(); }

bool TcpConnection::isIpv6() const { return impl_->link.isIpv6(); }

bool TcpConnection::isMulticast() const { return impl_->link.isMulticast(); }

void TcpConnection::setEdgeLoginVerified(bool verified) {
  impl_->edgeLoginVerified_ = verified;
  // A peer server sends for many clients at once.
  if (verified) impl_->link.setServerLink(true);
  impl_->updateFrameLimit();
}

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
  impl_->hasRecvAfter_ = static_cast<bool>(callback);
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

void TcpConnection::whenUnsentBelow(uint64_t mark, std::function<void()> call) {
  impl_->link.whenUnsentBelow(mark, std::move(call));
}

void TcpConnection::setIdleCheckPeriod(std::chrono::milliseconds period) {
  StreamLink::setIdleCheckPeriod(period);
}

std::chrono::milliseconds TcpConnection::idleCheckPeriod() { return StreamLink::idleCheckPeriod(); }

void TcpConnection::setSendLimits(uint64_t clientBytes, uint64_t serverBytes) {
  StreamLink::setSendLimits(clientBytes, serverBytes);
}

void TcpConnection::setPreLoginFrameLimit(uint32_t bytes) { gPreLoginFrameLimit = bytes; }

void TcpConnection::setHandlerBacklogLimit(uint64_t bytes) { gHandlerBacklogLimit = bytes; }

void TcpConnection::setFrameBufferLimit(uint64_t bytes) { FrameBudget::instance().setLimit(bytes); }

void TcpConnection::setFrameRoomTime(std::chrono::milliseconds time) {
  gFrameRoomMs = std::max<int64_t>(time.count(), 0);
}

}  // namespace WexNetIO
}  // namespace TorvikServer
