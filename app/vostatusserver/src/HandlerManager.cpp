/*
 * Fills the network layer's command table for this server. Each row joins a command code and a
 * link type to a function that builds a handler for one request, and rows for accepted links are
 * first wrapped in the check of who may send them. RegisterHandlers runs the accepted-link rows,
 * then adds the edge login and the rows for links this server opened, and gathers all results into
 * one flag. The edge login also decides whether a login server is asked for its full list.
 */
#include "HandlerManager.h"

#include <cstdint>
#include <initializer_list>
#include <set>
#include <utility>

#include "BroadcastHandlers.h"
#include "NteMsgHandler.h"
#include "PresenceHandlers.h"
#include "QueryHandlers.h"
#include "StatusHandlerBase.h"
#include "SyncUserStatusHandler.h"
#include "common/SessionMgr.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace VOStatusServer {

using WexNetIO::HandlerType;
using WexNetIO::kHandlerTypeActive;
using WexNetIO::kHandlerTypePassive;
using WexNetIO::RequestBufferPtr;
using WexNetIO::RequestHandler;

namespace {

// The handler lives for one request only, so members such as a stored request or body are never
// shared between requests or threads.
template <typename Handler>
void handle(const RequestBufferPtr& request) {
  if (!request) return;
  Handler handler;
  handler.HandleMessage(request);
}

// Who may send a command on an accepted link.
enum class Senders {
  kNone,      // notices: checked by their handlers, which answer nothing
  kAnyPeer,   // any server that passed its edge login (302 before it)
  kLogin,     // login servers only (912 from another server)
  kMessage,   // message servers only
  kApi,       // the API server only
};

// The check is put around the handler once, at registration, and runs before the handler is built.
// A new Senders value needs its own case, because the handler is returned unwrapped after the
// switch.
RequestHandler entryFor(RequestHandler handler, Senders senders) {
  switch (senders) {
    case Senders::kNone:
      return handler;
    case Senders::kAnyPeer:
      return WexCommon::behindEdgeLogin(std::move(handler));
    case Senders::kLogin:
      return WexCommon::behindPeerOfType(std::move(handler), {kLoginServerType});
    case Senders::kMessage:
      return WexCommon::behindPeerOfType(std::move(handler), {kMessageServerType});
    case Senders::kApi:
      return WexCommon::behindPeerOfType(std::move(handler), {kApiServerType});
  }
  return handler;
}

}  // namespace

HandlerManager& HandlerManager::instance() {
  static HandlerManager manager;
  return manager;
}

bool HandlerManager::RegisterPassiveHandlers() {
  WexNetIO::NetIO& net = WexNetIO::NetIO::instance();
  bool ok = true;
  // One wrapped entry serves all codes of a row. InitHandler stands before "&& ok" so that it is
  // still called after an earlier failure; the other way round, the first failure would skip the
  // rest.
  auto add = [&](std::initializer_list<uint16_t> commands, RequestHandler handler, Senders senders) {
    const RequestHandler entry = entryFor(std::move(handler), senders);
    for (const uint16_t command : commands)
      ok = net.InitHandler(command, entry, kHandlerTypePassive) && ok;
  };
  add({11}, handle<LoginOutHandler>, Senders::kLogin);
  add({12}, handle<LayMobOutHandler>, Senders::kLogin);
  add({100}, handle<GetSSIDUserCount>, Senders::kAnyPeer);
  add({101}, handle<GetLoginServerUserCount>, Senders::kAnyPeer);
  add({102}, handle<GetAllUserCount>, Senders::kAnyPeer);
  add({113}, handle<CCLHandler>, Senders::kAnyPeer);
  add({121}, handle<GetSSIDUserInfoHandler>, Senders::kAnyPeer);
  add({122}, handle<GetSSIDUserInfoRangeHandler>, Senders::kAnyPeer);
  add({257}, handle<GetMassReceiverHandler>, Senders::kMessage);
  add({768}, handle<SubscribUserHandler>, Senders::kLogin);
  add({769}, handle<CHGHandler>, Senders::kLogin);
  add({771}, handle<CHGLoginHandler>, Senders::kLogin);
  add({772}, handle<GetUsersStatusHandler>, Senders::kAnyPeer);
  add({773}, handle<SyncUserStatusHandler>, Senders::kLogin);
  add({774}, handle<NteExtntyHandler>, Senders::kApi);
  add({775}, handle<GetUserLoginInfoHandler>, Senders::kAnyPeer);
  add({776}, handle<NteComntyHandler>, Senders::kApi);
  // 806 is left out of this run because it has its own handler in the next row; listing it here
  // too would claim its code twice.
  add({800, 801, 802, 803, 804, 805, 807, 808, 819, 820, 821, 822, 823, 824, 825, 826},
      handle<NteMsgHandler>, Senders::kNone);
  add({806}, handle<NteUserInfoHandler>, Senders::kNone);
  add({1221}, handle<VerifyTokenHandler>, Senders::kAnyPeer);
  return ok;
}

bool HandlerManager::RegisterHandlers() {
  WexNetIO::NetIO& net = WexNetIO::NetIO::instance();
  bool ok = RegisterPassiveHandlers();
  // 16 is registered once per link type: here for servers that log in to this one, below for the
  // links this server opened. It has no sender check, since it is the login that those checks wait
  // for.
  ok = net.InitHandler(16, handle<EdgeConnectLoginHandler>, kHandlerTypePassive) && ok;
  ok = net.InitHandler(16, handle<WexCommon::EdgeConnectHandle>, kHandlerTypeActive) && ok;
  ok = net.InitHandler(772, handle<GetUsersStatusHandler>, kHandlerTypeActive) && ok;
  ok = net.InitHandler(831, handle<NteOrgChangedHandler>, kHandlerTypeActive) && ok;
  // Starts true and is never set back, so one failed run makes every later call return false as
  // well.
  registered_ = registered_ && ok;
  return registered_;
}

void EdgeConnectLoginHandler::addToAnswer(const std::string& serverName,
                                          const std::string& serverType) {
  if (serverType != kLoginServerType) return;
  // Called before the condition so that the name is recorded in any case. A name met for the first
  // time asks for the list; a known server asks again only if this is its first live link, so a
  // second parallel link does not.
  const bool unknown = WexCommon::SessionMgr::instance().AddKnownServer(serverName);
  if (unknown || firstLiveLink()) setProperty("syncstatus", "1");
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
