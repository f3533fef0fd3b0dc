// Back-pressure of the clients' file frames on their file-server links,
// without a thread that waits: a frame for a link that is busy (its socket
// full, or a quarter MiB waiting in its queue) waits here behind the frames
// queued before it, and the link's completed writes send the waiting ones
// on. A client with too much waiting stops being read until its frames
// left, so its own socket and TCP hold it back.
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
  // wait for the link. Installs the drain on a link seen first.
  void send(const WexNetIO::TcpConnectionPtr& link, const WexNetIO::TcpConnectionPtr& client,
            const WexNetIO::ResponseBufferPtr& frame);
  // A completed write on the link: the waiting frames go while it is not busy.
  void drained(const WexNetIO::TcpConnectionPtr& link);
  // The link closed: its waiting frames go, its clients are read again.
  void linkClosed(const WexNetIO::TcpConnection* link);

  // Bytes of the client's frames waiting on the link (for tests).
  uint64_t waiting(const WexNetIO::TcpConnection* link, const std::string& clientId);

 private:
  FileLinkQueues() = default;

  struct Waiting {
    WexNetIO::TcpConnectionPtr client;
    WexNetIO::ResponseBufferPtr frame;
    uint64_t bytes;
  };
  struct LinkQueue {
    std::mutex mutex;
    std::deque<Waiting> frames;
    std::map<std::string, uint64_t> clientBytes;  // by client connection id
  };
  using LinkQueuePtr = std::shared_ptr<LinkQueue>;

  LinkQueuePtr queueOf(const WexNetIO::TcpConnectionPtr& link);
  LinkQueuePtr findQueue(const WexNetIO::TcpConnection* link);
  // Under the queue's lock: sends the waiting frames while the link takes them.
  static void drainLocked(LinkQueue& queue, const WexNetIO::TcpConnectionPtr& link);
  static bool busy(const WexNetIO::TcpConnection& link);

  std::mutex mutex_;
  std::map<const WexNetIO::TcpConnection*, LinkQueuePtr> queues_;
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
