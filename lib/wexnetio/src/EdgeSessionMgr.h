// The edge manager: every outgoing link of the process, grouped by peer
// server type and peer instance, the table of forwarded requests awaiting
// their replies, and the timer that times requests out and watches links.
// The servers reach it through NetIO.
//
// Locks, always taken in this order: sessionsMutex_, then a set's mutex,
// then a session's link lock (the timer's watch); sessionsMutex_, then a
// session's waiting lock, then its link lock (sending). A request shard's
// lock is taken alone, one shard at a time. The heartbeat and time-out
// callbacks are called with none of them held.
//
// Every relay records, finds and removes a request and looks up a session,
// from every pool thread: the table is split into shards by sequence number
// and the session table is read under a shared lock, so relays on
// different threads seldom wait for each other.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/steady_timer.hpp>

#include "EdgeSession.h"
#include "wexnetio/EdgeRequest.h"

namespace TorvikServer {
namespace WexNetIO {

class EdgeSessionMgr : public std::enable_shared_from_this<EdgeSessionMgr> {
 public:
  static EdgeSessionMgr& instance();
  virtual ~EdgeSessionMgr();
  EdgeSessionMgr(const EdgeSessionMgr&) = delete;
  EdgeSessionMgr& operator=(const EdgeSessionMgr&) = delete;

  void StartNewEdgeSessions(const std::string& type, const std::string& id, int connectionNum,
                            const std::string& host, uint16_t port,
                            const EdgeLinkCallBack& connectCallBack,
                            const EdgeLinkCallBack& heartbeatCallBack, bool asyncMode);
  bool SendEdgeRequest(const std::string& type, const EdgeRequestPtr& request, bool noTrack,
                       const boost::asio::io_context* near = nullptr);
  bool SendEdgeRequest(const std::string& type, const std::string& id,
                       const EdgeRequestPtr& request, bool noTrack);
  EdgeRequestPtr GetEdgeRequest(uint32_t sequence);
  bool RemoveEdgeRequest(uint32_t sequence);
  void SetEdgeRequestTimeOutCallBack(const EdgeRequestTimeOutCallBack& callback);
  void SetEdgeLinkClosedCallBack(const std::function<void(const TcpConnection*)>& callback);
  bool AddVerifiedEdgeConnection(const TcpConnectionPtr& link);
  TcpConnectionPtr GetEdgeConnection(const std::string& type);

  // The bounds of the bytes of client requests awaiting replies, per client
  // connection and in all (0: none).
  static void setPendingRequestLimits(uint64_t perClient, uint64_t total);
  static constexpr uint64_t kDefaultClientPendingBytes = 16ull << 20;
  static constexpr uint64_t kDefaultPendingBytes = 256ull << 20;
  // For tests: the bytes held against the bounds in all.
  static uint64_t pendingRequestBytes();

  // For tests: what the session of that type and id holds right now.
  std::optional<EdgeSessionState> sessionState(const std::string& type, const std::string& id);
  // For tests: completed timer runs so far.
  uint64_t timerRuns() const;

 private:
  EdgeSessionMgr();

  // Enters the request unless its sequence number is taken; link: the one
  // its frame goes out on (null while it waits for one); bytes: what it
  // holds of the bounds (released when it leaves the table, or here when
  // it is not entered); mayWait: its frame may wait for a link, and its
  // buffer as recorded (what a waiting frame keeps) names it once it
  // leaves. A client's request keeps only what its answer needs from here
  // on. Recorded again, as one that waited and now leaves, it names its
  // link and keeps the bytes it holds. True when it is entered.
  bool record(const EdgeRequestPtr& request, const TcpConnection* link, uint64_t bytes = 0,
              bool mayWait = false);
  // Takes a client request's bytes of its client's bound and of the
  // server's; false, taking nothing, when either would pass its limit.
  static bool reserve(const EdgeRequest& request, uint64_t bytes);
  static void release(const EdgeRequest& request, uint64_t bytes);
  // Sends through the session (or lets it wait) and records; false, with
  // nothing sent or recorded, when the request may not wait and the session
  // has no verified link.
  bool sendThrough(const EdgeSessionPtr& session, const EdgeRequestPtr& request, bool noTrack,
                   const boost::asio::io_context* near);
  // The requests that went out on a link that failed: out of the table, and
  // handed to the time-out callback at once. Nothing else will answer them:
  // the reply cannot come back on a closed link, and sending them again
  // elsewhere could do the work twice.
  void failRequestsOn(const TcpConnection* link);
  // Takes the request out of the table only while its entry is that
  // request (another one may be recorded under the same sequence number).
  bool removeRequest(const EdgeRequestPtr& request);
  // A tracked frame that waited leaves on link: its request now fails with
  // that link.
  void sentAfterWait(const ResponseBufferPtr& frame, const TcpConnectionPtr& link);
  void expire(std::vector<EdgeRequestPtr>& requests);
  void armTimer();
  void onTimer();

  struct Pending {
    EdgeRequestPtr request;
    const TcpConnection* link;  // identity only; null while it waits
    uint64_t bytes = 0;         // of the bounds, given back when it leaves
    const ResponseBuffer* sent = nullptr;  // identity only: what its frame waiting for a link keeps
  };
  // Erases the entry and gives back what it held of the bounds.
  template <typename Map, typename It>
  static It erase(Map& requests, It it);
  struct RequestShard {
    std::mutex mutex;
    std::unordered_map<uint32_t, Pending> requests;
  };
  static constexpr std::size_t kRequestShards = 32;
  RequestShard& shardOf(uint32_t sequence) { return shards_[sequence % kRequestShards]; }

  std::shared_mutex sessionsMutex_;
  std::unordered_map<std::string, EdgeSessionsPtr> sessions_;
  std::array<RequestShard, kRequestShards> shards_;
  boost::asio::steady_timer timer_;
  std::mutex callbackMutex_;
  EdgeRequestTimeOutCallBack timeOutCallBack_;  // under callbackMutex_
  std::function<void(const TcpConnection*)> linkClosedCallBack_;  // under callbackMutex_
  std::atomic<uint64_t> timerRuns_{0};
};

}  // namespace WexNetIO
}  // namespace TorvikServer
