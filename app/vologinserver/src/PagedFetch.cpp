#include "PagedFetch.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "LoginHandlerBase.h"
#include "common/HandlerCommon.h"
#include "common/PagedAnswer.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::EdgeRequest;
using WexNetIO::EdgeRequestPtr;
using WexNetIO::TcpConnectionPtr;

namespace {

std::atomic<uint64_t> gPageBytes{PagedFetch::kDefaultPageBytes};
std::atomic<uint64_t> gLowMark{PagedFetch::kDefaultLowMark};

}  // namespace

void PagedFetch::setPaging(uint64_t pageBytes, uint64_t lowMark, uint64_t clientCap) {
  if (clientCap > 0) {
    pageBytes = std::min(pageBytes, clientCap / 4);
    lowMark = std::min(lowMark, clientCap / 4);
  }
  gPageBytes = std::max<uint64_t>(pageBytes, 1);
  gLowMark = std::max<uint64_t>(lowMark, 1);
}

void PagedFetch::ask(WexCommon::HandlerCommon& forward, EdgeRequest& request, const std::string& type) {
  forward.setProperty(WexCommon::kPageBytes, std::to_string(gPageBytes.load()));
  request.keepFrames_ = true;
  request.pageType_ = type;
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
  const std::weak_ptr<WexNetIO::TcpConnection> weak = client;
  // A connection that ends meanwhile drops the watch: the rest of its
  // notices wait for its next fetch.
  client->whenUnsentBelow(gLowMark.load(), [request, weak] {
    const TcpConnectionPtr c = weak.lock();
    if (!c || c->isClosed()) return;
    request->response_->sequence_ = WexCommon::nextSequence();
    request->time_ = nowSeconds();
    if (!WexNetIO::NetIO::instance().SendEdgeRequest(request->pageType_, request, false))
      WexCommon::edgeRequestTimeOutCallback(request);
  });
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
