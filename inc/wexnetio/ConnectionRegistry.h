// A registry of identified connections: user key -> session type ->
// connection type -> connection, every level ordered by byte-wise
// comparison and guarded by one recursive mutex. Registering puts the three
// keys on the connection and binds its failure to the registry, so an entry
// leaves by itself when its connection fails or times out.
//
// One template for every kind of connection that can be registered: the
// binary-framed connections of this library and the text connections of the
// API server each keep an instance over their own type. The connection type
// needs id(), setConnectionProps(user, session, type) and
// setExceptionCallBack(ExceptionCallBack).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

template <class Connection>
class ConnectionRegistry {
 public:
  using ConnectionPtr = std::shared_ptr<Connection>;

  struct Rules {
    // The stored form of a user key; empty: the key as given.
    std::function<std::string(const std::string&)> keyOf;
    // A failing connection takes every entry it holds with it, not only the
    // one of its last registration.
    bool dropAllOnFailure = false;
  };

  // The connections of one user in one session type.
  class Connections {
   public:
    bool empty() const { return connections_.empty(); }
    std::size_t size() const { return connections_.size(); }
    ConnectionPtr connection(const std::string& connectionType) const {
      const auto it = connections_.find(connectionType);
      return it == connections_.end() ? ConnectionPtr() : it->second;
    }
    // Enters the connection, or puts it in place of the one under the type.
    void modifyConnection(const std::string& connectionType, const ConnectionPtr& connection) {
      connections_[connectionType] = connection;
    }
    void removeConnection(const std::string& connectionType) { connections_.erase(connectionType); }
    void appendTo(std::vector<ConnectionPtr>& out) const {
      for (const auto& entry : connections_) out.push_back(entry.second);
    }

   private:
    std::map<std::string, ConnectionPtr> connections_;
  };
  using ConnectionsPtr = std::shared_ptr<Connections>;

  // The sessions of one user, by session type.
  class Sessions {
   public:
    bool empty() const { return sessions_.empty(); }
    ConnectionsPtr connections(const std::string& sessionType) const {
      const auto it = sessions_.find(sessionType);
      return it == sessions_.end() ? ConnectionsPtr() : it->second;
    }
    void addConnections(const std::string& sessionType, const ConnectionsPtr& connections) {
      sessions_[sessionType] = connections;
    }
    void removeConnections(const std::string& sessionType) { sessions_.erase(sessionType); }
    std::size_t connectionCount() const {
      std::size_t n = 0;
      for (const auto& entry : sessions_) n += entry.second->size();
      return n;
    }
    void appendTo(std::vector<ConnectionPtr>& out) const {
      for (const auto& entry : sessions_) entry.second->appendTo(out);
    }

   private:
    std::map<std::string, ConnectionsPtr> sessions_;
  };
  using SessionsPtr = std::shared_ptr<Sessions>;

  explicit ConnectionRegistry(Rules rules = Rules()) : rules_(std::move(rules)) {}
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  std::string keyOf(const std::string& userKey) const {
    return rules_.keyOf ? rules_.keyOf(userKey) : userKey;
  }

  // Registers the connection, replacing one under the same three keys (which
  // then leaves silently: its own later failure no longer matches).
  void addConnection(const std::string& userKey, const std::string& sessionType,
                     const std::string& connectionType, const ConnectionPtr& connection) {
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
    if (rules_.dropAllOnFailure) {
      if (const ConnectionPtr replaced = connections->connection(connectionType))
        unindex(replaced->id(), key, sessionType, connectionType);
      held_[connection->id()].emplace(key, sessionType, connectionType);
    }
    connections->modifyConnection(connectionType, connection);
    connection->setConnectionProps(key, sessionType, connectionType);
    if (rules_.dropAllOnFailure) {
      connection->setExceptionCallBack(
          [this](const std::string&, const std::string&, const std::string&,
                 const std::string& id) { removeAllOf(id); });
    } else {
      connection->setExceptionCallBack(
          [this](const std::string& user, const std::string& session, const std::string& type,
                 const std::string& id) { removeConnection(user, session, type, id, true); });
    }
  }

  // Removes the entry only while the registered connection has that id, so
  // a connection that was replaced cannot remove its successor; with notify
  // set the remove-session callback hears of it, under the lock. True when
  // an entry went.
  bool removeConnection(const std::string& userKey, const std::string& sessionType,
                        const std::string& connectionType, const std::string& connectionId,
                        bool notify) {
    const std::string key = keyOf(userKey);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!removeLocked(key, sessionType, connectionType, connectionId)) return false;
    if (notify) {
      // A copy: the callback may set a new callback while it runs.
      const RemoveSessionCallBack callback = removeSessionCallBack_;
      if (callback) callback(key, sessionType, connectionType, connectionId);
    }
    return true;
  }

  // Every entry the connection of that id holds (with dropAllOnFailure; a
  // registry without it knows only the entry the connection reports).
  std::size_t removeAllOf(const std::string& connectionId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto it = held_.find(connectionId);
    if (it == held_.end()) return 0;
    const std::set<Key> keys = it->second;
    std::size_t removed = 0;
    for (const Key& k : keys)
      if (removeLocked(std::get<0>(k), std::get<1>(k), std::get<2>(k), connectionId)) ++removed;
    held_.erase(connectionId);
    return removed;
  }

  // Replaces the connection of an existing entry (nothing otherwise) and sets
  // its properties, but not its failure report.
  void modifyConnection(const std::string& userKey, const std::string& sessionType,
                        const std::string& connectionType, const ConnectionPtr& connection) {
    if (!connection) return;
    const std::string key = keyOf(userKey);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const Entry entry = entryOf(key, sessionType, connectionType);
    if (!entry.connection) return;
    if (rules_.dropAllOnFailure) {
      unindex(entry.connection->id(), key, sessionType, connectionType);
      held_[connection->id()].emplace(key, sessionType, connectionType);
    }
    entry.connections->modifyConnection(connectionType, connection);
    connection->setConnectionProps(key, sessionType, connectionType);
  }

  ConnectionPtr connection(const std::string& userKey, const std::string& sessionType,
                           const std::string& connectionType) {
    const std::string key = keyOf(userKey);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return entryOf(key, sessionType, connectionType).connection;
  }

  // By session type, then connection type.
  std::vector<ConnectionPtr> userConnections(const std::string& userKey) {
    const std::string key = keyOf(userKey);
    std::vector<ConnectionPtr> out;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (const SessionsPtr sessions = sessionsOf(key)) sessions->appendTo(out);
    return out;
  }

  std::size_t userConnectionNumber(const std::string& userKey) {
    const std::string key = keyOf(userKey);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const SessionsPtr sessions = sessionsOf(key);
    return sessions ? sessions->connectionCount() : 0;
  }

  std::size_t connectionsNumber() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& user : users_) n += user.second->connectionCount();
    return n;
  }

  // Ascending.
  std::vector<std::string> onlineUsers() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(users_.size());
    for (const auto& user : users_) out.push_back(user.first);
    return out;
  }

  std::size_t onlineUsersNumber() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return users_.size();
  }

  void setRemoveSessionCallBack(const RemoveSessionCallBack& callback) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    removeSessionCallBack_ = callback;
  }

 private:
  using Key = std::tuple<std::string, std::string, std::string>;

  // What the walk user -> session type -> connection type finds; the steps
  // past a missing one stay empty.
  struct Entry {
    SessionsPtr sessions;
    ConnectionsPtr connections;
    ConnectionPtr connection;
  };

  SessionsPtr sessionsOf(const std::string& key) const {
    const auto it = users_.find(key);
    return it == users_.end() ? SessionsPtr() : it->second;
  }

  Entry entryOf(const std::string& key, const std::string& sessionType,
                const std::string& connectionType) const {
    Entry entry;
    entry.sessions = sessionsOf(key);
    if (!entry.sessions) return entry;
    entry.connections = entry.sessions->connections(sessionType);
    if (entry.connections) entry.connection = entry.connections->connection(connectionType);
    return entry;
  }

  // Under the lock; the key is in its stored form.
  bool removeLocked(const std::string& key, const std::string& sessionType,
                    const std::string& connectionType, const std::string& connectionId) {
    const Entry entry = entryOf(key, sessionType, connectionType);
    if (!entry.connection || entry.connection->id() != connectionId) return false;
    entry.connections->removeConnection(connectionType);
    if (entry.connections->empty()) entry.sessions->removeConnections(sessionType);
    if (entry.sessions->empty()) users_.erase(key);
    if (rules_.dropAllOnFailure) unindex(connectionId, key, sessionType, connectionType);
    return true;
  }

  void unindex(const std::string& connectionId, const std::string& key,
               const std::string& sessionType, const std::string& connectionType) {
    const auto it = held_.find(connectionId);
    if (it == held_.end()) return;
    it->second.erase(Key(key, sessionType, connectionType));
    if (it->second.empty()) held_.erase(it);
  }

  const Rules rules_;
  std::map<std::string, SessionsPtr> users_;
  // With dropAllOnFailure: the entries each connection (by id) holds.
  std::unordered_map<std::string, std::set<Key>> held_;
  // Recursive: the remove-session callback runs under it and may call the
  // registry again on the same thread.
  std::recursive_mutex mutex_;
  RemoveSessionCallBack removeSessionCallBack_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
