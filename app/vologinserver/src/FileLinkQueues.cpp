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

FileLinkQueues::LinkQueue::~LinkQueue() {
  for (const Waiting& w : frames) w.client->resumeReading();
}

FileLinkQueues& FileLinkQueues::instance() {
  static FileLinkQueues queues;
  return queues;
}

bool FileLinkQueues::busy(const TcpConnection& link) {
  return link.outStandingBufferSize().load() >= kSocketFullBytes ||
         link.unsentBytes() >= kLinkQueuedBytes;
}

FileLinkQueues::LinkQueuePtr FileLinkQueues::queueOf(const TcpConnectionPtr& link) {
  LinkQueuePtr queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::weak_ptr<LinkQueue>& slot = queues_[link->id()];
    queue = slot.lock();
    if (queue) return queue;
    queue = std::make_shared<LinkQueue>();
    // The link holds its queue through its completed-write callback, each of
    // which sends more of what waits: the queue lives as long as the link.
    // Installed before the queue is named, so no frame another thread queues
    // meanwhile waits for a write completion that drains nothing.
    link->setSendAfterCallBack([queue](std::size_t, const TcpConnectionPtr& l) {
      std::lock_guard<std::mutex> lock(queue->mutex);
      drainLocked(*queue, l);
    });
    slot = queue;
    // Links that went without their close reported leave a name behind.
    for (auto it = queues_.begin(); it != queues_.end();)
      it = it->second.expired() ? queues_.erase(it) : std::next(it);
  }
  // A link that closed before it had a queue had its close reported with
  // no queue to end: this one ends here. Its close is seen after the queue
  // was named, so a report that came later ends the queue itself.
  if (link->isClosed()) {
    linkClosed(link.get());
    return nullptr;
  }
  return queue;
}

FileLinkQueues::LinkQueuePtr FileLinkQueues::findQueue(const std::string& linkId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = queues_.find(linkId);
  return found == queues_.end() ? nullptr : found->second.lock();
}

bool FileLinkQueues::send(const TcpConnectionPtr& link, const TcpConnectionPtr& client,
                          const ResponseBufferPtr& frame) {
  if (!link || link->isClosed()) return false;
  const LinkQueuePtr queue = queueOf(link);
  if (!queue) return false;
  std::lock_guard<std::mutex> lock(queue->mutex);
  if (queue->closed) return false;
  if (queue->frames.empty() && !busy(*link)) {
    link->sendBundleMessage(frame);
    return true;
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
  return true;
}

void FileLinkQueues::drainLocked(LinkQueue& queue, const TcpConnectionPtr& link) {
  if (link->isClosed()) {
    closeLocked(queue);
    return;
  }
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

void FileLinkQueues::closeLocked(LinkQueue& queue) {
  queue.closed = true;
  std::deque<Waiting> gone;
  gone.swap(queue.frames);
  queue.clientBytes.clear();
  // The clients pick another link with their next command.
  for (const Waiting& w : gone) w.client->resumeReading();
}

void FileLinkQueues::linkClosed(const TcpConnection* link) {
  if (!link) return;
  LinkQueuePtr queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = queues_.find(link->id());
    if (found == queues_.end()) return;
    queue = found->second.lock();
    queues_.erase(found);
  }
  if (!queue) return;
  std::lock_guard<std::mutex> lock(queue->mutex);
  closeLocked(*queue);
}

uint64_t FileLinkQueues::waiting(const TcpConnection* link, const std::string& clientId) {
  const LinkQueuePtr queue = link ? findQueue(link->id()) : nullptr;
  if (!queue) return 0;
  std::lock_guard<std::mutex> lock(queue->mutex);
  const auto found = queue->clientBytes.find(clientId);
  return found == queue->clientBytes.end() ? 0 : found->second;
}

std::size_t FileLinkQueues::queues() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t live = 0;
  for (auto it = queues_.begin(); it != queues_.end();) {
    if (it->second.expired()) {
      it = queues_.erase(it);
    } else {
      ++live;
      ++it;
    }
  }
  return live;
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
