/*
 * Fills the network layer's command table at start-up. RegisterHandlers adds the group commands
 * first, then the edge login and the API server's commands, and each one passes through add, which
 * hands it to NetIO and folds the outcome into the shared result_. That flag starts true and is
 * never set back once false, so a single refused code decides the final answer. Commands limited
 * to certain senders are wrapped in a peer check before they are added.
 */
#include "HandlerManager.h"

#include <set>
#include <string>

#include "ApiOperNtyHandler.h"
#include "GroupHandlers.h"
#include "common/HandlerCommon.h"
#include "common/TenantCacheHandler.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace VOGroupServer {

using WexCommon::behindPeerOfType;
using WexNetIO::kHandlerTypeActive;
using WexNetIO::kHandlerTypePassive;

namespace {

using WexCommon::kFromApiServer;
using WexCommon::kFromLoginOrApiServers;
using WexCommon::kFromLoginServers;

// Each T yields its own Handle<T>, so the handler class is fixed at compile time; the peer check
// is wrapped around it and the result is what add registers.
template <typename T>
WexNetIO::RequestHandler fromLoginServers() {
  return behindPeerOfType(HandlerManager::Handle<T>, kFromLoginServers);
}

}  // namespace

// The local static is built on the first call, and C++ makes that safe when several threads call
// at once. The private constructor keeps others from making a second table.
HandlerManager& HandlerManager::instance() {
  static HandlerManager manager;
  return manager;
}

// Registers first and looks at result_ afterwards, so a failure does not stop the entries that
// follow. If 403 is refused, 404 is still registered, but the final result stays false. The return
// value speaks for this one command only.
bool HandlerManager::add(uint16_t command, const WexNetIO::RequestHandler& entry,
                         WexNetIO::HandlerType type) {
  const bool ok = WexNetIO::NetIO::instance().InitHandler(command, entry, type);
  result_ = ok && result_;
  return ok;
}

bool HandlerManager::InitGroupHandlers() {
  // A group send takes its sender's place as it arrives: the replies leave
  // in that order, whichever handler thread finishes first.
  WexCommon::StoreOrder::TakeAtArrival({419}, WexCommon::StoreStage::SenderOrderOf);
  add(113, Handle<CCLHandler>, kHandlerTypePassive);
  add(400, fromLoginServers<GetGroupListHandler>(), kHandlerTypePassive);
  add(401, fromLoginServers<AddGroupHandler>(), kHandlerTypePassive);
  add(402, fromLoginServers<QuitGroupHandler>(), kHandlerTypePassive);
  add(403, fromLoginServers<RenameGroupHandler>(), kHandlerTypePassive);
  add(404, fromLoginServers<DisbandGroupHandler>(), kHandlerTypePassive);
  add(405, fromLoginServers<GetGroupInfoHandler>(), kHandlerTypePassive);
  add(406, fromLoginServers<UpdateGroupInfoHandler>(), kHandlerTypePassive);
  add(407, fromLoginServers<ChangeGroupOwnerHandler>(), kHandlerTypePassive);
  add(408, fromLoginServers<GetGroupAdminHandler>(), kHandlerTypePassive);
  add(409, fromLoginServers<SetGroupAdminHandler>(), kHandlerTypePassive);
  add(410, fromLoginServers<UpdateGroupPicHandler>(), kHandlerTypePassive);
  add(411, fromLoginServers<SetGroupShieldingMsgandler>(), kHandlerTypePassive);
  add(412, fromLoginServers<GetGroupShieldingMsgHandler>(), kHandlerTypePassive);
  add(413, fromLoginServers<SetGroupNoticeHandler>(), kHandlerTypePassive);
  add(414, fromLoginServers<GetGroupNoticeHandler>(), kHandlerTypePassive);
  add(415, fromLoginServers<GetGroupNoticeListHandler>(), kHandlerTypePassive);
  add(416, fromLoginServers<GetGroupMemberHandler>(), kHandlerTypePassive);
  add(417, fromLoginServers<InviteGroupMemberHandler>(), kHandlerTypePassive);
  add(418, fromLoginServers<RemoveGroupMemberHandler>(), kHandlerTypePassive);
  add(419, behindPeerOfType(Handle<SendMsgHandler>, kFromLoginOrApiServers), kHandlerTypePassive);
  add(420, fromLoginServers<ReadMsgHandler>(), kHandlerTypePassive);
  add(449, fromLoginServers<ACKHandler>(), kHandlerTypePassive);
  add(448, fromLoginServers<MsgSetReadedHandler>(), kHandlerTypePassive);
  add(640, fromLoginServers<MsgRevokeHandler>(), kHandlerTypePassive);
  add(456, fromLoginServers<SetGroupMemberNickHandler>(), kHandlerTypePassive);
  // 419 is added twice, told apart by type: the passive entry above serves sends on accepted
  // connections, this one what arrives on links the server opened itself.
  add(419, Handle<SendMsgReplyHandler>, kHandlerTypeActive);
  return result_;
}

bool HandlerManager::RegisterHandler(uint16_t command, WexNetIO::HandlerType type) {
  return add(command, behindPeerOfType(Handle<WexCommon::ApiUpdateSassCacheHandler>, kFromApiServer), type);
}

// The single return values can be ignored here, since result_ has gathered them all, those of
// InitGroupHandlers included.
bool HandlerManager::RegisterHandlers() {
  InitGroupHandlers();
  add(16, Handle<EdgeConnectLoginHandler>, kHandlerTypePassive);
  add(1040, behindPeerOfType(Handle<ApiOperNtyHandler>, kFromApiServer), kHandlerTypePassive);
  RegisterHandler(1004, kHandlerTypePassive);
  RegisterHandler(1005, kHandlerTypePassive);
  return result_;
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
