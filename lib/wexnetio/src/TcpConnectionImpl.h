// The machinery behind TcpConnection, shared with the listener and the
// outgoing links of the library: the framing-free link (socket, strand,
// idle check, send queue) and the binary framing on top of it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "FrameAssembler.h"
#include "HandlerTable.h"
#include "wexnetio/ParseRequestData.h"
#include "wexnetio/StreamLink.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {

struct TcpConnection::Impl : private StreamLink::Owner {
  Impl(TcpConnection& owner, boost::asio::io_context& ioService, const std::string& id,
       bool asyncMode, HandlerType handlerType);

  boost::asio::ip::tcp::socket& socket() { return link.socket(); }
  boost::asio::io_context::strand& strand() { return link.strand(); }
  boost::asio::io_context& ioService() { return link.ioService(); }
  void markConnected() { link.markConnected(); }
  void closeSocket() { link.closeSocket(); }

  // ---- StreamLink::Owner, on the strand -------------------------------------
  std::shared_ptr<void> holdOwner() override;
  void onReceived(char* data, std::size_t bytes) override;
  void afterReceive(std::size_t bytes) override;
  void afterSend(std::size_t bytes) override;
  bool wantsAfterSend() const override { return hasSendAfter_.load(std::memory_order_relaxed); }
  void whenHandled(std::function<void()> report) override;
  void closing() override;
  void parseData(const char* frame, std::size_t length);
  // The largest frame taken now: a peer that has not logged in gets what
  // a login needs, when the process set such a limit.
  void updateFrameLimit();
  // Runs the send-after callback: here, or in strand mode behind the
  // connection's blocking handlers.
  void runBesideHandlers(std::function<void()> call);
  // What a frame of the bytes that waits for its handler holds: the
  // connection, and its share of the backlog (setHandlerBacklogLimit).
  std::shared_ptr<void> holdWhileQueued(std::size_t bytes);
  // A logged-in client's partial frame larger than one read holds its
  // length of the process's room for such frames (FrameBudget); one that
  // finds none stops the reading until there is. On the strand.
  // A connection that holds room must make its frame whole within the
  // frame-room time (setFrameRoomTime), or it gives the room back and ends:
  // one that sends the head of a large frame and then trickles, or stops,
  // would otherwise keep the others waiting for good. One that waits for
  // room is waiting on the server, not idle: the idle check leaves it be.
  void holdFrameRoom();
  uint64_t frameRoomNeeded() const;
  void takeFrameRoom(uint64_t bytes);
  void giveFrameRoom();
  void waitForFrameRoom(uint64_t bytes);
  // Sets the frame-room timer for the turn now begun: at its end onRoomTimer.
  void armRoomTimer(std::chrono::milliseconds after);
  void onRoomTimer(uint64_t turn);
  ~Impl();

  TcpConnection& owner_;
  WexUtils::Utils& utils_;
  StreamLink link;
  const HandlerType handlerType_;

  // Read and written from any thread.
  std::atomic<bool> asyncMode_;
  std::atomic<bool> edgeLoginVerified_{false};
  std::atomic<bool> loggedIn_{false};
  std::atomic<uint32_t> frameLimit_;
  // Bytes of the connection's requests forwarded and awaiting replies, as
  // the edge manager counts them against its bounds.
  std::atomic<uint64_t> pendingRequestBytes_{0};

  // Set by server code on handler threads while the strand reads them;
  // copied out and called without the lock.
  std::mutex callbacksMutex_;
  RecvAfterCallBack recvAfterCallBack_;
  SendAfterCallBack sendAfterCallBack_;
  std::atomic<bool> hasRecvAfter_{false};
  std::atomic<bool> hasSendAfter_{false};

  // Strand-only state.
  FrameAssembler assembler_;
  uint64_t frameRoom_ = 0;  // of FrameBudget, for the partial frame held
  uint64_t framesDone_ = 0;  // frames made whole so far
  uint64_t roomFrame_ = 0;   // framesDone_ when frameRoom_ was taken: the frame it is for
  // Each take, give and wait of room begins a turn; a timer set in an
  // earlier turn is stale. The timer is made at the first use: most
  // connections never send a frame larger than one read.
  uint64_t roomTurn_ = 0;
  bool waitingForRoom_ = false;
  // The frame's time stopped while the server itself kept from reading it
  // (a handler backlog, the owner's pause): it starts again once reading
  // goes on.
  bool roomClockStopped_ = false;
  std::unique_ptr<boost::asio::steady_timer> roomTimer_;
  ParseRequestData parser_;
  // Where the connection's blocking handlers run.
  HandlerTable::BlockingQueue blocking_;
  // Bytes of the frames queued for their handlers and not yet handled.
  std::atomic<uint64_t> backlog_{0};
};

}  // namespace WexNetIO
}  // namespace TorvikServer
