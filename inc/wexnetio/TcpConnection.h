// One TCP link of a server, accepted by its listener or opened by the server
// itself. It cuts the byte stream into frames, hands each parsed request to
// the handler registered for its command, writes the frames handlers give it
// one after the other, closes itself when the link stays silent, and reports
// failures through the exception callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(boost::asio::io_context& ioService, const std::string& id, bool asyncMode,
                HandlerType handlerType);
  virtual ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Starts reading; called once the socket is connected.
  void startReceive();
  // The idle check: called once by whoever starts the connection, then again
  // by the idle timer every idle-check period.
  void handleTimeout();
  // Writes the response into the send queue as it is now (the caller may
  // reuse its object at once); frames leave in the order queued. Any thread.
  // A frame that would take the bytes waiting past the connection's cap
  // (setSendLimits) ends the connection instead.
  void sendBundleMessage(const ResponseBufferPtr& response);
  // The same, marked with a tag (not 0) that withdraw takes back.
  void sendTagged(const ResponseBufferPtr& response, uint64_t tag);
  // A frame the caller serialised itself (ResponseSerializer), queued as
  // sendTagged queues one: a producer serialises outside its own locks.
  void sendSerialized(std::string frame, uint64_t tag = 0);
  // Takes back the frames of the tag still waiting in the queue; those
  // already handed to the socket leave. How many.
  std::size_t withdraw(uint64_t tag);
  // Stops reading after the bytes at hand until resumeReading: what the
  // peer sends meanwhile waits in its own socket. Any thread.
  void pauseReading();
  void resumeReading();
  // Closes the socket; the pending read then fails and reports it. Any thread.
  void close();
  // True when nothing was received or sent for a whole idle-check period.
  bool IsOverTime() const;
  // True once the link was closed: by close(), a failed read or write, the
  // idle check, a bad frame length or its send cap. Each of them reports to
  // the exception callback, once, after the frames read before it were
  // handled.
  bool isClosed() const;

  const std::string& id() const;
  std::string userID() const;
  std::string sessionType() const;
  std::string connectionType() const;
  std::string ServerName() const;
  void setConnectionProps(const std::string& userID, const std::string& sessionType,
                          const std::string& connectionType,
                          const std::string& serverName = std::string());

  // The peer; "0.0.0.0" and 0 when the socket is closed or has no peer.
  std::string ip() const;
  uint16_t port() const;
  bool isIpv4() const;
  bool isIpv6() const;
  bool isMulticast() const;

  // The I/O service the connection lives on: its reads, its idle check and
  // its inline handlers run there, on that service's one thread.
  boost::asio::io_context& ioService();
  // The handler table its frames use: passive for connections the server
  // accepted, active for links it opened.
  HandlerType handlerType() const;

  // Applies to frames dispatched afterwards.
  void setAsynExcuteEventMod(bool asyncMode);
  void setExceptionCallBack(const ExceptionCallBack& callback);
  void setRecvAfterCallBack(const RecvAfterCallBack& callback);
  void setSendAfterCallBack(const SendAfterCallBack& callback);
  // Bytes of the write in flight, for callers that throttle their output.
  const std::atomic<uint64_t>& outStandingBufferSize() const;
  // Bytes handed over and not yet written: the frames waiting in the queue
  // (as handed over) and the write in flight. What a producer that must not
  // outrun its reader throttles on.
  uint64_t unsentBytes() const;
  // Calls call once the unsent bytes fall below mark (at once, posted, when
  // they are below it already); each watch is kept beside the others and
  // called once, and all are dropped when the connection ends. What feeds a slow reader at its own pace waits on it. Any thread.
  void whenUnsentBelow(uint64_t mark, std::function<void()> call);

  // Set by an accepting server once the peer passed its edge login (the
  // library never sets it); servers serve other servers' frames only on
  // connections that carry it.
  void setEdgeLoginVerified(bool verified);
  bool edgeLoginVerified() const;

  // A server's own time slot (the library never touches it).
  std::atomic<int64_t> loginTime_{0};

  // The idle-check period (120 s). Tests shorten it; it also bounds IsOverTime.
  static void setIdleCheckPeriod(std::chrono::milliseconds period);
  static std::chrono::milliseconds idleCheckPeriod();
  // The caps on bytes waiting unsent on one connection (0: none): a
  // client's (32 MiB) and a link between servers (256 MiB: one this server
  // opened, or one that passed the edge login here).
  static void setSendLimits(uint64_t clientBytes, uint64_t serverBytes);
  // The largest frame an accepted connection may send before it logged in
  // (a client login or an edge login); 0, the default: no limit below the
  // protocol's own. A larger one ends the connection.
  static void setPreLoginFrameLimit(uint32_t bytes);
  // The bytes of one connection's frames that may wait for their handlers
  // (0, the default: no limit): above it the connection is not read, below
  // half of it reading resumes. For servers that pause reading no other way.
  static void setHandlerBacklogLimit(uint64_t bytes);
  // The bytes of the partial frames logged-in clients' connections may
  // hold between them, each its frame's length once the frame is larger
  // than one read (256 MiB; 0: no limit). A connection whose frame finds no
  // room is not read until there is.
  static void setFrameBufferLimit(uint64_t bytes);
  // How long a connection may hold that room for one frame (60 s; 0: no
  // bound): one whose frame is not whole by then gives it back and is
  // ended, so a client that sends the head of a large frame and then
  // trickles or stops cannot keep the others waiting. One waiting for room
  // is not idle; time the server itself does not read it (a pause for its
  // handlers or by its owner) is not counted.
  static void setFrameRoomTime(std::chrono::milliseconds time);
  static constexpr int64_t kDefaultFrameRoomSeconds = 60;

  // The link (StreamLink) and the framing state. Its definition is private
  // to the library (the listener and outgoing links need the socket and the
  // strand).
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
