// The registry of the links other servers opened to this server and
// introduced with a keyed edge login (command 16): by the peer's server type,
// then by the server name it logged in with, then that server's live links in
// the order they logged in. Handlers pick one link of a type (the servers in
// turn, and within a server its links in turn), one link of every server of
// a type, or one link of a named server. A link leaves the registry when it
// fails, closes or times out.
//
// Server types and names are compared exactly, as the peers send them.
// Types and names stay registered for the life of the registry, even when a
// server has no link left; only links come and go.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexCommon {

// The turn of the links, one for the whole registry: every server's list
// takes its next link from it, so picks for one server skip links when
// picks for other servers come between them.
using LinkTurn = std::atomic<int32_t>;

// Told of a registered link that failed, closed or timed out, after it left
// the registry, with the link's id; runs on the thread that saw the failure.
using LinkLostListener = std::function<void(const std::string& linkId)>;
// What a link's failure hook runs beside its removal from the list.
using LinkLostHook = std::function<void(const WexNetIO::TcpConnection& link)>;

// The live links of one server.
class Connections : public std::enable_shared_from_this<Connections> {
 public:
  Connections(std::string serverId, std::shared_ptr<LinkTurn> turn);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  const std::string& serverId() const { return serverId_; }

  // Adds the link unless this very link is listed already, and hooks its
  // failure so it leaves the list (and then runs alsoOnLoss). A link that
  // is closed already is not kept. True when the server had no other live
  // link before this one.
  bool AddConnection(const WexNetIO::TcpConnectionPtr& link, LinkLostHook alsoOnLoss = {});
  // The next link in turn, or null when the server has no live link.
  WexNetIO::TcpConnectionPtr GetConnection();
  // The live link a key's hash picks (hash modulo the number of links), or
  // null when the server has none.
  WexNetIO::TcpConnectionPtr GetConnectionAt(std::size_t hash);
  // Removes the link (the first entry that is this object); the order of
  // the others stays. What the link's failure hook runs.
  void OnConnectionException(const WexNetIO::TcpConnection* link);
  // True when the server has a live link.
  bool HasConnection();
  // The live links, in the order they logged in.
  std::vector<WexNetIO::TcpConnectionPtr> links();

 private:
  // Drops links that closed without telling (a bad frame length closes a
  // link without its failure hook); the caller holds mutex_.
  void dropClosedLocked();

  const std::string serverId_;
  const std::shared_ptr<LinkTurn> turn_;
  std::mutex mutex_;
  std::vector<WexNetIO::TcpConnectionPtr> links_;
};

// The servers of one server type.
class ConnectionMgr : public std::enable_shared_from_this<ConnectionMgr> {
 public:
  explicit ConnectionMgr(std::shared_ptr<LinkTurn> turn);
  virtual ~ConnectionMgr();
  ConnectionMgr(const ConnectionMgr&) = delete;
  ConnectionMgr& operator=(const ConnectionMgr&) = delete;

  // Finds or creates the server's list and adds the link to it; returns
  // the list. alone tells whether the server had no other live link.
  std::shared_ptr<Connections> AddConnection(const std::string& serverId,
                                             const WexNetIO::TcpConnectionPtr& link,
                                             LinkLostHook alsoOnLoss = {},
                                             bool* alone = nullptr);
  // The next server in turn that has a live link (the servers in name
  // order, starting after the one chosen last, at most once around); when
  // none has, the one the walk started at. Empty when the type has no
  // server. Moves the turn on.
  std::string NextServerId();
  // The next server in turn that has a live link, and its next link; null
  // when no server of the type has one. Moves both turns on.
  WexNetIO::TcpConnectionPtr GetConnection();
  // The next link of the named server, or null (unknown name, no link).
  WexNetIO::TcpConnectionPtr GetConnection(const std::string& serverId);
  // The link the key picks among the live links of the type's servers
  // (a server by the key, then one of its links): one key takes one link
  // while the links stay as they are, so the frames sent for it arrive in
  // the order they were sent. Null when no server of the type has a link.
  WexNetIO::TcpConnectionPtr GetConnectionFor(const std::string& key);
  // Appends the next link of every server that has one, in name order.
  void GetAllConnections(std::vector<WexNetIO::TcpConnectionPtr>& out);
  // The named server's list, or null.
  std::shared_ptr<Connections> GetConnections(const std::string& serverId);
  // Every registered server name, in order, with or without links.
  std::vector<std::string> ServerIds();
  // Takes the link out of every list of the type but keep; the registry
  // moves a link that logged in again under another type or name.
  void RemoveConnection(const WexNetIO::TcpConnection* link, const Connections* keep);

 private:
  // The turn over the servers. With pick set the walk stops at the first
  // server that hands out a link (stored in link); otherwise at the first
  // that has one. Returns the chosen server's name; the caller holds mutex_.
  std::string turnLocked(bool pick, WexNetIO::TcpConnectionPtr& link);

  const std::shared_ptr<LinkTurn> turn_;
  std::mutex mutex_;
  // Ordered by name: a stable rotation that a server added later joins.
  std::map<std::string, std::shared_ptr<Connections>> servers_;
  // The name chosen last; the next walk starts after it.
  std::string position_;
  bool positionSet_ = false;
};

class SessionMgr : public std::enable_shared_from_this<SessionMgr> {
 public:
  // The process-wide registry, which the edge-login handler fills; made on
  // first use. Tests may build registries of their own.
  static SessionMgr& instance();
  SessionMgr();
  virtual ~SessionMgr();
  SessionMgr(const SessionMgr&) = delete;
  SessionMgr& operator=(const SessionMgr&) = delete;

  // Registers a link that passed the keyed edge login under the peer's
  // server type and name. A link that logs in again under another type or
  // name is moved there: it is listed once, under what it said last, so
  // its one failure hook finds it. True when the server had no other live
  // link at that moment (decided under the registry's lock, so of two links
  // of one server logging in at once only one is told it is alone).
  bool AddSession(const std::string& serverType, const std::string& serverId,
                  const WexNetIO::TcpConnectionPtr& link);
  // The type's servers, or null.
  std::shared_ptr<ConnectionMgr> GetConnectionMgr(const std::string& serverType);
  // One link of the type: the next server in turn that has a link, then
  // that server's next link; null when no server of the type has one.
  WexNetIO::TcpConnectionPtr GetConnection(const std::string& serverType);
  // The next link of one named server of the type, or null.
  WexNetIO::TcpConnectionPtr GetConnection(const std::string& serverType,
                                           const std::string& serverId);
  // The link of the type that the key picks (ConnectionMgr::GetConnectionFor):
  // the notices of one receiver, keyed by the receiver, keep their order.
  WexNetIO::TcpConnectionPtr GetConnectionFor(const std::string& serverType, const std::string& key);
  // Clears the list, then adds one link of every server of the type that
  // has one (nothing for an unknown type).
  void GetAllConnections(const std::string& serverType,
                         std::vector<WexNetIO::TcpConnectionPtr>& out);

  // Notes a server's first link since start: true when the name (compared
  // upper-cased, unlike the registry) was not noted yet. The status server
  // asks a login server for its users' state only on its first link.
  bool AddKnownServer(const std::string& serverId);

  // Adds a listener told of every registered link that is lost; listeners
  // stay for the registry's life. A server's own clean-up of what a link
  // carried joins here instead of replacing the link's failure hook.
  void AddLinkLostListener(LinkLostListener listener);

  // Test seam: the next value of the link turn.
  void setLinkTurnForTest(int32_t value);

 private:
  struct Listeners;
  const std::shared_ptr<LinkTurn> turn_;
  const std::shared_ptr<Listeners> listeners_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ConnectionMgr>> types_;
  std::set<std::string> knownServers_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
