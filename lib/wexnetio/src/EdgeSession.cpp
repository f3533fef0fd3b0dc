#include "EdgeSession.h"

#include <algorithm>
#include <atomic>

#include "ActiveTcpConnection.h"
#include "TcpConnectionImpl.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/Frame.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

// Shared by every session set and every session of the process: they only
// spread the load, so one counter each is enough.
std::atomic<uint32_t> gSessionTurn{0};
std::atomic<uint32_t> gLinkTurn{0};
std::atomic<uint64_t> gMaxWaitingBytes{EdgeSession::kDefaultMaxWaitingBytes};
// What a held frame costs beside its bytes (its entry in the list).
constexpr uint64_t kWaitingOverhead = 64;

// Reads the turn and advances it past the position taken, in one step.
template <typename Choose>
std::size_t takeTurn(std::atomic<uint32_t>& turn, std::size_t n, Choose choose) {
  uint32_t seen = turn.load();
  for (;;) {
    const std::size_t start = seen >= n ? 0 : seen;
    const std::size_t taken = choose(start);
    if (turn.compare_exchange_weak(seen, static_cast<uint32_t>(taken + 1))) return taken;
  }
}

}  // namespace

// ---- EdgeSession ---------------------------------------------------------------

EdgeSession::EdgeSession(const std::string& type, const std::string& id, int32_t connectionNum,
                         const std::string& host, uint16_t port,
                         const EdgeLinkCallBack& connectCallBack,
                         const EdgeLinkCallBack& heartbeatCallBack, bool asyncMode, int64_t nowMs)
    : host_(host),
      id_(id),
      type_(type),
      port_(port),
      connectionNum_(std::min(connectionNum, kMaxConnections)),
      services_(WexUtils::IOManager::instance().ioServiceCount()),
      lastHeartbeat_(nowMs),
      connectCallBack_(connectCallBack),
      heartbeatCallBack_(heartbeatCallBack),
      asyncMode_(asyncMode) {}

EdgeSession::~EdgeSession() = default;

void EdgeSession::setMaxWaitingBytes(uint64_t bytes) { gMaxWaitingBytes = bytes; }

void EdgeSession::start() {
  // Under the lock: the first links' callbacks may run before this returns.
  std::lock_guard<std::mutex> lock(linkMutex_);
  for (int32_t i = 0; i < connectionNum_; ++i) {
    createConnection();
    ++linkCount_;
  }
}

void EdgeSession::createConnection() {
  auto& utils = WexUtils::Utils::instance();
  auto& pools = WexUtils::IOManager::instance();
  std::vector<std::size_t> held(services_, 0);
  std::vector<boost::asio::io_context*> services(services_);
  for (std::size_t i = 0; i < services_; ++i) services[i] = &pools.ioServiceAt(i);
  auto count = [&](const std::vector<TcpConnectionPtr>& links) {
    for (const TcpConnectionPtr& l : links)
      for (std::size_t i = 0; i < services_; ++i)
        if (&l->ioService() == services[i]) ++held[i];
  };
  count(pendingLinks_);
  count(verifiedLinks_);
  const std::size_t at =
      static_cast<std::size_t>(std::min_element(held.begin(), held.end()) - held.begin());
  auto link = std::make_shared<ActiveTcpConnection>(
      *services[at], utils.randUuidToStringWithBraces(), host_, port_, id_, type_, asyncMode_);
  auto self = shared_from_this();
  link->setConnectCallBack(
      [self](const TcpConnectionPtr& l, const boost::system::error_code& e) { self->onConnect(l, e); });
  // The link calls this itself, so the raw pointer names a live link.
  const TcpConnection* raw = link.get();
  link->setExceptionCallBack([self, raw](const std::string& u, const std::string& s,
                                         const std::string& c, const std::string& linkId) {
    self->onConnectionException(u, s, c, linkId);
    if (self->linkFailed_) self->linkFailed_(raw);
  });
  pendingLinks_.push_back(link);
  link->connect();
}

bool EdgeSession::eraseLink(std::vector<TcpConnectionPtr>& links, const std::string& linkId) {
  const auto it = std::find_if(links.begin(), links.end(),
                               [&](const TcpConnectionPtr& l) { return l->id() == linkId; });
  if (it == links.end()) return false;
  links.erase(it);
  return true;
}

void EdgeSession::onConnect(const TcpConnectionPtr& link, const boost::system::error_code& error) {
  if (!error) {
    // The link stays pending until the server reports its login answered.
    if (connectCallBack_) connectCallBack_(link, id_);
    return;
  }
  link->close();
  std::lock_guard<std::mutex> lock(linkMutex_);
  // A link replaced while it was still connecting is no longer counted.
  if (eraseLink(pendingLinks_, link->id())) --linkCount_;
  lastFailure_ = edgeNowMs();
}

void EdgeSession::onConnectionException(const std::string&, const std::string&,
                                        const std::string&, const std::string& linkId) {
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    // A link already replaced is in neither list and changes nothing.
    if (eraseLink(pendingLinks_, linkId)) --linkCount_;
    if (eraseLink(verifiedLinks_, linkId)) --linkCount_;
  }
  // A link that was being handed the held frames ended: another verified
  // one takes over.
  handOver();
}

void EdgeSession::addVerifiedConnection(const TcpConnectionPtr& link) {
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    const auto known = std::find_if(verifiedLinks_.begin(), verifiedLinks_.end(),
                                    [&](const TcpConnectionPtr& l) { return l->id() == link->id(); });
    if (known != verifiedLinks_.end()) return;
    verifiedLinks_.push_back(link);
    eraseLink(pendingLinks_, link->id());
  }
  handOver();
}

void EdgeSession::handOver(const TcpConnection* drained) {
  std::vector<ResponseBufferPtr> tracked;
  TcpConnectionPtr out;
  {
    // The lock every send holds while it chooses a link or queues a frame,
    // so frames that wait leave in their order, before any sent later.
    std::lock_guard<std::mutex> lock(waitingMutex_);
    if (drained && watchedLink_.lock().get() == drained) watchedLink_.reset();
    if (waitingFrames_.empty()) return;
    out = getConnection();
    if (!out) return;
    out = handOverLocked(out, tracked);
  }
  // Named after they left: the manager fails a request whose link closed
  // meanwhile itself.
  if (waitingSent_)
    for (const ResponseBufferPtr& frame : tracked) waitingSent_(frame, out);
}

TcpConnectionPtr EdgeSession::handOverLocked(const TcpConnectionPtr& candidate,
                                             std::vector<ResponseBufferPtr>& tracked) {
  if (!handingTo_ || handingTo_->isClosed()) handingTo_ = candidate;
  const TcpConnectionPtr link = handingTo_;
  StreamLink& stream = link->impl().link;
  const uint64_t cap = stream.sendLimit();
  const uint64_t mark = cap > 0 ? std::min(kHandOverBytes, cap / 4) : kHandOverBytes;
  // A peer that comes back after a long absence is handed what was held as
  // it reads it: all at once could take its link past the cap, which ends
  // the link and loses them.
  while (!waitingFrames_.empty() && stream.unsentBytes() < mark) {
    WaitingFrame& front = waitingFrames_.front();
    waitingBytes_ -= front.bytes.size() + kWaitingOverhead;
    if (front.tracked)
      tracked.push_back(std::move(front.tracked));
    else
      --waitingUntracked_;
    stream.send(std::move(front.bytes));
    waitingFrames_.pop_front();
  }
  if (waitingFrames_.empty()) {
    handingTo_.reset();
    return link;
  }
  // A watch set on this link already calls back; a link that ended drops
  // its watch uncalled, and the next one gets its own.
  if (watchedLink_.lock() == link) return link;
  watchedLink_ = link;
  const std::weak_ptr<EdgeSession> weak = shared_from_this();
  const TcpConnection* const watched = link.get();
  stream.whenUnsentBelow(mark, [weak, watched] {
    if (const auto self = weak.lock()) self->handOver(watched);
  });
  return link;
}

uint16_t EdgeSession::dropOverCapLocked(uint64_t& dropped) {
  uint16_t first = 0;
  dropped = 0;
  const uint64_t cap = gMaxWaitingBytes.load();
  for (auto it = waitingFrames_.begin(); it != waitingFrames_.end() && waitingBytes_ > cap && waitingUntracked_ > 0;) {
    if (it->tracked) {
      ++it;
      continue;
    }
    if (dropped++ == 0) first = it->command;
    waitingBytes_ -= it->bytes.size() + kWaitingOverhead;
    --waitingUntracked_;
    it = waitingFrames_.erase(it);
  }
  return first;
}

bool EdgeSession::hasVerifiedLink() {
  std::lock_guard<std::mutex> lock(linkMutex_);
  for (const TcpConnectionPtr& link : verifiedLinks_)
    if (!link->isClosed()) return true;
  return false;
}

TcpConnectionPtr EdgeSession::getConnection(const boost::asio::io_context* near) {
  if (!near) near = WexUtils::IOManager::currentIoService();
  std::lock_guard<std::mutex> lock(linkMutex_);
  const std::size_t n = verifiedLinks_.size();
  if (n == 0) return TcpConnectionPtr();
  if (near) {
    for (const TcpConnectionPtr& link : verifiedLinks_)
      if (&link->ioService() == near && !link->isClosed()) return link;
  }
  // In turn from the turn's position, past links that closed and are not
  // yet out of the set.
  std::size_t found = n;
  takeTurn(gLinkTurn, n, [&](std::size_t start) {
    found = n;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = (start + k) % n;
      if (!verifiedLinks_[at]->isClosed()) {
        found = at;
        return at;
      }
    }
    return start;
  });
  return found < n ? verifiedLinks_[found] : TcpConnectionPtr();
}

TcpConnectionPtr EdgeSession::send(const ResponseBufferPtr& frame,
                                   const boost::asio::io_context* near, bool mayWait,
                                   const ResponseBufferPtr& tracked, const BeforeSend& beforeSend,
                                   bool& waited) {
  waited = false;
  TcpConnectionPtr link;
  uint64_t dropped = 0;
  uint16_t droppedCommand = 0;
  std::vector<ResponseBufferPtr> handedTracked;
  TcpConnectionPtr handedTo;
  {
    // A frame that finds a link is queued on it after any waiting frames,
    // which a hand-over passes on under this lock; the write itself, which
    // may happen right here, stays outside it.
    std::lock_guard<std::mutex> lock(waitingMutex_);
    link = getConnection(near);
    // An untracked frame keeps its place behind the frames still held for
    // a link that came up; a request goes at once (its reply is awaited).
    const bool behindHeld = link && !tracked && !waitingFrames_.empty();
    if (!link || behindHeld) {
      if (!link && !mayWait) return link;
      waitingFrames_.push_back(WaitingFrame{ResponseSerializer(WexUtils::Utils::instance()).serialize(*frame),
                                            frame->command_, tracked});
      waitingBytes_ += waitingFrames_.back().bytes.size() + kWaitingOverhead;
      if (!tracked) ++waitingUntracked_;
      waited = true;
      droppedCommand = dropOverCapLocked(dropped);
      if (behindHeld) handedTo = handOverLocked(link, handedTracked);
      link = nullptr;
    }
  }
  if (waitingSent_)
    for (const ResponseBufferPtr& f : handedTracked) waitingSent_(f, handedTo);
  // One line for the first drop and for every thousandth after it, so an
  // absent peer does not fill the log instead.
  if (dropped > 0) {
    const uint64_t before = droppedWaiting_.fetch_add(dropped);
    if (before / 1000 != (before + dropped) / 1000 || before == 0) {
      WexUtils::Utils::instance().writeLog(
          WexUtils::WARN,
          "EdgeSession: %1% bytes of frames wait for a link of %2% (%3%); the oldest dropped (command %4%, %5% so far)",
          gMaxWaitingBytes.load(), type_, id_, droppedCommand, before + dropped);
    }
  }
  if (!link) return link;
  if (!beforeSend || beforeSend(link)) link->sendBundleMessage(frame);
  return link;
}

void EdgeSession::check(int64_t nowMs, std::vector<Heartbeat>& heartbeats) {
  const EdgePeriods periods = edgePeriods();
  const bool heartbeatDue = nowMs - lastHeartbeat_ >= periods.heartbeat.count();
  if (heartbeatDue) lastHeartbeat_ = nowMs;

  std::lock_guard<std::mutex> lock(linkMutex_);
  if (linkCount_ < connectionNum_ && nowMs - lastFailure_ >= periods.reconnectDelay.count()) {
    for (int32_t missing = connectionNum_ - linkCount_; missing > 0; --missing) {
      createConnection();
      ++linkCount_;
    }
  }
  // A connected link whose login was never answered (or was refused) would
  // otherwise be counted for ever and never be tried again. A link that is
  // still connecting has touched nothing yet either, so the same period
  // also ends an attempt that hangs. Links created just above are fresh.
  std::vector<TcpConnectionPtr> stale;
  for (auto it = pendingLinks_.begin(); it != pendingLinks_.end();) {
    if ((*it)->IsOverTime()) {
      stale.push_back(*it);
      it = pendingLinks_.erase(it);
    } else {
      ++it;
    }
  }
  for (const TcpConnectionPtr& link : stale) {
    link->close();
    createConnection();
  }
  for (std::size_t i = 0; i < verifiedLinks_.size();) {
    const TcpConnectionPtr link = verifiedLinks_[i];
    if (link->IsOverTime()) {
      // Its close reports a failure later, which finds it in neither list.
      verifiedLinks_.erase(verifiedLinks_.begin() + static_cast<std::ptrdiff_t>(i));
      link->close();
      createConnection();
      continue;
    }
    if (heartbeatDue && heartbeatCallBack_) heartbeats.push_back({link, heartbeatCallBack_, id_});
    ++i;
  }
}

EdgeSessionState EdgeSession::state() {
  EdgeSessionState s;
  {
    std::lock_guard<std::mutex> lock(waitingMutex_);
    s.waiting = waitingFrames_.size();
    s.waitingBytes = waitingBytes_;
  }
  s.droppedWaiting = droppedWaiting_.load();
  std::lock_guard<std::mutex> lock(linkMutex_);
  s.connectionNum = connectionNum_;
  s.linkCount = linkCount_;
  s.verified = verifiedLinks_.size();
  s.pending = pendingLinks_.size();
  s.lastFailureMs = lastFailure_;
  return s;
}

// ---- EdgeSessions --------------------------------------------------------------

bool EdgeSessions::addSession(const EdgeSessionPtr& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const EdgeSessionPtr& s : sessions_)
    if (s->id() == session->id()) return false;
  sessions_.push_back(session);
  return true;
}

EdgeSessionPtr EdgeSessions::session(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const EdgeSessionPtr& s : sessions_)
    if (s->id() == id) return s;
  return EdgeSessionPtr();
}

EdgeSessionPtr EdgeSessions::nextSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = sessions_.size();
  if (n == 0) return EdgeSessionPtr();
  const std::size_t taken = takeTurn(gSessionTurn, n, [&](std::size_t start) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t at = (start + k) % n;
      if (sessions_[at]->hasVerifiedLink()) return at;
    }
    return start;
  });
  return sessions_[taken];
}

void EdgeSessions::check(int64_t nowMs, std::vector<EdgeSession::Heartbeat>& heartbeats) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const EdgeSessionPtr& s : sessions_) s->check(nowMs, heartbeats);
}

}  // namespace WexNetIO
}  // namespace TorvikServer
