#include "MessageHandlerManager.h"

#include <set>
#include <string>

#include "MessageHandlers.h"
#include "SystemHandlers.h"
#include "common/HandlerCommon.h"
#include "common/HandlerRegistration.h"
#include "common/StoreStage.h"
#include "common/TenantCacheHandler.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexNetIO::kHandlerTypeActive;

namespace {

// Who may send what: the client commands from login servers; sends and
// mass sends from the API server too, which alone sends the tenant cache
// commands. Anyone else gets 912, a link without the edge login 302.
using WexCommon::kFromApiServer;
using WexCommon::kFromLoginOrApiServers;
using WexCommon::kFromLoginServers;

}  // namespace

bool registerHandlers() {
  // The sends take their sender's place as they arrive: their replies
  // leave in that order, whichever handler thread finishes first.
  WexCommon::StoreOrder::TakeAtArrival({601, 605}, WexCommon::StoreStage::SenderOrderOf);
  WexCommon::HandlerRegistration r;
  r.open<WexCommon::HACCheckClientLiveHandler>(113);
  r.from<MsgSendHandler>(601, kFromLoginOrApiServers);
  r.from<MsgReadHandler>(602, kFromLoginServers);
  r.from<MsgSetReadedHandler>(603, kFromLoginServers);
  r.from<ACKHandler>(604, kFromLoginServers);
  r.from<MsgSendMassHandler>(605, kFromLoginOrApiServers);
  r.from<MsgGOMHandler>(600, kFromLoginServers);
  r.from<WexCommon::ApiUpdateSassCacheHandler>(1004, kFromApiServer);
  r.from<WexCommon::ApiUpdateSassCacheHandler>(1005, kFromApiServer);
  r.from<MsgRevokeHandler>(640, kFromLoginServers);
  r.from<MsgCmdSendAVHandler>(607, kFromLoginServers);
  r.from<MsgCmdReturnAVHandler>(608, kFromLoginServers);
  r.from<MsgGetRecvUsersHandler>(606, kFromLoginServers);
  r.from<MsgSendCmdHandler>(609, kFromLoginServers);
  r.from<MsgCollectHandler>(610, kFromLoginServers);
  r.from<MsgGetCollectHandler>(611, kFromLoginServers);
  r.from<MsgDelCollectHandler>(612, kFromLoginServers);
  r.from<AudioSignalHandle>(129, kFromLoginServers);
  r.open<EdgeGetMassReceiverHandle>(257, kHandlerTypeActive);
  r.open<WexCommon::EdgeLoginHandle>(16);
  r.open<LoginHandler>(8);
  r.open<WexCommon::EdgeConnectHandle>(16, kHandlerTypeActive);
  return r.ok();
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
