#include "SessionManager.h"

#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

// ---- Connections -------------------------------------------------------------

TcpConnectionPtr Connections::connection(const std::string& connectionType) const {
  const auto it = connections_.find(connectionType);
  return it == connections_.end() ? TcpConnectionPtr() : it->second;
}

void Connections::modifyConnection(const std::string& connectionType,
                                   const TcpConnectionPtr& connection) {
  connections_[connectionType] = connection;
}

void Connections::removeConnection(const std::string& connectionType) {
  connections_.erase(connectionType);
}

void Connections::appendTo(std::vector<TcpConnectionPtr>& out) const {
  for (const auto& entry : connections_) out.push_back(entry.second);
}

// ---- Sessions ------------------------------------------------------------------

ConnectionsPtr Sessions::connections(const std::string& sessionType) const {
  const auto it = sessions_.find(sessionType);
  return it == sessions_.end() ? ConnectionsPtr() : it->second;
}

void Sessions::addConnections(const std::string& sessionType, const ConnectionsPtr& connections) {
  sessions_[sessionType] = connections;
}

void Sessions::removeConnections(const std::string& sessionType) { sessions_.erase(sessionType); }

std::size_t Sessions::connectionCount() const {
  std::size_t n = 0;
  for (const auto& entry : sessions_) n += entry.second->size();
  return n;
}

void Sessions::appendTo(std::vector<TcpConnectionPtr>& out) const {
  for (const auto& entry : sessions_) entry.second->appendTo(out);
}

// ---- SessionManager --------------------------------------------------------------

SessionManager& SessionManager::instance() {
  // Never destroyed: the registered connections live on pool I/O services
  // that may be torn down first at exit.
  static SessionManager* const manager = new SessionManager();
  return *manager;
}

std::string SessionManager::keyOf(const std::string& userKey) {
  return WexUtils::Utils::instance().toUpper(userKey);
}

SessionsPtr SessionManager::sessionsOf(const std::string& key) const {
  const auto it = users_.find(key);
  return it == users_.end() ? SessionsPtr() : it->second;
}

SessionManager::Entry SessionManager::entryOf(const std::string& key,
                                              const std::string& sessionType,
                                              const std::string& connectionType) const {
  Entry entry;
  entry.sessions = sessionsOf(key);
  if (!entry.sessions) return entry;
  entry.connections = entry.sessions->connections(sessionType);
  if (entry.connections) entry.connection = entry.connections->connection(connectionType);
  return entry;
}

void SessionManager::addConnection(const std::string& userKey, const std::string& sessionType,
                                   const std::string& connectionType,
                                   const TcpConnectionPtr& connection) {
  if (!connection) return;
  const std::string key = keyOf(userKey);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  SessionsPtr sessions = sessionsOf(key);
  if (!sessions) {
    sessions = std::make_shared<Sessions>();
    users_[key] = sessions;
  }
  ConnectionsPtr connections = sessions->connections(sessionType);
  if (!connections) {
    connections = std::make_shared<Connections>();
    sessions->addConnections(sessionType, connections);
  }
  // A connection already under these keys leaves silently: its own later
  // failure no longer matches the registered id.
  connections->modifyConnection(connectionType, connection);
  connection->setConnectionProps(key, sessionType, connectionType, std::string());
  connection->setExceptionCallBack(
      [this](const std::string& user, const std::string& session, const std::string& type,
             const std::string& id) { removeConnection(user, session, type, id, true); });
}

void SessionManager::removeConnection(const std::string& userKey, const std::string& sessionType,
                                      const std::string& connectionType,
                                      const std::string& connectionId, bool notify) {
  const std::string key = keyOf(userKey);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Entry entry = entryOf(key, sessionType, connectionType);
  if (!entry.connection || entry.connection->id() != connectionId) return;
  entry.connections->removeConnection(connectionType);
  if (entry.connections->empty()) entry.sessions->removeConnections(sessionType);
  if (entry.sessions->empty()) users_.erase(key);
  if (!notify) return;
  // A copy: the callback may set a new callback while it runs.
  const RemoveSessionCallBack callback = removeSessionCallBack_;
  if (callback) callback(key, sessionType, connectionType, connectionId);
}

void SessionManager::modifyConnection(const std::string& userKey, const std::string& sessionType,
                                      const std::string& connectionType,
                                      const TcpConnectionPtr& connection) {
  if (!connection) return;
  const std::string key = keyOf(userKey);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Entry entry = entryOf(key, sessionType, connectionType);
  if (!entry.connection) return;
  entry.connections->modifyConnection(connectionType, connection);
  connection->setConnectionProps(key, sessionType, connectionType, std::string());
}

TcpConnectionPtr SessionManager::connection(const std::string& userKey,
                                            const std::string& sessionType,
                                            const std::string& connectionType) {
  const std::string key = keyOf(userKey);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return entryOf(key, sessionType, connectionType).connection;
}

std::vector<TcpConnectionPtr> SessionManager::userConnections(const std::string& userKey) {
  const std::string key = keyOf(userKey);
  std::vector<TcpConnectionPtr> out;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (const SessionsPtr sessions = sessionsOf(key)) sessions->appendTo(out);
  return out;
}

std::size_t SessionManager::userConnectionNumber(const std::string& userKey) {
  const std::string key = keyOf(userKey);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const SessionsPtr sessions = sessionsOf(key);
  return sessions ? sessions->connectionCount() : 0;
}

void SessionManager::userConnectionsSendResponseBuffer(const std::string& userKey,
                                                       const ResponseBufferPtr& response) {
  // Only queues on each connection; no network write happens under the lock.
  for (const TcpConnectionPtr& c : userConnections(userKey)) c->sendBundleMessage(response);
}

std::size_t SessionManager::connectionsNumber() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& user : users_) n += user.second->connectionCount();
  return n;
}

std::vector<std::string> SessionManager::onlineUsers() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> out;
  out.reserve(users_.size());
  for (const auto& user : users_) out.push_back(user.first);
  return out;
}

std::size_t SessionManager::onlineUsersNumber() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return users_.size();
}

void SessionManager::setRemoveSessionCallBack(const RemoveSessionCallBack& callback) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  removeSessionCallBack_ = callback;
}

}  // namespace WexNetIO
}  // namespace TorvikServer
