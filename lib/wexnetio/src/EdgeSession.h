// The links to one peer server instance, and the set of such sessions that
// serve one peer server type. Both belong to the edge manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

// (link, the session's id): the connect and the heartbeat callbacks.
using EdgeLinkCallBack = EdgeConnectCallBack;

// What a test may see of a session.
struct EdgeSessionState {
  int32_t connectionNum = 0;
  int32_t linkCount = 0;
  std::size_t verified = 0;
  std::size_t pending = 0;
  std::size_t waiting = 0;
  uint64_t waitingBytes = 0;
  uint64_t droppedWaiting = 0;
  int64_t lastFailureMs = 0;
};

// The links of a session are spread over the I/O services of the main pool,
// each new one on the service that holds fewest of them: with a link per
// service, a request leaves from the thread that handles the call and its
// reply comes back to that thread.
class EdgeSession : public std::enable_shared_from_this<EdgeSession> {
 public:
  // connectionNum above the limit is stored as the limit; zero or less
  // opens no links.
  static constexpr int32_t kMaxConnections = 100;

  EdgeSession(const std::string& type, const std::string& id, int32_t connectionNum,
              const std::string& host, uint16_t port, const EdgeLinkCallBack& connectCallBack,
              const EdgeLinkCallBack& heartbeatCallBack, bool asyncMode, int64_t nowMs);
  virtual ~EdgeSession();
  EdgeSession(const EdgeSession&) = delete;
  EdgeSession& operator=(const EdgeSession&) = delete;

  const std::string& id() const { return id_; }
  const std::string& type() const { return type_; }

  // Told of every link of the session that failed after it connected, on
  // the link's thread and with no lock held (the manager answers the
  // requests that went out on it). Set before start().
  using LinkFailed = std::function<void(const TcpConnection* link)>;
  void setLinkFailed(LinkFailed linkFailed) { linkFailed_ = std::move(linkFailed); }
  // Told of each tracked frame that waited for a link, once it left on the
  // link now verified (the manager records the link of its request, so the
  // link's failure fails it), with no lock held. Set before start().
  using WaitingSent = std::function<void(const ResponseBufferPtr& frame, const TcpConnectionPtr& link)>;
  void setWaitingSent(WaitingSent waitingSent) { waitingSent_ = std::move(waitingSent); }

  // Bytes of the frames held while no link is verified: beyond them the
  // oldest untracked frames go, with a WARN (a peer that stays away must
  // not grow the server without bound; LinkWaitLimit). One value for the
  // process.
  static constexpr uint64_t kDefaultMaxWaitingBytes = 64ull << 20;
  static void setMaxWaitingBytes(uint64_t bytes);
  // What a link that came up is handed of the held frames at a time: more
  // once its unsent bytes fell below this (or a quarter of its cap, when
  // that is less), so the frames held for it never take it past its cap.
  static constexpr uint64_t kHandOverBytes = 4ull << 20;

  // Creates the wanted links (after construction, once the session is held
  // by a shared pointer).
  void start();

  // Called by a link after its connection attempt.
  void onConnect(const TcpConnectionPtr& link, const boost::system::error_code& error);
  // Called by a link that failed after it was connected.
  void onConnectionException(const std::string& userId, const std::string& sessionType,
                             const std::string& connectionType, const std::string& linkId);

  // Moves the link from the pending to the verified links, then starts
  // handing the waiting frames over to a verified link as it drains.
  void addVerifiedConnection(const TcpConnectionPtr& link);
  // Whether a verified link is still open.
  bool hasVerifiedLink();
  // A verified link that is still open (a closed one waits for its failure
  // report to leave the set): the one on the I/O service near (by default
  // the calling thread's) when there is one, else taken in turn; empty
  // when there is none.
  TcpConnectionPtr getConnection(const boost::asio::io_context* near = nullptr);
  // Queues the frame on a verified link (chosen as getConnection does),
  // unless beforeSend, told which, says no; or, when there is none and
  // mayWait, keeps it until one is verified (tracked: for the frame of a
  // request the manager records, the buffer it knows the request by, told
  // to waitingSent_ when the frame leaves; such a frame is never dropped
  // for the cap). The link chosen; empty when the frame waits (waited set)
  // or no link is verified.
  using BeforeSend = std::function<bool(const TcpConnectionPtr& link)>;
  TcpConnectionPtr send(const ResponseBufferPtr& frame, const boost::asio::io_context* near,
                        bool mayWait, const ResponseBufferPtr& tracked, const BeforeSend& beforeSend,
                        bool& waited);

  // The timer's watch: re-creates missing links, replaces silent ones and
  // collects the heartbeats that are due (to be called without the locks).
  struct Heartbeat {
    TcpConnectionPtr link;
    EdgeLinkCallBack callback;
    std::string id;
  };
  void check(int64_t nowMs, std::vector<Heartbeat>& heartbeats);

  EdgeSessionState state();

 private:
  // Under linkMutex_: a new link on the service that holds fewest of the
  // session's links.
  void createConnection();
  // Hands waiting frames to a verified link while its unsent bytes stay
  // below the hand-over mark, and asks the link to call again once they
  // fall below it; the tracked frames handed over are told to waitingSent_.
  // drained: the link whose drain watch called it, or null.
  void handOver(const TcpConnection* drained = nullptr);
  // Under waitingMutex_: the same on the link being handed to, or on link
  // when that one ended; the link it used.
  TcpConnectionPtr handOverLocked(const TcpConnectionPtr& link, std::vector<ResponseBufferPtr>& tracked);
  // Under waitingMutex_: drops the oldest untracked frames beyond the cap;
  // the first one dropped, for the log line.
  uint16_t dropOverCapLocked(uint64_t& dropped);
  static bool eraseLink(std::vector<TcpConnectionPtr>& links, const std::string& linkId);

  const std::string host_;
  const std::string id_;
  const std::string type_;
  const uint16_t port_;
  const int32_t connectionNum_;
  const std::size_t services_;  // of the main pool, when the session was made
  int32_t linkCount_ = 0;
  std::vector<TcpConnectionPtr> verifiedLinks_;
  std::vector<TcpConnectionPtr> pendingLinks_;
  std::mutex linkMutex_;
  // A frame is held written out, so what it takes is known and its buffer
  // (with its road back to the client) is not; a tracked one keeps the
  // buffer the manager finds its request by, which holds no body.
  struct WaitingFrame {
    std::string bytes;
    uint16_t command;
    ResponseBufferPtr tracked;
  };
  std::list<WaitingFrame> waitingFrames_;
  std::size_t waitingUntracked_ = 0;  // of waitingFrames_
  uint64_t waitingBytes_ = 0;         // of waitingFrames_, with their overhead
  // The link the held frames are being handed to: all of them, and what
  // is sent behind them, take the one link, so they arrive in order.
  TcpConnectionPtr handingTo_;
  // The link whose drain watch is set and not yet called: one at a time,
  // however many frames arrive behind the held ones meanwhile.
  std::weak_ptr<TcpConnection> watchedLink_;
  std::atomic<uint64_t> droppedWaiting_{0};
  std::mutex waitingMutex_;
  int64_t lastHeartbeat_;  // milliseconds since 1970; timer thread only
  int64_t lastFailure_ = 0;  // milliseconds since 1970; under linkMutex_
  const EdgeLinkCallBack connectCallBack_;
  const EdgeLinkCallBack heartbeatCallBack_;
  LinkFailed linkFailed_;
  WaitingSent waitingSent_;
  const bool asyncMode_;
};

using EdgeSessionPtr = std::shared_ptr<EdgeSession>;

// The sessions of one peer type, in the order they were added.
class EdgeSessions {
 public:
  explicit EdgeSessions(const std::string& type) : type_(type) {}
  EdgeSessions(const EdgeSessions&) = delete;
  EdgeSessions& operator=(const EdgeSessions&) = delete;

  // False (and nothing added) when a session with the same id is in the set.
  bool addSession(const EdgeSessionPtr& session);
  // The first session with that id, or empty.
  EdgeSessionPtr session(const std::string& id);
  // The next session in turn that has a verified link; failing that, the
  // session at the turn. Empty only when the set is empty.
  EdgeSessionPtr nextSession();
  void check(int64_t nowMs, std::vector<EdgeSession::Heartbeat>& heartbeats);

 private:
  std::mutex mutex_;
  std::vector<EdgeSessionPtr> sessions_;
  const std::string type_;
};

using EdgeSessionsPtr = std::shared_ptr<EdgeSessions>;

}  // namespace WexNetIO
}  // namespace TorvikServer
