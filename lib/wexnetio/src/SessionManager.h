// The registry of logged-in connections: user key -> session type ->
// connection type -> connection. The servers reach it through NetIO.
//
// User keys are stored and looked up upper-cased, so "u1@T1" given by one
// server finds the "U1@t1" another server registered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

// The connections of one user in one session type.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  bool empty() const { return connections_.empty(); }
  std::size_t size() const { return connections_.size(); }
  TcpConnectionPtr connection(const std::string& connectionType) const;
  // Enters the connection, or puts it in place of the one registered under
  // the type.
  void modifyConnection(const std::string& connectionType, const TcpConnectionPtr& connection);
  void removeConnection(const std::string& connectionType);
  void appendTo(std::vector<TcpConnectionPtr>& out) const;

 private:
  std::map<std::string, TcpConnectionPtr> connections_;
};

using ConnectionsPtr = std::shared_ptr<Connections>;

// The sessions of one user, by session type.
class Sessions {
 public:
  bool empty() const { return sessions_.empty(); }
  ConnectionsPtr connections(const std::string& sessionType) const;
  void addConnections(const std::string& sessionType, const ConnectionsPtr& connections);
  void removeConnections(const std::string& sessionType);
  std::size_t connectionCount() const;
  void appendTo(std::vector<TcpConnectionPtr>& out) const;

 private:
  std::map<std::string, ConnectionsPtr> sessions_;
};

using SessionsPtr = std::shared_ptr<Sessions>;

class SessionManager {
 public:
  static SessionManager& instance();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  void addConnection(const std::string& userKey, const std::string& sessionType,
                     const std::string& connectionType, const TcpConnectionPtr& connection);
  // Removes the entry only while the registered connection has that id; with
  // notify set the remove-session callback hears of it, under the lock.
  void removeConnection(const std::string& userKey, const std::string& sessionType,
                        const std::string& connectionType, const std::string& connectionId,
                        bool notify);
  void modifyConnection(const std::string& userKey, const std::string& sessionType,
                        const std::string& connectionType, const TcpConnectionPtr& connection);
  TcpConnectionPtr connection(const std::string& userKey, const std::string& sessionType,
                              const std::string& connectionType);
  std::vector<TcpConnectionPtr> userConnections(const std::string& userKey);
  std::size_t userConnectionNumber(const std::string& userKey);
  void userConnectionsSendResponseBuffer(const std::string& userKey,
                                         const ResponseBufferPtr& response);
  std::size_t connectionsNumber();
  std::vector<std::string> onlineUsers();
  std::size_t onlineUsersNumber();
  void setRemoveSessionCallBack(const RemoveSessionCallBack& callback);

  // The stored form of a user key (upper-cased).
  static std::string keyOf(const std::string& userKey);

 private:
  SessionManager() = default;

  // What the walk user -> session type -> connection type finds; the steps
  // past a missing one stay empty.
  struct Entry {
    SessionsPtr sessions;
    ConnectionsPtr connections;
    TcpConnectionPtr connection;
  };

  SessionsPtr sessionsOf(const std::string& key) const;
  // Under the lock.
  Entry entryOf(const std::string& key, const std::string& sessionType,
                const std::string& connectionType) const;

  std::map<std::string, SessionsPtr> users_;
  // Recursive: the remove-session callback runs under it and may call the
  // registry again on the same thread.
  std::recursive_mutex mutex_;
  RemoveSessionCallBack removeSessionCallBack_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
