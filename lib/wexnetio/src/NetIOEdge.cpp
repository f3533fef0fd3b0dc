// The facade's edge sessions and edge requests.
#include "EdgeSessionMgr.h"
#include "HostResolver.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace WexNetIO {

void NetIO::StartNewEdgeSessions(const std::string& type, const std::string& id,
                                 int connectionNum, const std::string& host, uint16_t port,
                                 const EdgeConnectCallBack& connectCallBack,
                                 const EdgeHeartbeatCallBack& heartbeatCallBack, bool asyncMode) {
  EdgeSessionMgr::instance().StartNewEdgeSessions(type, id, connectionNum, host, port,
                                                  connectCallBack, heartbeatCallBack, asyncMode);
}

// Chooses by type alone, with near passed on as a bare pointer that must be valid during the call.
// The overload below also names an id and takes no near.
bool NetIO::SendEdgeRequest(const std::string& type, const EdgeRequestPtr& request, bool noTrack,
                            const boost::asio::io_context* near) {
  return EdgeSessionMgr::instance().SendEdgeRequest(type, request, noTrack, near);
}

bool NetIO::SendEdgeRequest(const std::string& type, const std::string& id,
                            const EdgeRequestPtr& request, bool noTrack) {
  return EdgeSessionMgr::instance().SendEdgeRequest(type, id, request, noTrack);
}

// A request is looked up by its sequence alone, without type or id; RemoveEdgeRequest takes the
// same number.
EdgeRequestPtr NetIO::GetEdgeRequest(uint32_t sequence) {
  return EdgeSessionMgr::instance().GetEdgeRequest(sequence);
}

bool NetIO::RemoveEdgeRequest(uint32_t sequence) {
  return EdgeSessionMgr::instance().RemoveEdgeRequest(sequence);
}

void NetIO::SetEdgeRequestTimeOutCallBack(const EdgeRequestTimeOutCallBack& callback) {
  EdgeSessionMgr::instance().SetEdgeRequestTimeOutCallBack(callback);
}

// Set on the manager's class, not through instance() as in the calls around it, so it does not
// itself ask for the manager.
void NetIO::setPendingRequestLimits(uint64_t perClient, uint64_t total) {
  EdgeSessionMgr::setPendingRequestLimits(perClient, total);
}

// Set on the EdgeSession class, so it is not tied to one type, id or session.
void NetIO::setWaitingFramesLimit(uint64_t bytes) { EdgeSession::setMaxWaitingBytes(bytes); }

// Goes to the host resolver, not to the session manager, and the number is passed on as given, 0
// included.
void NetIO::setLookupThreads(std::size_t most) { HostResolver::instance().setMaxThreads(most); }

bool NetIO::AddVerifiedEdgeConnection(const TcpConnectionPtr& link) {
  return EdgeSessionMgr::instance().AddVerifiedEdgeConnection(link);
}

// The caller gets shared ownership: the connection object stays alive while the pointer is held,
// even if the link closes meanwhile.
TcpConnectionPtr NetIO::GetEdgeConnection(const std::string& type) {
  return EdgeSessionMgr::instance().GetEdgeConnection(type);
}

void NetIO::SetEdgeLinkClosedCallBack(const EdgeLinkClosedCallBack& callback) {
  EdgeSessionMgr::instance().SetEdgeLinkClosedCallBack(callback);
}

}  // namespace WexNetIO
}  // namespace TorvikServer
