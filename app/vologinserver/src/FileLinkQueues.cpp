#include "FileLinkQueues.h"

#include "wexnetio/Frame.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::ResponseBufferPtr;
using WexNetIO::TcpConnection;
using WexNetIO::TcpConnectionPtr;

namespace {

// A file command is not queued on its link while this many bytes of a write
// wait for the socket, or this many in all wait unsent on the link.
constexpr uint64_t kSocketFullBytes = 1024;
constexpr uint64_t kLinkQueuedBytes = 256u << 10;

uint64_t frameBytes(const WexNetIO::ResponseBuffer& frame) {
  // What the frame holds beyond its headers' texts: enough to weigh a block.
  return frame.content_.size() + 64;
}

}  // namespace

FileLinkQueues& FileLinkQueues::instance() {
  static FileLinkQueues queues;
  return queues;
}

bool FileLinkQueues::busy(const TcpConnection& link) {
  return link.outStandingBufferSize().load() >= kSocketFullBytes ||
         link.unsentBytes() >= kLinkQueuedBytes;
}

FileLinkQueues::LinkQueuePtr FileLinkQueues::queueOf(const TcpConnectionPtr& link) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = queues_.find(link.get());
    if (found != queues_.end()) return found->second;
    queues_.emplace(link.get(), std::make_shared<LinkQueue>());
  }
  // Every completed write on the link sends more of what waits for it.
  link->setSendAfterCallBack(
      [](std::size_t, const TcpConnectionPtr& l) { FileLinkQueues::instance().drained(l); });
  return findQueue(link.get());
}

FileLinkQueues::LinkQueuePtr FileLinkQueues::findQueue(const TcpConnection* link) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = queues_.find(link);
  return found == queues_.end() ? nullptr : found->second;
}

void FileLinkQueues::send(const TcpConnectionPtr& link, const TcpConnectionPtr& client,
                          const ResponseBufferPtr& frame) {
  const LinkQueuePtr queue = queueOf(link);
  if (!queue) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->frames.empty() && !busy(*link)) {
    link->sendBundleMessage(frame);
    return;
  }
  const uint64_t bytes = frameBytes(*frame);
  queue->frames.push_back(Waiting{client, frame, bytes});
  queue->clientBytes[client->id()] += bytes;
  // The write that made the link busy may have completed before the frame
  // went in, and its drain found nothing: look again.
  drainLocked(*queue, link);
  // Under the lock, so the drain that sends the client's last frame cannot
  // come between the look and the pause.
  const auto left = queue->clientBytes.find(client->id());
  if (left != queue->clientBytes.end() && left->second > kPauseBytes) client->pauseReading();
}

void FileLinkQueues::drainLocked(LinkQueue& queue, const TcpConnectionPtr& link) {
  while (!queue.frames.empty() && !busy(*link)) {
    Waiting next = std::move(queue.frames.front());
    queue.frames.pop_front();
    const std::string id = next.client->id();
    auto counted = queue.clientBytes.find(id);
    if (counted != queue.clientBytes.end()) {
      counted->second -= std::min(counted->second, next.bytes);
      // A client read again once most of what it sent left; one that is
      // gone sends nothing more.
      if (counted->second <= kResumeBytes) next.client->resumeReading();
      if (counted->second == 0) queue.clientBytes.erase(counted);
    }
    if (!next.client->isClosed()) link->sendBundleMessage(next.frame);
  }
}

void FileLinkQueues::drained(const TcpConnectionPtr& link) {
  const LinkQueuePtr queue = findQueue(link.get());
  if (!queue) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  drainLocked(*queue, link);
}

void FileLinkQueues::linkClosed(const TcpConnection* link) {
  LinkQueuePtr queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = queues_.find(link);
    if (found == queues_.end()) return;
    queue = found->second;
    queues_.erase(found);
  }
  std::deque<Waiting> gone;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    gone.swap(queue->frames);
    queue->clientBytes.clear();
  }
  // The clients pick another link with their next command.
  for (const Waiting& w : gone) w.client->resumeReading();
}

uint64_t FileLinkQueues::waiting(const TcpConnection* link, const std::string& clientId) {
  const LinkQueuePtr queue = findQueue(link);
  if (!queue) return 0;
  std::lock_guard<std::mutex> lock(queue->mutex);
  const auto found = queue->clientBytes.find(clientId);
  return found == queue->clientBytes.end() ? 0 : found->second;
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
