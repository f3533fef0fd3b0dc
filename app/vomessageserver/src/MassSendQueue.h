// The pacing of large mass messages: the new-message notices of a mass
// message to more than 1,000 receivers wait here, first in first out, and
// each tick (10 seconds) sends at most 500 of them on one login-server link.
// With no login server linked a tick sends nothing and the notices wait.
// The queue lives in memory only and is bounded (MassQueueLimit): a notice
// it refuses keeps only its notice files, which its receiver fetches with
// 600.
//
// The copies of one mass message differ only in their receiver, so the
// queue keeps the notice once and per receiver just the id and the name.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOMessageServer {

class MassSendQueue {
 public:
  static constexpr std::size_t kPerTick = 500;
  using NoticePtr = std::shared_ptr<const WexNetIO::ResponseBuffer>;

  // The process's queue, on a service of the main pool, bounded as the
  // settings say.
  static MassSendQueue& instance();
  MassSendQueue(boost::asio::io_context& service, std::size_t limit, std::chrono::milliseconds tick);
  ~MassSendQueue();
  MassSendQueue(const MassSendQueue&) = delete;
  MassSendQueue& operator=(const MassSendQueue&) = delete;

  // Arms the first tick; the server calls it once its edge links are
  // started.
  void start();
  // Queues the notice for one receiver (its _userid_ and _username_ are
  // set when it leaves); false, queuing nothing, when the queue is full.
  bool enqueue(const NoticePtr& notice, std::string receiverId, std::string receiverName);
  // Every receiver of one mass message (id, name) in one step, so a tick
  // never takes the message half queued; how many were queued before the
  // queue was full.
  using Receivers = std::vector<std::pair<std::string, std::string>>;
  std::size_t enqueueAll(const NoticePtr& notice, Receivers receivers);
  // One tick: at most kPerTick notices on one login-server link.
  void onTick();
  std::size_t size() const;

 private:
  struct Entry {
    NoticePtr notice;
    std::string receiverId;
    std::string receiverName;
  };
  void arm();

  const std::size_t limit_;
  const std::chrono::milliseconds tick_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  boost::asio::steady_timer timer_;
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
