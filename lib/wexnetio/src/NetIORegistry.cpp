// The facade's connection registry and UDP endpoint map.
#include <unordered_map>

#include "SessionManager.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

using boost::asio::ip::udp;

// No lock of its own: its callers keep to one thread.
std::unordered_map<std::string, udp::endpoint>& endpoints() {
  // Made at the first call and never destroyed, so a call late in the exit still finds the map.
  static auto* const map = new std::unordered_map<std::string, udp::endpoint>();
  return *map;
}

// User keys are kept as in the connection registry.
std::string keyOf(const std::string& userKey) { return SessionManager::keyOf(userKey); }

}  // namespace

// The key goes on as given, since the registry upper-cases it by its own rule: "u1@T1" and "U1@t1"
// both become "U1@T1". The endpoint calls further down have no such registry and must apply keyOf
// themselves.
void NetIO::addConnection(const std::string& userKey, const std::string& sessionType,
                          const std::string& connectionType, const TcpConnectionPtr& connection) {
  SessionManager::instance().addConnection(userKey, sessionType, connectionType, connection);
}

void NetIO::removeConnection(const std::string& userKey, const std::string& sessionType,
                             const std::string& connectionType, const std::string& connectionId) {
  // Callers of the facade cannot choose the last argument; it is fixed at false.
  SessionManager::instance().removeConnection(userKey, sessionType, connectionType, connectionId,
                                              false);
}

void NetIO::modifyConnection(const std::string& userKey, const std::string& sessionType,
                             const std::string& connectionType,
                             const TcpConnectionPtr& connection) {
  SessionManager::instance().modifyConnection(userKey, sessionType, connectionType, connection);
}

TcpConnectionPtr NetIO::connection(const std::string& userKey, const std::string& sessionType,
                                   const std::string& connectionType) {
  return SessionManager::instance().connection(userKey, sessionType, connectionType);
}

std::vector<TcpConnectionPtr> NetIO::userConnections(const std::string& userKey) {
  return SessionManager::instance().userConnections(userKey);
}

std::string NetIO::userConnectionNumber(const std::string& userKey) {
  return std::to_string(SessionManager::instance().userConnectionNumber(userKey));
}

// The same response object goes to each of the user's connections, without a copy for each.
void NetIO::userConnectionsSendResponseBuffer(const std::string& userKey,
                                              const ResponseBufferPtr& response) {
  SessionManager::instance().userConnectionsSendResponseBuffer(userKey, response);
}

std::string NetIO::connectionsNumber() {
  return std::to_string(SessionManager::instance().connectionsNumber());
}

std::vector<std::string> NetIO::onlineUsers() { return SessionManager::instance().onlineUsers(); }

std::string NetIO::onlineUsersNumber() {
  return std::to_string(SessionManager::instance().onlineUsersNumber());
}

void NetIO::setRemoveSessionCallBack(const RemoveSessionCallBack& callback) {
  SessionManager::instance().setRemoveSessionCallBack(callback);
}

// An entry that exists is left as it is: adding "u1" with port 5000 and then "U1" with port 6000
// keeps 5000, as both have the key "U1". A changed address goes through modifyEndpoint.
void NetIO::addEndpoint(const std::string& userKey, const udp::endpoint& endpoint) {
  endpoints().emplace(keyOf(userKey), endpoint);
}

udp::endpoint NetIO::endpoint(const std::string& userKey) {
  const auto found = endpoints().find(keyOf(userKey));
  if (found == endpoints().end()) return udp::endpoint(udp::v4(), 0);
  return found->second;
}

// Changes an existing entry only; for an unknown user nothing is stored, so addEndpoint has to
// come first.
void NetIO::modifyEndpoint(const std::string& userKey, const udp::endpoint& endpoint) {
  const auto found = endpoints().find(keyOf(userKey));
  if (found != endpoints().end()) found->second = endpoint;
}

// Removing a user without an entry does nothing.
void NetIO::removeEndpoint(const std::string& userKey) { endpoints().erase(keyOf(userKey)); }

// Counts users, not addresses: two users stored with the same endpoint count as two.
std::string NetIO::userEndpointNumbers() { return std::to_string(endpoints().size()); }

}  // namespace WexNetIO
}  // namespace TorvikServer
