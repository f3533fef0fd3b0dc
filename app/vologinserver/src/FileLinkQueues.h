// Back-pressure of the clients' file frames on their file-server links,
// without a thread that waits: a frame for a link that is busy (its socket
// full, or a quarter MiB waiting in its queue) waits here behind the frames
// queued before it, and the link's completed writes send the waiting ones
// on. A client with too much waiting stops being read until its frames
// left, so its own socket and TCP hold it back.
//
// Each link's queue is owned by the link (its completed-write callback
// holds it) and named by the link's id, which no later link takes: a queue
// goes with its link, and a link whose close was reported gets none.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace VOLoginServer {

class FileLinkQueues {
 public:
  static FileLinkQueues& instance();
  FileLinkQueues(const FileLinkQueues&) = delete;
  FileLinkQueues& operator=(const FileLinkQueues&) = delete;

  // A client is paused above the first, resumed at or below the second
  // number of its bytes waiting on a link.
  static constexpr uint64_t kPauseBytes = 1u << 20;
  static constexpr uint64_t kResumeBytes = 256u << 10;

  // Sends the client's frame on the link now, or after the frames that
  // wait for the link. False when the link is closed: nothing was sent or
  // kept, and the caller takes another link.
  bool send(const WexNetIO::TcpConnectionPtr& link, const WexNetIO::TcpConnectionPtr& client,
            const WexNetIO::ResponseBufferPtr& frame);
  // The link closed: its waiting frames go, its clients are read again,
  // and it takes no frame from now on.
  void linkClosed(const WexNetIO::TcpConnection* link);

  // For tests: bytes of the client's frames waiting on the link, and the
  // links that have a queue.
  uint64_t waiting(const WexNetIO::TcpConnection* link, const std::string& clientId);
  std::size_t queues();

 private:
  FileLinkQueues() = default;

  struct Waiting {
    WexNetIO::TcpConnectionPtr client;
    WexNetIO::ResponseBufferPtr frame;
    uint64_t bytes;
  };
  struct LinkQueue {
    // A queue that goes with its link unclosed lets its clients be read.
    ~LinkQueue();
    std::mutex mutex;
    bool closed = false;
    std::deque<Waiting> frames;
    std::map<std::string, uint64_t> clientBytes;  // by client connection id
  };
  using LinkQueuePtr = std::shared_ptr<LinkQueue>;

  // The link's queue, made with its drain on first use; null for a link
  // that is closed.
  LinkQueuePtr queueOf(const WexNetIO::TcpConnectionPtr& link);
  LinkQueuePtr findQueue(const std::string& linkId);
  // Under the queue's lock: sends the waiting frames while the link takes them.
  static void drainLocked(LinkQueue& queue, const WexNetIO::TcpConnectionPtr& link);
  // Under the queue's lock: the link is gone; what waits goes.
  static void closeLocked(LinkQueue& queue);
  static bool busy(const WexNetIO::TcpConnection& link);

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<LinkQueue>> queues_;  // by link id
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
