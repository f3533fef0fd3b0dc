#include "PagedFetch.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/post.hpp>

#include "LoginHandlerBase.h"
#include "common/HandlerCommon.h"
#include "common/PagedAnswer.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::EdgeRequest;
using WexNetIO::EdgeRequestPtr;
using WexNetIO::TcpConnectionPtr;

namespace {

std::atomic<uint64_t> gPageBytes{PagedFetch::kDefaultPageBytes};
std::atomic<uint64_t> gLowMark{PagedFetch::kDefaultLowMark};

// One paged answer at a time on a connection: its pages are each asked for
// below the low mark, so one answer keeps the connection's queue under
// about the mark and a page; several side by side would each add theirs and
// pass the cap of a client that reads. The later fetches wait in their
// connection's lane, bounded, and go in turn.
std::atomic<uint64_t> gMaxWaiting{PagedFetch::kDefaultQueue};
std::atomic<uint64_t> gMaxWaitingBytes{PagedFetch::kDefaultQueueKB << 10};

struct Lane {
  std::weak_ptr<WexNetIO::TcpConnection> client;
  // Told apart from a later connection at the same address.
  uint64_t id = 0;
  std::deque<EdgeRequestPtr> waiting;
  uint64_t waitingBytes = 0;
};

// Connections with a paged answer going on. Never destroyed: a turn may
// end as the process ends, after the statics are gone.
struct Lanes {
  std::mutex mutex;
  std::unordered_map<const WexNetIO::TcpConnection*, Lane> byConnection;
  uint64_t ids = 0;
};

Lanes& lanes() {
  static Lanes* const all = new Lanes;
  return *all;
}

// What a waiting fetch holds, about.
uint64_t bytesOf(const EdgeRequest& fetch) {
  const WexNetIO::ResponseBuffer& frame = *fetch.response_;
  uint64_t bytes = frame.content_.size() + 64;
  for (const std::string& p : frame.params_) bytes += p.size() + 1;
  for (const auto& h : frame.headers_) bytes += h.first.size() + h.second.size() + 2;
  return bytes;
}

void passTurn(const WexNetIO::TcpConnection* key, uint64_t id);

// The turn of a connection's lane, held by the fetch that has it and by
// each of its next pages' requests; once the last lets go (the answer
// ended, failed or was dropped with its connection), the next fetch goes.
struct Turn {
  Turn(const WexNetIO::TcpConnection* k, uint64_t i) : key(k), id(i) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { passTurn(key, id); }

  const WexNetIO::TcpConnection* const key;
  const uint64_t id;
  // The client had the answer's first frame (the count): whatever fails
  // after it ends the answer quietly.
  std::atomic<bool> counted{false};
};

std::shared_ptr<void> turnOf(const WexNetIO::TcpConnection* key, uint64_t id) {
  return std::make_shared<Turn>(key, id);
}

// Every paged request with a client holds a turn (only turnOf makes hold_
// for them).
Turn* turnIn(const EdgeRequest& request) {
  return request.pageType_.empty() ? nullptr : static_cast<Turn*>(request.hold_.get());
}

void sendFetch(const EdgeRequestPtr& fetch) {
  fetch->time_ = nowSeconds();
  if (!WexNetIO::NetIO::instance().SendEdgeRequest(fetch->pageType_, fetch, false))
    PagedFetch::timedOut(fetch);
}

void passTurn(const WexNetIO::TcpConnection* key, uint64_t id) {
  EdgeRequestPtr next;
  TcpConnectionPtr client;
  {
    Lanes& all = lanes();
    std::lock_guard<std::mutex> lock(all.mutex);
    const auto lane = all.byConnection.find(key);
    if (lane == all.byConnection.end() || lane->second.id != id) return;
    client = lane->second.client.lock();
    if (!client || lane->second.waiting.empty()) {
      all.byConnection.erase(lane);
      return;
    }
    next = std::move(lane->second.waiting.front());
    lane->second.waiting.pop_front();
    lane->second.waitingBytes -= std::min(lane->second.waitingBytes, bytesOf(*next));
  }
  next->hold_ = turnOf(key, id);
  // Posted: the turn may end where a lock of the request table is held.
  // Asked for once the last answer's bytes went below the mark, as a next
  // page is; a connection that ends meanwhile drops it, and the turn passes.
  boost::asio::post(client->ioService(), [next, client] {
    const std::weak_ptr<WexNetIO::TcpConnection> weak = client;
    client->whenUnsentBelow(gLowMark.load(), [next, weak] {
      const TcpConnectionPtr c = weak.lock();
      if (c && !c->isClosed()) sendFetch(next);
    });
  });
}

}  // namespace

void PagedFetch::setPaging(uint64_t pageBytes, uint64_t lowMark, uint64_t clientCap) {
  if (clientCap > 0) {
    pageBytes = std::min(pageBytes, clientCap / 4);
    lowMark = std::min(lowMark, clientCap / 4);
  }
  gPageBytes = std::max<uint64_t>(pageBytes, 1);
  gLowMark = std::max<uint64_t>(lowMark, 1);
}

void PagedFetch::setQueue(uint64_t fetches, uint64_t kilobytes) {
  gMaxWaiting = fetches;
  gMaxWaitingBytes = std::min<uint64_t>(kilobytes, UINT64_MAX >> 10) << 10;
}

void PagedFetch::ask(WexCommon::HandlerCommon& forward, EdgeRequest& request, const std::string& type) {
  forward.setProperty(WexCommon::kPageBytes, std::to_string(gPageBytes.load()));
  request.keepFrames_ = true;
  request.pageType_ = type;
}

void PagedFetch::send(const EdgeRequestPtr& fetch) {
  const TcpConnectionPtr client = fetch->response_->connection_;
  if (!client) {
    sendFetch(fetch);
    return;
  }
  uint64_t id = 0;
  {
    Lanes& all = lanes();
    std::lock_guard<std::mutex> lock(all.mutex);
    Lane& lane = all.byConnection[client.get()];
    if (lane.client.lock() == client) {
      const uint64_t bytes = bytesOf(*fetch);
      if (lane.waiting.size() < gMaxWaiting.load() && lane.waitingBytes + bytes <= gMaxWaitingBytes.load()) {
        lane.waiting.push_back(fetch);
        lane.waitingBytes += bytes;
        return;
      }
    } else {
      lane = Lane{client, ++all.ids, {}, 0};
      id = lane.id;
    }
  }
  // Beyond the lane's bound it is refused at once, as a request beyond the
  // bound of those waiting for replies is.
  if (id == 0) {
    WexCommon::edgeRequestTimeOutCallback(fetch);
    return;
  }
  fetch->hold_ = turnOf(client.get(), id);
  sendFetch(fetch);
}

void PagedFetch::counted(const EdgeRequest& fetch) {
  if (Turn* turn = turnIn(fetch)) turn->counted = true;
}

bool PagedFetch::answered(const EdgeRequest& request) {
  if (request.pageType_.empty()) return false;
  // A later page's start is set before it leaves and never after, so it
  // may be read on any thread.
  if (request.response_ && request.response_->headers_.count(WexCommon::kPageFrom) > 0) return true;
  const Turn* turn = turnIn(request);
  return turn && turn->counted.load();
}

bool PagedFetch::endFailedPage(const EdgeRequest& request, const char* what) {
  if (!answered(request)) return false;
  const TcpConnectionPtr& client = request.response_->connection_;
  WexUtils::Utils::instance().writeLog(
      WexUtils::WARN,
      "PagedFetch: a page of command %1% for %2% (%3%) after its count %4%; the fetch ends there, the rest "
      "stays stored for the next",
      request.response_->command_, client ? client->userID() : std::string(), client ? client->ip() : std::string(),
      what);
  return true;
}

void PagedFetch::timedOut(const EdgeRequestPtr& request) {
  if (request && endFailedPage(*request, "was not answered")) return;
  WexCommon::edgeRequestTimeOutCallback(request);
}

void PagedFetch::nextPage(const EdgeRequestPtr& pending, const std::string& next) {
  const TcpConnectionPtr client = pending->response_ ? pending->response_->connection_ : nullptr;
  if (!client || client->isClosed() || pending->pageType_.empty()) return;
  auto request = std::make_shared<EdgeRequest>();
  request->response_ = std::make_shared<WexNetIO::ResponseBuffer>(*pending->response_);
  request->response_->headers_[WexCommon::kPageFrom] = next;
  request->sequence_ = pending->sequence_;
  request->fromClient_ = true;
  request->keepFrames_ = true;
  request->pageType_ = pending->pageType_;
  request->hold_ = pending->hold_;
  const std::weak_ptr<WexNetIO::TcpConnection> weak = client;
  // A connection that ends meanwhile drops the watch: the rest of its
  // notices wait for its next fetch.
  client->whenUnsentBelow(gLowMark.load(), [request, weak] {
    const TcpConnectionPtr c = weak.lock();
    if (!c || c->isClosed()) return;
    request->response_->sequence_ = WexCommon::nextSequence();
    sendFetch(request);
  });
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
