// One queue of waiting notifications per certificate folder, each with a
// timer that every period hands a run to the sender threads: one TLS
// connection with the folder's pair, at most 20 frames, closed again. The
// queues are made during the start and never change afterwards, so pairs
// uploaded while running get a queue at the next start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

namespace TorvikServer {
namespace WexCommon {
class WorkerPool;
}
namespace VoPushServer {

struct PushMsgRecord {
  std::string token;
  std::string alert;
  int32_t badge = 0;
};

class PushMsgItem : public std::enable_shared_from_this<PushMsgItem> {
 public:
  // tenant and bundleId name the folder as it is on disk; both empty for
  // the certificate root.
  PushMsgItem(boost::asio::io_context& io, std::string tenant, std::string bundleId,
              WexCommon::WorkerPool& senders);
  virtual ~PushMsgItem();
  PushMsgItem(const PushMsgItem&) = delete;
  PushMsgItem& operator=(const PushMsgItem&) = delete;

  // Starts the timer: the first run comes one period from now.
  void start();
  // Stops the timer (the server stops).
  void cancel();
  // Appends; with the queue full the oldest notification goes (counted, and
  // told once in the log at the next run).
  void Push(PushMsgRecord record);
  // Takes the oldest; false when the queue is empty.
  bool Pop(PushMsgRecord& record);
  std::size_t size() const;

  const std::string& tenant() const { return tenant_; }
  const std::string& bundleId() const { return bundleId_; }

 private:
  void wait();
  void OnTimer();
  // On a sender thread: one connection, up to a run's notifications.
  void send();

  boost::asio::steady_timer timer_;
  boost::asio::io_context::strand strand_;
  WexCommon::WorkerPool& senders_;
  const std::string tenant_;
  const std::string bundleId_;
  mutable std::mutex mutex_;
  std::deque<PushMsgRecord> list_;
  std::size_t dropped_ = 0;
};

class PushMsgMgr {
 public:
  static PushMsgMgr& instance();
  PushMsgMgr(const PushMsgMgr&) = delete;
  PushMsgMgr& operator=(const PushMsgMgr&) = delete;

  // The queue key: the tenant id upper-cased, ":" and the bundle id;
  // "CERTS" for the certificate root.
  static std::string QueueKey(const std::string& tenant, const std::string& bundleId);

  // Makes the queue of the folder, starts its timer and keeps it under its
  // key; a second folder of the same key (names that differ only in case)
  // is left without a queue. Start-up only.
  void AddItem(const std::string& tenant, const std::string& bundleId);
  // Appends the notification to the queue of the tenant and bundle id, else
  // to the root's, else drops it.
  void PushMsg(const std::string& tenant, const std::string& bundleId, const std::string& token,
               const std::string& alert, int32_t badge);

  std::shared_ptr<PushMsgItem> item(const std::string& key) const;
  std::size_t itemCount() const { return items_.size(); }
  // Stops the sender threads and the queues (the pools stopped first).
  void stop();

 private:
  PushMsgMgr();
  ~PushMsgMgr();

  // Read without a lock once the start is over.
  std::map<std::string, std::shared_ptr<PushMsgItem>> items_;
  std::unique_ptr<WexCommon::WorkerPool> senders_;
};

}  // namespace VoPushServer
}  // namespace TorvikServer
