/*
 * Keeps the live TCP links to other servers, grouped by server type, then server id, and picks one
 * for each outgoing frame. SessionMgr finds the ConnectionMgr of a type, which chooses a server,
 * whose Connections list chooses a link. The lists made through one SessionMgr share a single link
 * turn. Locks are taken downwards, from registry to manager to list, and a link's loss hook enters
 * at the list, so code holding a list's mutex must not call back up.
 */
#include "common/SessionMgr.h"

#include <algorithm>
#include <functional>

#include "wexnetio/TcpConnection.h"
#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

using WexNetIO::TcpConnection;
using WexNetIO::TcpConnectionPtr;

namespace {

// The index a list of n links uses for this pick, taken with the turn's
// advance as one step: the turn's value while it is below n, else 0; the
// turn then stands one past the index used.
std::size_t takeTurn(LinkTurn& turn, std::size_t n) {
  // The turn is shared by lists of different lengths, so a value out of range for this one is
  // normal. With n = 3 and the turn at 2, index 2 is used and the turn becomes 3; the next pick
  // finds 3 too large, uses 0 and leaves 1. A failed exchange reloads current, and the index is
  // worked out again from it.
  int32_t current = turn.load();
  int32_t used = 0;
  do {
    used = (current >= 0 && static_cast<std::size_t>(current) < n) ? current : 0;
  } while (!turn.compare_exchange_weak(current, used + 1));
  return static_cast<std::size_t>(used);
}

}  // namespace

// ---- Connections ----------------------------------------------------------------

Connections::Connections(std::string serverId, std::shared_ptr<LinkTurn> turn)
    : serverId_(std::move(serverId)), turn_(std::move(turn)) {}

// True means the list held no other open link at the time, even if this one turns out closed and
// is not stored. Adding a link already present keeps its existing hook and ignores the new
// alsoOnLoss. The list must be owned by a shared_ptr for shared_from_this to work.
bool Connections::AddConnection(const TcpConnectionPtr& link, LinkLostHook alsoOnLoss) {
  if (!link) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  dropClosedLocked();
  const bool alone = links_.empty() || (links_.size() == 1 && links_.front() == link);
  if (std::find(links_.begin(), links_.end(), link) != links_.end()) return alone;
  // The hook holds the list and the link weakly: the link owns its hook, so
  // a strong hold on either would keep a closed link (and through the list,
  // its neighbours) alive for good.
  std::weak_ptr<Connections> list = shared_from_this();
  const TcpConnection* self = link.get();
  link->setExceptionCallBack([list, self, alsoOnLoss](const std::string&, const std::string&,
                                                       const std::string&, const std::string&) {
    // The list lets go of the link, and of its own mutex, before alsoOnLoss runs, so a listener
    // may ask this list for another link. alsoOnLoss runs even if the list is gone.
    if (auto owner = list.lock()) owner->OnConnectionException(self);
    if (alsoOnLoss) alsoOnLoss(*self);
  });
  // Checked after the hook is in place: a link that closed before it would
  // never report, one that closes after it does.
  if (link->isClosed()) return alone;
  links_.push_back(link);
  return alone;
}

TcpConnectionPtr Connections::GetConnection() {
  const boost::asio::io_context* here = WexUtils::IOManager::currentIoService();
  std::lock_guard<std::mutex> lock(mutex_);
  dropClosedLocked();
  if (links_.empty()) return nullptr;
  // The link on the calling thread's own service, when the peer opened one
  // there: the frame leaves from this thread without waking another.
  if (here)
    for (const TcpConnectionPtr& link : links_)
      if (&link->ioService() == here) return link;
  // Reached when no link matches the calling thread; matches above leave the turn where it was.
  return links_[takeTurn(*turn_, links_.size())];
}

TcpConnectionPtr Connections::GetConnectionAt(std::size_t hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropClosedLocked();
  // The same hash gives the same link for as long as the set of open links stays unchanged.
  return links_.empty() ? nullptr : links_[hash % links_.size()];
}

// Compares addresses without touching the link. One that is not in the list is ignored, so a link
// already removed by dropClosedLocked does no harm here.
void Connections::OnConnectionException(const TcpConnection* link) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = std::find_if(links_.begin(), links_.end(),
                               [link](const TcpConnectionPtr& l) { return l.get() == link; });
  if (it != links_.end()) links_.erase(it);
}

bool Connections::HasConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropClosedLocked();
  return !links_.empty();
}

std::vector<TcpConnectionPtr> Connections::links() {
  std::lock_guard<std::mutex> lock(mutex_);
  dropClosedLocked();
  return links_;
}

// The caller holds mutex_. The remaining links keep their order, which the index picks depend on.
void Connections::dropClosedLocked() {
  links_.erase(std::remove_if(links_.begin(), links_.end(),
                              [](const TcpConnectionPtr& l) { return l->isClosed(); }),
               links_.end());
}

// ---- ConnectionMgr --------------------------------------------------------------

ConnectionMgr::ConnectionMgr(std::shared_ptr<LinkTurn> turn) : turn_(std::move(turn)) {}

ConnectionMgr::~ConnectionMgr() = default;

std::shared_ptr<Connections> ConnectionMgr::AddConnection(const std::string& serverId,
                                                          const TcpConnectionPtr& link,
                                                          LinkLostHook alsoOnLoss, bool* alone) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The entry is made even if the link is then refused, and it stays when its links are gone; the
  // picking methods pass over such empty lists.
  auto& list = servers_[serverId];
  if (!list) list = std::make_shared<Connections>(serverId, turn_);
  const bool first = list->AddConnection(link, std::move(alsoOnLoss));
  if (alone) *alone = first;
  return list;
}

std::string ConnectionMgr::NextServerId() {
  std::lock_guard<std::mutex> lock(mutex_);
  TcpConnectionPtr unused;
  return turnLocked(false, unused);
}

TcpConnectionPtr ConnectionMgr::GetConnection() {
  std::lock_guard<std::mutex> lock(mutex_);
  TcpConnectionPtr link;
  turnLocked(true, link);
  return link;
}

// Advances the round robin over servers; the caller holds mutex_. With pick set, link receives the
// connection found, otherwise servers are just checked for one. Both kinds of call move the same
// position_.
std::string ConnectionMgr::turnLocked(bool pick, TcpConnectionPtr& link) {
  if (servers_.empty()) return std::string();
  // The position is kept as an id, not an iterator or index, so it stays meaningful when servers
  // are added. With servers A, B and C and position_ at B, the search starts at C; after C it
  // wraps to A.
  auto start = positionSet_ ? servers_.upper_bound(position_) : servers_.begin();
  if (start == servers_.end()) start = servers_.begin();
  // A server without a link is passed over for one that has: stopping at
  // it would drop the frame although another server could take it.
  auto chosen = start;
  auto it = start;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    const bool found = pick ? static_cast<bool>(link = it->second->GetConnection())
                            : it->second->HasConnection();
    if (found) {
      chosen = it;
      break;
    }
    if (++it == servers_.end()) it = servers_.begin();
  }
  // If no server has a link, chosen is still start: the position moves on and an id is returned,
  // while link stays null.
  position_ = chosen->first;
  positionSet_ = true;
  return chosen->first;
}

TcpConnectionPtr ConnectionMgr::GetConnection(const std::string& serverId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = servers_.find(serverId);
  return it == servers_.end() ? nullptr : it->second->GetConnection();
}

// Maps a key to a fixed server and link while the live set is unchanged; a server or link coming
// or going can move keys elsewhere. The result may be null even with live servers found, because a
// link can close after the lock is released.
TcpConnectionPtr ConnectionMgr::GetConnectionFor(const std::string& key) {
  std::vector<std::shared_ptr<Connections>> live;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& server : servers_)
      if (server.second->HasConnection()) live.push_back(server.second);
  }
  if (live.empty()) return nullptr;
  const std::size_t hash = std::hash<std::string>{}(key);
  // The remainder picks the server and the quotient the link: hash 17 with 3 servers gives server
  // 2, then 5, which is link 1 of 2. Using the whole hash twice would tie the choices together:
  // with 2 servers of 2 links each, server 0 would always use its link 0.
  return live[hash % live.size()]->GetConnectionAt(hash / live.size());
}

// Appends one link per server that has any, not every link, and leaves what out already holds.
void ConnectionMgr::GetAllConnections(std::vector<TcpConnectionPtr>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& server : servers_)
    if (TcpConnectionPtr link = server.second->GetConnection()) out.push_back(std::move(link));
}

std::shared_ptr<Connections> ConnectionMgr::GetConnections(const std::string& serverId) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = servers_.find(serverId);
  return it == servers_.end() ? nullptr : it->second;
}

std::vector<std::string> ConnectionMgr::ServerIds() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(servers_.size());
  for (const auto& server : servers_) ids.push_back(server.first);
  return ids;
}

// Takes the link out of the lists other than keep, which is the one its hook now reports to.
void ConnectionMgr::RemoveConnection(const TcpConnection* link, const Connections* keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& server : servers_)
    if (server.second.get() != keep) server.second->OnConnectionException(link);
}

// ---- SessionMgr -----------------------------------------------------------------

struct SessionMgr::Listeners {
  std::mutex mutex;
  std::vector<LinkLostListener> list;

  void tell(const std::string& linkId) {
    std::vector<LinkLostListener> copy;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Listeners are called on a copy, outside the lock, so one may register another without
      // deadlock. The newcomer hears of later losses.
      copy = list;
    }
    for (const auto& listener : copy) listener(linkId);
  }
};

SessionMgr& SessionMgr::instance() {
  static const std::shared_ptr<SessionMgr> registry = std::make_shared<SessionMgr>();
  return *registry;
}

SessionMgr::SessionMgr()
    : turn_(std::make_shared<LinkTurn>(0)), listeners_(std::make_shared<Listeners>()) {}

SessionMgr::~SessionMgr() = default;

bool SessionMgr::AddSession(const std::string& serverType, const std::string& serverId,
                            const TcpConnectionPtr& link) {
  if (!link) return false;
  // Held until the link has left its earlier lists. Otherwise two threads adding the same link
  // under different ids could each remove the other's entry and leave it in none.
  std::lock_guard<std::mutex> lock(mutex_);
  auto& servers = types_[serverType];
  if (!servers) servers = std::make_shared<ConnectionMgr>(turn_);
  bool alone = false;
  // The hook holds the listeners weakly, like the list: the link owns it.
  std::weak_ptr<Listeners> listeners = listeners_;
  const std::shared_ptr<Connections> list = servers->AddConnection(
      serverId, link,
      [listeners](const TcpConnection& lost) {
        if (auto l = listeners.lock()) l->tell(lost.id());
      },
      &alone);
  // A link has one failure hook, which now points at this list: left in an
  // earlier one it would stay there after it closed.
  for (const auto& type : types_) type.second->RemoveConnection(link.get(), list.get());
  return alone;
}

// The shared_ptr lets callers use the manager after mutex_ is released, so choosing a link doesn't
// hold up the registry.
std::shared_ptr<ConnectionMgr> SessionMgr::GetConnectionMgr(const std::string& serverType) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = types_.find(serverType);
  return it == types_.end() ? nullptr : it->second;
}

TcpConnectionPtr SessionMgr::GetConnection(const std::string& serverType) {
  const auto servers = GetConnectionMgr(serverType);
  return servers ? servers->GetConnection() : nullptr;
}

TcpConnectionPtr SessionMgr::GetConnection(const std::string& serverType,
                                           const std::string& serverId) {
  const auto servers = GetConnectionMgr(serverType);
  return servers ? servers->GetConnection(serverId) : nullptr;
}

TcpConnectionPtr SessionMgr::GetConnectionFor(const std::string& serverType, const std::string& key) {
  const auto servers = GetConnectionMgr(serverType);
  return servers ? servers->GetConnectionFor(key) : nullptr;
}

void SessionMgr::GetAllConnections(const std::string& serverType,
                                   std::vector<TcpConnectionPtr>& out) {
  // Cleared first, so an unknown type gives an empty result.
  out.clear();
  if (const auto servers = GetConnectionMgr(serverType)) servers->GetAllConnections(out);
}

// True the first time an id is seen. Case is ignored here: "ab1" after "AB1" returns false.
bool SessionMgr::AddKnownServer(const std::string& serverId) {
  std::string key = WexUtils::Utils::instance().toUpper(serverId);
  std::lock_guard<std::mutex> lock(mutex_);
  return knownServers_.insert(std::move(key)).second;
}

void SessionMgr::AddLinkLostListener(LinkLostListener listener) {
  // An empty function would throw when called on a link's loss.
  if (!listener) return;
  std::lock_guard<std::mutex> lock(listeners_->mutex);
  listeners_->list.push_back(std::move(listener));
}

void SessionMgr::setLinkTurnForTest(int32_t value) { turn_->store(value); }

}  // namespace WexCommon
}  // namespace TorvikServer
