// The network library's entry point for the servers: handler registration,
// the TCP listener and the UDP endpoint, the registry of logged-in
// connections, the outgoing edge links and their requests, and HTTP calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "wexnetio/Callbacks.h"
#include "wexnetio/EdgeRequest.h"
#include "wexnetio/HeldEndpoint.h"

namespace TorvikServer {
namespace WexNetIO {

class TcpAcceptor;

class NetIO {
 public:
  static NetIO& instance();
  virtual ~NetIO();
  NetIO(const NetIO&) = delete;
  NetIO& operator=(const NetIO&) = delete;

  // Registers a handler for a command in the table of the given type (any
  // value but kHandlerTypeActive means the passive table). The first
  // registration of a code wins: false when the code was already taken.
  // Command 0 is the table's default handler. Call at start-up only, before
  // the listener or any link opens: the tables are read without a lock.
  // execution: where the handler runs (see HandlerExecution). refusal:
  // answers, in the handler's own error form, a request that its partition
  // could not take (setHandlerPartitions); empty: the command, flag 1 and
  // 501.
  bool InitHandler(uint16_t command, const RequestHandler& handler, HandlerType type,
                   HandlerExecution execution = kHandlerDefault, const RequestHandler& refusal = nullptr);
  // What a registration with kHandlerDefault gets from now on: false (the
  // start) runs handlers inline, true on the asynchronous pool. A server
  // whose handlers reach a database or the disk sets it before it registers.
  void setHandlersBlockByDefault(bool blocking);
  // Keeps the blocking requests of accepted connections in async mode apart
  // by their key (a tenant; empty: the requests of no tenant, one more
  // lane, and each key marked kNoTenantLaneMark another): the requests of one key run on at most sharePercent of the
  // asynchronous pool's threads (at least one), so a key whose work hangs
  // leaves the rest to the others; a key that stalled says stopped
  // answering runs one at a time until it answers again, and the threads
  // its requests already hold are made up for, so several hung keys leave
  // the pool to the others. At most waitJobs more requests of a tenant wait
  // (keylessJobs of no tenant), holding no thread, in arrival order and
  // within waitBytes (keylessBytes) of requests (0: no byte bound); beyond
  // that one is answered at once in its refusal form, with a WARN at most
  // every 10 s. A request that waited past the edge request time-out (its
  // sender was answered 929) is dropped unrun, and a closed connection's
  // waiting requests go with it. Strand-mode connections keep their order
  // and are not kept apart. Call at start-up, before the listener or any
  // link opens.
  void setHandlerPartitions(PartitionKey key, const PartitionLimits& limits, PartitionStalled stalled = nullptr);
  // Hands a blocking job of a tenant (key as the partition key gives it) to
  // the asynchronous pool within the tenant's share, as its requests are:
  // false, the job not taken, when the tenant's bounds are reached;
  // dropped runs in its place when it waited past the edge request
  // time-out. Work that a handler leaves to run after its answer goes this
  // way, never straight to the pool. Without partitions it goes to the pool
  // at once.
  bool postPartitionJob(const std::string& key, std::function<void()> job, std::size_t bytes = 0,
                        std::function<void()> dropped = nullptr);
  // Called for each frame of an accepted connection that a handler takes,
  // on the connection's own thread in the order its frames came, before the
  // handler runs or is queued (what it leaves in the frame's arrival_ goes
  // with it). Call at start-up, before the listener opens.
  void setArrivalHook(std::function<void(RequestBuffer&)> hook);

  // Opens the listener on the any address; throws boost::system::system_error
  // naming the failed step ("open", "set_option", "bind", "listen"). A second
  // call replaces (and closes) the first listener.
  void tcpAcceptor(uint16_t port, bool asyncMode, const AcceptCallBack& callback);
  // Opens the UDP endpoint; throws like tcpAcceptor ("open", "bind").
  void udpDispatch(uint16_t port, bool asyncMode);

  // The port the listener is bound to (the system's choice when opened on
  // port 0); 0 while there is none.
  uint16_t tcpListenPort() const;
  // The UDP endpoint opened by udpDispatch, empty while there is none.
  UdpDispatchPtr udpEndpoint() const;

  // ---- connection registry (NetIORegistry.cpp) -------------------------------
  // Logged-in connections by user key ("user@tenant", stored and looked up
  // upper-cased), session type (the client's platform code) and connection
  // type. Counts are decimal texts, "0" when there is nothing.

  // Registers the connection, replacing one under the same three keys (which
  // then leaves silently). Its properties become the keys, and its failure
  // removes it and calls the remove-session callback.
  void addConnection(const std::string& userKey, const std::string& sessionType,
                     const std::string& connectionType, const TcpConnectionPtr& connection);
  // Removes the entry only while the registered connection has that id; never
  // calls the remove-session callback.
  void removeConnection(const std::string& userKey, const std::string& sessionType,
                        const std::string& connectionType, const std::string& connectionId);
  // Replaces the connection of an existing entry (nothing otherwise) and sets
  // its properties, but not its failure report.
  void modifyConnection(const std::string& userKey, const std::string& sessionType,
                        const std::string& connectionType, const TcpConnectionPtr& connection);
  TcpConnectionPtr connection(const std::string& userKey, const std::string& sessionType,
                              const std::string& connectionType);
  // By session type, then connection type.
  std::vector<TcpConnectionPtr> userConnections(const std::string& userKey);
  std::string userConnectionNumber(const std::string& userKey);
  // Queues the frame on every connection of the user.
  void userConnectionsSendResponseBuffer(const std::string& userKey,
                                         const ResponseBufferPtr& response);
  std::string connectionsNumber();
  // Ascending.
  std::vector<std::string> onlineUsers();
  std::string onlineUsersNumber();
  // Runs on the failing connection's thread under the registry's recursive
  // lock: it may call the registry again, but must not wait for another
  // thread that needs it.
  void setRemoveSessionCallBack(const RemoveSessionCallBack& callback);

  // The UDP endpoints of users. No lock: use from one thread at a time.
  // A key already present keeps its first endpoint.
  void addEndpoint(const std::string& userKey, const boost::asio::ip::udp::endpoint& endpoint);
  // IPv4 0.0.0.0 port 0 when none is stored.
  boost::asio::ip::udp::endpoint endpoint(const std::string& userKey);
  // Overwrites a stored endpoint; nothing when none is stored.
  void modifyEndpoint(const std::string& userKey, const boost::asio::ip::udp::endpoint& endpoint);
  void removeEndpoint(const std::string& userKey);
  std::string userEndpointNumbers();

  // ---- edge sessions and edge requests (NetIOEdge.cpp) -----------------------
  // Opens connectionNum links (at most 100; none for zero or less) to the
  // peer instance `id` of server type `type` and keeps them open: missing
  // links are re-created, silent ones replaced. The connect callback runs on
  // each new link (send the edge login there); the heartbeat callback every
  // 20 s on each live verified link, from the manager's timer (send the
  // keep-alive; it must not call the edge operations). A second session with
  // a registered type and id is ignored.
  void StartNewEdgeSessions(const std::string& type, const std::string& id, int connectionNum,
                            const std::string& host, uint16_t port,
                            const EdgeConnectCallBack& connectCallBack,
                            const EdgeHeartbeatCallBack& heartbeatCallBack, bool asyncMode);
  // Sends the request's frame to a session of the type chosen in turn and,
  // unless noTrack, records the request under the frame's sequence number
  // before it leaves, with the link it leaves on: if that link fails, the
  // request goes to the time-out callback at once. When the session has no
  // verified link, an untracked frame or a request marked waitForLink_
  // waits for one (at most setWaitingFramesLimit bytes per session: beyond,
  // the oldest untracked ones go, with a WARN), and what waited is handed
  // to the link that comes up as it drains, never past its cap; an
  // untracked frame sent meanwhile keeps its place behind them. Any other
  // is refused. False, with nothing sent or
  // recorded, when refused or when no session of the type exists (or the
  // request is empty): the caller answers its waiter itself.
  // near: the session's link on that I/O service when it has one (by
  // default the calling thread's), so a frame leaves from the thread that
  // handles the call and its reply comes back to it.
  bool SendEdgeRequest(const std::string& type, const EdgeRequestPtr& request, bool noTrack,
                       const boost::asio::io_context* near = nullptr);
  // The same to the session of that id; false (nothing sent or recorded)
  // when there is none.
  bool SendEdgeRequest(const std::string& type, const std::string& id,
                       const EdgeRequestPtr& request, bool noTrack);
  // The recorded request of a reply's sequence number, left in the table.
  EdgeRequestPtr GetEdgeRequest(uint32_t sequence);
  // True when an entry was removed.
  bool RemoveEdgeRequest(uint32_t sequence);
  // A request unanswered for 180 s, or whose link failed, leaves the table
  // and is handed here once, from the manager's timer or the failed link's
  // thread (it must not call the edge operations). Set once at start-up.
  void SetEdgeRequestTimeOutCallBack(const EdgeRequestTimeOutCallBack& callback);
  // The bounds of the bytes of client requests (EdgeRequest::fromClient_)
  // awaiting replies: per client connection (16 MiB; ClientRequestLimit)
  // and in all (256 MiB; RequestLimit); 0: none. A request beyond either is
  // refused (SendEdgeRequest false), with a WARN at most every 10 s; a
  // client with none awaiting a reply (one request of any size) and one
  // holding at most a 64th of the total have an eighth of it more, a
  // ceiling for all. Call at start-up.
  void setPendingRequestLimits(uint64_t perClient, uint64_t total);
  // The bytes of frames one session holds while it has no verified link
  // (64 MiB; LinkWaitLimit). Call at start-up.
  void setWaitingFramesLimit(uint64_t bytes);
  // The host-name lookups that may run side by side (16; LookupThreads, at
  // least 4): while every lookup thread waits on the name service and a
  // name waits, another starts up to this many; those beyond four end once
  // idle. Call at start-up.
  void setLookupThreads(std::size_t most);
  // Call when the peer accepted the link's edge login (never on a refusal):
  // the link starts carrying frames, the waiting ones first. False when no
  // session owns the link.
  bool AddVerifiedEdgeConnection(const TcpConnectionPtr& link);
  // A verified link of the type: the one on the calling thread's I/O
  // service when there is one, else chosen in turn; empty when there is none.
  TcpConnectionPtr GetEdgeConnection(const std::string& type);
  // Told of every edge link that closed after it connected, once its
  // requests were failed: on the link's thread, with no lock of the edge
  // manager held. Set once at start-up.
  using EdgeLinkClosedCallBack = std::function<void(const TcpConnection* link)>;
  void SetEdgeLinkClosedCallBack(const EdgeLinkClosedCallBack& callback);

  // Always empty; the arguments are ignored.
  std::vector<std::string> macList(const std::string& first, std::string second);

  // ---- HTTP client and JPush calls (NetIOHttp.cpp) ---------------------------
  // Each sets the process-wide HTTP client's verbose switch, then makes the
  // call; the result is the HTTP library's code.
  int httpGet(const std::string& url, std::string& response, bool verbose);
  int httpGets(const std::string& url, std::string& response, const char* caFile, bool verbose);
  int httpPost(const std::string& url, const std::string& body, std::string& response,
               bool verbose);
  int httpPosts(const std::string& url, const std::string& body, std::string& response,
                const char* caFile, bool verbose);
  // Posts a JSON document (content type application/json) with the HTTP
  // client's time-outs, over http or over https verified against caFile
  // (the system's trust store when it is null or empty). The reply body is
  // appended to response; the result is the HTTP library's code.
  int httpPostJson(const std::string& url, const std::string& body, std::string& response,
                   bool verbose, const char* caFile = nullptr);
  bool pushMessageToIOS(const std::string& appKey, const std::string& masterSecret,
                        const std::string& alias, const std::string& message, uint64_t badge);
  bool pushMessageToIOSV3(const std::string& appKey, const std::string& masterSecret,
                          const std::string& alias, const std::string& alert,
                          const std::string& badge);

 private:
  NetIO();

  HeldEndpoint<TcpAcceptor> listener_;
  HeldEndpoint<UdpDispatch> udp_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
