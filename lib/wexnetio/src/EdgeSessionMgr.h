// The edge manager: every outgoing link of the process, grouped by peer
// server type and peer instance, the table of forwarded requests awaiting
// their replies, and the timer that times requests out and watches links.
// The servers reach it through NetIO.
//
// Locks, always taken in this order: sessionsMutex_, then a set's mutex,
// then a session's link lock (the timer's watch); sessionsMutex_, then a
// session's waiting lock, then its link lock (sending); sessionsMutex_, then
// requestsMutex_ (recording). The timer lets go of requestsMutex_ before it
// takes sessionsMutex_. The heartbeat and time-out callbacks are called with
// none of them held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  bool SendEdgeRequest(const std::string& type, const EdgeRequestPtr& request, bool noTrack);
  bool SendEdgeRequest(const std::string& type, const std::string& id,
                       const EdgeRequestPtr& request, bool noTrack);
  EdgeRequestPtr GetEdgeRequest(uint32_t sequence);
  bool RemoveEdgeRequest(uint32_t sequence);
  void SetEdgeRequestTimeOutCallBack(const EdgeRequestTimeOutCallBack& callback);
  bool AddVerifiedEdgeConnection(const TcpConnectionPtr& link);
  TcpConnectionPtr GetEdgeConnection(const std::string& type);

  // For tests: what the session of that type and id holds right now.
  std::optional<EdgeSessionState> sessionState(const std::string& type, const std::string& id);
  // For tests: completed timer runs so far.
  uint64_t timerRuns() const;

 private:
  EdgeSessionMgr();

  void record(const EdgeRequestPtr& request);
  void armTimer();
  void onTimer();

  std::mutex sessionsMutex_;
  std::mutex requestsMutex_;
  std::unordered_map<std::string, EdgeSessionsPtr> sessions_;
  std::unordered_map<uint32_t, EdgeRequestPtr> requests_;
  boost::asio::steady_timer timer_;
  EdgeRequestTimeOutCallBack timeOutCallBack_;  // under requestsMutex_
  std::atomic<uint64_t> timerRuns_{0};
};

}  // namespace WexNetIO
}  // namespace TorvikServer
