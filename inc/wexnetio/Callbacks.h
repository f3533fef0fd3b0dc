// The pointer and callback types of the network library, kept together so a
// server can name them without pulling in the classes behind them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace TorvikServer {
namespace WexNetIO {

class TcpConnection;
class UdpDispatch;
struct RequestBuffer;
struct ResponseBuffer;
struct EdgeRequest;

using TcpConnectionPtr = std::shared_ptr<TcpConnection>;
using UdpDispatchPtr = std::shared_ptr<UdpDispatch>;
using RequestBufferPtr = std::shared_ptr<RequestBuffer>;
using ResponseBufferPtr = std::shared_ptr<ResponseBuffer>;
using EdgeRequestPtr = std::shared_ptr<EdgeRequest>;

// Which of the two process-wide handler tables a frame is looked up in.
enum HandlerType : int32_t {
  kHandlerTypePassive = 0,  // accepted connections and UDP frames
  kHandlerTypeActive = 1,   // links the server opened itself
};

// A command handler: one call per received frame.
using RequestHandler = std::function<void(const RequestBufferPtr&)>;

// The partition of a request whose handler blocks (a tenant): requests of
// one key share a part of the handler threads; empty: no partition.
using PartitionKey = std::function<std::string(const RequestBuffer&)>;
// Whether a partition's work has stopped coming back (its database does
// not answer): it then runs one request at a time until it answers again.
using PartitionStalled = std::function<bool(const std::string&)>;
// A key that begins with this mark is a lane of requests of no tenant kept
// apart from the others (those of one kind that may hang on a service of
// their own): bounded as the requests of no tenant are (keylessJobs,
// keylessBytes), and named in the log by the rest of the key.
constexpr char kNoTenantLaneMark = '~';
// Whether the key's requests belong to no tenant (empty or marked).
inline bool isNoTenantLane(const std::string& key) { return key.empty() || key.front() == kNoTenantLaneMark; }
// How far the partitions reach (NetIO::setHandlerPartitions).
struct PartitionLimits {
  unsigned sharePercent = 50;    // of the asynchronous pool's threads, per key
  std::size_t waitJobs = 0;      // a tenant's requests that may wait
  std::size_t waitBytes = 0;     // their bytes (0: no bound)
  std::size_t keylessJobs = 0;   // the requests of no tenant that may wait
  std::size_t keylessBytes = 0;  // their bytes (0: no bound)
};

// Where a command's handler runs. Inline: on the thread that read the frame,
// straight from the read, for a handler that does no blocking work (it must
// not wait for the disk, a database, an HTTP call or a directory bind: the
// connections of that thread would wait with it). Blocking: on the
// asynchronous pool, which only that work pays a thread hand-off for; in
// strand mode a connection's frames still reach their handlers one at a
// time in arrival order. Default: what NetIO::setHandlersBlockByDefault said
// when the handler was registered.
enum HandlerExecution : int32_t {
  kHandlerDefault = 0,
  kHandlerInline = 1,
  kHandlerBlocking = 2,
};

// (userID, sessionType, connectionType, connection id) of a failed link.
using ExceptionCallBack = std::function<void(const std::string&, const std::string&,
                                             const std::string&, const std::string&)>;

// (byte count, connection) after each receive or completed write.
using RecvAfterCallBack = std::function<void(std::size_t, const TcpConnectionPtr&)>;
using SendAfterCallBack = std::function<void(std::size_t, const TcpConnectionPtr&)>;

// Called with each accepted connection before it reads its first byte.
using AcceptCallBack = std::function<void(const TcpConnectionPtr&)>;

// (user key, session type, connection type, connection id) of a registered
// connection that failed while it was the registered one.
using RemoveSessionCallBack = std::function<void(const std::string&, const std::string&,
                                                 const std::string&, const std::string&)>;

// (edge link, the peer id its session was given): a link has connected (the
// server sends its edge login), or a live verified link is due a heartbeat
// (the server sends its keep-alive).
using EdgeConnectCallBack = std::function<void(const TcpConnectionPtr&, const std::string&)>;
using EdgeHeartbeatCallBack = std::function<void(const TcpConnectionPtr&, const std::string&)>;

// An edge request left unanswered for the whole time-out.
using EdgeRequestTimeOutCallBack = std::function<void(const EdgeRequestPtr&)>;

}  // namespace WexNetIO
}  // namespace TorvikServer
