#include "EdgeSessionMgr.h"

#include <vector>

#include "ActiveTcpConnection.h"
#include "TcpConnectionImpl.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/IOManager.h"
#include "wexutils/ThrottledReport.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

std::atomic<uint64_t> gClientPendingLimit{EdgeSessionMgr::kDefaultClientPendingBytes};
std::atomic<uint64_t> gPendingLimit{EdgeSessionMgr::kDefaultPendingBytes};
std::atomic<uint64_t> gPendingBytes{0};

// What a request awaiting its reply costs against the bounds: its frame as
// it left, and its entry, so that many small requests count too.
constexpr uint64_t kPendingOverhead = 256;

// The room beyond the total (an eighth of it) for the clients holding at
// most a 64th of it each.
constexpr uint64_t kTotalReserveShare = 8;
constexpr uint64_t kSmallHolderShare = 64;

uint64_t frameBytes(const ResponseBuffer& frame) { return plainFrameBytes(frame) + kPendingOverhead; }

// Refusals since the last WARN, which goes at most every 10 s.
WexUtils::ThrottledReport gRefusals;

void reportRefusal(const EdgeRequest& request, uint64_t clientBytes) {
  uint64_t refused = 0;
  if (!gRefusals.count(refused)) return;
  const TcpConnectionPtr& client = request.response_->connection_;
  WexUtils::Utils::instance().writeLog(
      WexUtils::WARN,
      "EdgeSessionMgr: %1% bytes of requests of %2% (%3%) and %4% in all await replies; command %5% refused, "
      "%6% request(s) since the last report",
      clientBytes, client->userID(), client->ip(), gPendingBytes.load(), request.response_->command_, refused);
}

// What a client's request keeps while it waits: the answer's command (that
// of the request that waits), the sequence numbers, the cipher, the client.
ResponseBufferPtr answerOnly(const EdgeRequest& request) {
  auto slim = std::make_shared<ResponseBuffer>();
  const ResponseBuffer& frame = *request.response_;
  slim->command_ = request.request_ ? request.request_->command_ : frame.command_;
  slim->sequence_ = frame.sequence_;
  slim->flag_ = frame.flag_;
  slim->cipher_ = frame.cipher_;
  slim->connection_ = frame.connection_;
  return slim;
}

}  // namespace

void EdgeSessionMgr::setPendingRequestLimits(uint64_t perClient, uint64_t total) {
  gClientPendingLimit = perClient;
  gPendingLimit = total;
}

uint64_t EdgeSessionMgr::pendingRequestBytes() { return gPendingBytes.load(); }

bool EdgeSessionMgr::reserve(const EdgeRequest& request, uint64_t bytes) {
  const TcpConnectionPtr& client = request.response_->connection_;
  std::atomic<uint64_t>& own = client->impl().pendingRequestBytes_;
  const uint64_t perClient = gClientPendingLimit.load(), total = gPendingLimit.load();
  const uint64_t ownBefore = own.fetch_add(bytes);
  const uint64_t allBefore = gPendingBytes.fetch_add(bytes);
  const uint64_t ownAfter = ownBefore + bytes, allAfter = allBefore + bytes;
  // Beside the total, an eighth more is kept for clients holding little,
  // so the few that pile requests up behind a slow store leave room for the
  // many that send a few at a time. A client with nothing awaiting a reply
  // may send one request of any size into it: it must not wait on the slow
  // tenants of others, and the eighth is still a ceiling for everyone.
  const bool first = ownBefore == 0;
  const uint64_t extra = first || ownAfter <= total / kSmallHolderShare ? total / kTotalReserveShare : 0;
  const bool overOwn = !first && perClient > 0 && ownAfter > perClient;
  const bool overAll = total > 0 && allAfter > total && allAfter - total > extra;
  if (!overOwn && !overAll) return true;
  own.fetch_sub(bytes);
  gPendingBytes.fetch_sub(bytes);
  reportRefusal(request, ownBefore);
  return false;
}

void EdgeSessionMgr::release(const EdgeRequest& request, uint64_t bytes) {
  if (bytes == 0) return;
  request.response_->connection_->impl().pendingRequestBytes_.fetch_sub(bytes);
  gPendingBytes.fetch_sub(bytes);
}

template <typename Map, typename It>
It EdgeSessionMgr::erase(Map& requests, It it) {
  release(*it->second.request, it->second.bytes);
  return requests.erase(it);
}

EdgeSessionMgr& EdgeSessionMgr::instance() {
  // Never destroyed: its timer and links live on pool I/O services that may
  // be torn down first at exit.
  static EdgeSessionMgr* const manager = new EdgeSessionMgr();
  return *manager;
}

// The timer walks every waiting request and every link: on a thread of its
// own, so no thread that links live on waits for a long walk, and no
// handler that waits (on a database, a disk, a slow peer) holds back the
// time-outs, heartbeats and reconnects.
EdgeSessionMgr::EdgeSessionMgr() : timer_(WexUtils::IOManager::instance().timerIoService()) {}

EdgeSessionMgr::~EdgeSessionMgr() = default;

void EdgeSessionMgr::StartNewEdgeSessions(const std::string& type, const std::string& id,
                                          int connectionNum, const std::string& host,
                                          uint16_t port, const EdgeLinkCallBack& connectCallBack,
                                          const EdgeLinkCallBack& heartbeatCallBack,
                                          bool asyncMode) {
  std::unique_lock<std::shared_mutex> lock(sessionsMutex_);
  auto found = sessions_.find(type);
  // A second session under a registered type and id opens no links: they
  // would belong to no session that watches them.
  if (found != sessions_.end() && found->second->session(id)) return;
  auto session = std::make_shared<EdgeSession>(type, id, connectionNum, host, port,
                                               connectCallBack, heartbeatCallBack, asyncMode,
                                               edgeNowMs());
  // The manager is never destroyed, so the hook may refer to it directly.
  session->setLinkFailed([this](const TcpConnection* link) { failRequestsOn(link); });
  session->setWaitingSent(
      [this](const ResponseBufferPtr& frame, const TcpConnectionPtr& link) { sentAfterWait(frame, link); });
  session->start();
  if (found != sessions_.end()) {
    found->second->addSession(session);
    return;
  }
  auto set = std::make_shared<EdgeSessions>(type);
  set->addSession(session);
  sessions_.emplace(type, set);
  if (sessions_.size() == 1) armTimer();
}

bool EdgeSessionMgr::record(const EdgeRequestPtr& request, const TcpConnection* link, uint64_t bytes,
                            bool mayWait) {
  // A client's request keeps only what its answer needs once it is
  // entered: its frames are replaced under the lock and only as it is
  // entered, as a second record (one that waited, now naming its link)
  // finds it in the table, where a reply or a link's failure on another
  // thread may be reading it. The slim copy is small and made only then.
  const uint32_t sequence = request->response_->sequence_;
  RequestShard& shard = shardOf(sequence);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.requests.find(sequence);
  if (found == shard.requests.end()) {
    if (request->fromClient_ && !request->keepFrames_) {
      request->response_ = answerOnly(*request);
      request->request_.reset();
    }
    const ResponseBuffer* const sent = mayWait ? request->response_.get() : nullptr;
    shard.requests.emplace(sequence, Pending{request, link, bytes, sent});
    return true;
  }
  // This one, recorded already while it might wait, now names its link;
  // the bytes it holds were entered then. An earlier request under the
  // same sequence number stays.
  if (found->second.request == request) {
    found->second.link = link;
    return true;
  }
  release(*request, bytes);
  return false;
}

bool EdgeSessionMgr::sendThrough(const EdgeSessionPtr& session, const EdgeRequestPtr& request,
                                 bool noTrack, const boost::asio::io_context* near) {
  bool takenBack = false;
  // Recorded before it leaves, so a reply that comes back at once finds it.
  // A link's failure marks it closed before it looks for the requests sent
  // on it: a request recorded on a link still open then is surely found; one
  // whose link closed meanwhile is not sent, and refused here unless that
  // look took it already (and answered it).
  const bool mayWait = noTrack || request->waitForLink_;
  // A client's request beyond its client's or the server's bound is
  // refused before it leaves: the caller answers it at once.
  const bool bounded = !noTrack && request->fromClient_ && request->response_->connection_;
  const uint64_t bytes = bounded ? frameBytes(*request->response_) : 0;
  if (bounded && !reserve(*request, bytes)) return false;
  // Taken before it is recorded: recording leaves a client's request only
  // what its answer needs, and the frame sent is the whole one.
  const ResponseBufferPtr frame = request->response_;
  bool recorded = false;
  // One that may wait is recorded before it can be queued to wait: the
  // flush of the waiting frames may send it at once. Its entry holds its
  // bytes from now on (record gives them back when it is not entered).
  if (!noTrack && mayWait && !(recorded = record(request, nullptr, bytes, true))) return false;
  const auto beforeSend = [&](const TcpConnectionPtr& link) {
    if (noTrack) return true;
    recorded = record(request, link.get(), bytes);
    if (!link->isClosed()) return true;
    takenBack = removeRequest(request);
    return false;
  };
  bool waited = false;
  // A frame that waits is held serialized, so beside it only what names
  // the request is kept (a client's: its buffer without the body).
  const ResponseBufferPtr tracked = noTrack ? nullptr : request->response_;
  const TcpConnectionPtr link = session->send(frame, near, mayWait, tracked, beforeSend, waited);
  if (waited) return true;
  // Not sent: what it held of the bounds goes back (record did that for
  // one it did not enter, removeRequest for one it took back).
  if (!link && bounded && !recorded) release(*request, bytes);
  return link && !takenBack;
}

bool EdgeSessionMgr::SendEdgeRequest(const std::string& type, const EdgeRequestPtr& request,
                                     bool noTrack, const boost::asio::io_context* near) {
  if (!request || !request->response_) return false;
  EdgeSessionPtr session;
  {
    // Only the choice of session needs the table; every relay passes here,
    // so the send itself happens outside it.
    std::shared_lock<std::shared_mutex> lock(sessionsMutex_);
    const auto found = sessions_.find(type);
    if (found == sessions_.end()) return false;
    session = found->second->nextSession();
  }
  if (!session) {
    if (!noTrack) record(request, nullptr);
    return true;
  }
  return sendThrough(session, request, noTrack, near);
}

bool EdgeSessionMgr::SendEdgeRequest(const std::string& type, const std::string& id,
                                     const EdgeRequestPtr& request, bool noTrack) {
  if (!request || !request->response_) return false;
  EdgeSessionPtr session;
  {
    std::shared_lock<std::shared_mutex> lock(sessionsMutex_);
    const auto found = sessions_.find(type);
    if (found == sessions_.end()) return false;
    session = found->second->session(id);
  }
  if (!session) return false;
  return sendThrough(session, request, noTrack, nullptr);
}

EdgeRequestPtr EdgeSessionMgr::GetEdgeRequest(uint32_t sequence) {
  RequestShard& shard = shardOf(sequence);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.requests.find(sequence);
  return found == shard.requests.end() ? EdgeRequestPtr() : found->second.request;
}

bool EdgeSessionMgr::RemoveEdgeRequest(uint32_t sequence) {
  RequestShard& shard = shardOf(sequence);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto found = shard.requests.find(sequence);
  if (found == shard.requests.end()) return false;
  erase(shard.requests, found);
  return true;
}

bool EdgeSessionMgr::removeRequest(const EdgeRequestPtr& request) {
  const uint32_t sequence = request->response_->sequence_;
  RequestShard& shard = shardOf(sequence);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // Another request under the same sequence number is not this one's.
  const auto found = shard.requests.find(sequence);
  if (found == shard.requests.end() || found->second.request != request) return false;
  erase(shard.requests, found);
  return true;
}

void EdgeSessionMgr::sentAfterWait(const ResponseBufferPtr& frame, const TcpConnectionPtr& link) {
  EdgeRequestPtr request;
  {
    RequestShard& shard = shardOf(frame->sequence_);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto found = shard.requests.find(frame->sequence_);
    if (found == shard.requests.end() || found->second.sent != frame.get()) return;
    found->second.link = link.get();
    request = found->second.request;
  }
  // As in sendThrough: a link that closed before it was named would never
  // fail the request; one still open then surely does.
  if (!link->isClosed() || !removeRequest(request)) return;
  std::vector<EdgeRequestPtr> failed{request};
  expire(failed);
}

void EdgeSessionMgr::failRequestsOn(const TcpConnection* link) {
  std::vector<EdgeRequestPtr> failed;
  for (RequestShard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it = shard.requests.begin(); it != shard.requests.end();) {
      if (it->second.link == link) {
        failed.push_back(it->second.request);
        it = erase(shard.requests, it);
      } else {
        ++it;
      }
    }
  }
  expire(failed);
  std::function<void(const TcpConnection*)> closed;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    closed = linkClosedCallBack_;
  }
  if (closed) closed(link);
}

void EdgeSessionMgr::SetEdgeLinkClosedCallBack(const std::function<void(const TcpConnection*)>& callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  linkClosedCallBack_ = callback;
}

void EdgeSessionMgr::expire(std::vector<EdgeRequestPtr>& requests) {
  if (requests.empty()) return;
  EdgeRequestTimeOutCallBack callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = timeOutCallBack_;
  }
  // Called without the table's locks, so a callback that forwards again
  // cannot deadlock against a send that records.
  if (callback)
    for (const EdgeRequestPtr& request : requests) callback(request);
}

void EdgeSessionMgr::SetEdgeRequestTimeOutCallBack(const EdgeRequestTimeOutCallBack& callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  timeOutCallBack_ = callback;
}

bool EdgeSessionMgr::AddVerifiedEdgeConnection(const TcpConnectionPtr& link) {
  const auto active = std::dynamic_pointer_cast<ActiveTcpConnection>(link);
  if (!active) return false;
  std::shared_lock<std::shared_mutex> lock(sessionsMutex_);
  const auto found = sessions_.find(active->edgeType());
  if (found == sessions_.end()) return false;
  const EdgeSessionPtr session = found->second->session(active->edgeId());
  if (!session) return false;
  session->addVerifiedConnection(link);
  return true;
}

TcpConnectionPtr EdgeSessionMgr::GetEdgeConnection(const std::string& type) {
  std::shared_lock<std::shared_mutex> lock(sessionsMutex_);
  const auto found = sessions_.find(type);
  if (found == sessions_.end()) return TcpConnectionPtr();
  const EdgeSessionPtr session = found->second->nextSession();
  return session ? session->getConnection() : TcpConnectionPtr();
}

std::optional<EdgeSessionState> EdgeSessionMgr::sessionState(const std::string& type,
                                                             const std::string& id) {
  std::shared_lock<std::shared_mutex> lock(sessionsMutex_);
  const auto found = sessions_.find(type);
  if (found == sessions_.end()) return std::nullopt;
  const EdgeSessionPtr session = found->second->session(id);
  if (!session) return std::nullopt;
  return session->state();
}

uint64_t EdgeSessionMgr::timerRuns() const { return timerRuns_.load(); }

void EdgeSessionMgr::armTimer() {
  timer_.expires_after(edgePeriods().timer);
  // The manager is never destroyed, so the handler may refer to it directly.
  timer_.async_wait([this](const boost::system::error_code&) { onTimer(); });
}

void EdgeSessionMgr::onTimer() {
  const int64_t now = edgeNowMs();
  const int64_t timeOut = edgePeriods().requestTimeOut.count();
  std::vector<EdgeRequestPtr> expired;
  for (RequestShard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it = shard.requests.begin(); it != shard.requests.end();) {
      if (now - it->second.request->time_ * 1000 >= timeOut) {
        expired.push_back(it->second.request);
        it = erase(shard.requests, it);
      } else {
        ++it;
      }
    }
  }
  expire(expired);

  std::vector<EdgeSession::Heartbeat> heartbeats;
  {
    std::unique_lock<std::shared_mutex> lock(sessionsMutex_);
    for (auto& entry : sessions_) entry.second->check(now, heartbeats);
    armTimer();
  }
  for (const auto& beat : heartbeats) beat.callback(beat.link, beat.id);
  timerRuns_.fetch_add(1);
}

}  // namespace WexNetIO
}  // namespace TorvikServer
