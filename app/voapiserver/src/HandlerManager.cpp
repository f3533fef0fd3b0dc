#include "HandlerManager.h"

#include "AVHandlers.h"
#include "EdgeReplyHandles.h"
#include "POSTHandler.h"
#include "common/HandlerCommon.h"
#include "wexnetio/NetIO.h"
#include "wexnetio4/CommandHandlers.h"

namespace TorvikServer {
namespace VoApiServer {

HandlerManager& HandlerManager::instance() {
  static HandlerManager manager;
  return manager;
}

template <typename T>
bool HandlerManager::registerEdgeHandler(std::initializer_list<uint16_t> codes) {
  bool ok = true;
  for (uint16_t code : codes)
    ok = WexNetIO::NetIO::instance().InitHandler(code, &HandlerManager::Handle<T>,
                                                 WexNetIO::kHandlerTypeActive) && ok;
  return ok;
}

bool HandlerManager::RegisterHandlers() {
  bool ok = RegisterEdgeHandlers();
  ok = RegisterTextHandlers() && ok;
  return ok;
}

bool HandlerManager::RegisterEdgeHandlers() {
  WexNetIO::NetIO& netio = WexNetIO::NetIO::instance();
  bool ok = netio.InitHandler(113, &Handle<CCLHandler>, WexNetIO::kHandlerTypePassive);
  // The opening side's handle of the answer to its edge login: only a plain
  // answer makes the link usable, 912 leaves it unverified.
  ok = netio.InitHandler(16, &Handle<WexCommon::EdgeConnectHandle>, WexNetIO::kHandlerTypeActive) && ok;
  // 601 is answered like the other sends: every forwarded method gets its answer.
  ok = registerEdgeHandler<EdgeSendMsgHandle>({605, 419, 601}) && ok;
  ok = netio.InitHandler(121, &Handle<EdgeGetOnlineUserInfoCountHandle>, WexNetIO::kHandlerTypeActive) && ok;
  ok = netio.InitHandler(122, &Handle<EdgeGetOnlineUserInfoNextHandle>, WexNetIO::kHandlerTypeActive) && ok;
  ok = netio.InitHandler(1221, &Handle<EdgeVerifyTokenHandle>, WexNetIO::kHandlerTypeActive) && ok;
  ok = registerEdgeHandler<EdgeUpdateOrgCacheHandle>(
           {1000, 1001, 1002, 1003, 1004, 1005, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031,
            1032, 1033, 1034, 1035, 1036, 1037, 1058, 1059, 209,  1062, 1064, 1065, 1066, 1067,
            1068, 507,  1069, 1070, 1060, 1061, 1063}) &&
       ok;
  ok = netio.InitHandler(1040, &Handle<EdgeUpdateGroupCacheHandle>, WexNetIO::kHandlerTypeActive) && ok;
  ok = registerEdgeHandler<EdgeWatchDogServiceHandle>({944, 945}) && ok;
  ok = registerEdgeHandler<EdgeAddUpdateDelAddinCacheHandle>({1056, 1057}) && ok;
  ok = netio.InitHandler(1222, &Handle<EdgePushDefaultHandle>, WexNetIO::kHandlerTypeActive) && ok;
  ok = registerEdgeHandler<EdgeStatusDefaultHandle>({774, 776, 772}) && ok;
  return ok;
}

bool HandlerManager::RegisterTextHandlers() {
  WexNetIO4::CommandHandlers& handlers = WexNetIO4::CommandHandlers::instance();
  bool ok = handlers.add("GET", &HandleText<POSTHandler>);
  ok = handlers.add("POST", &HandleText<POSTHandler>) && ok;
  ok = handlers.add("AVSNS", &HandleText<AVSNSHandler>) && ok;
  ok = handlers.add("AVACN", &HandleText<AVACNHandler>) && ok;
  ok = handlers.add("AVGOA", &HandleText<AVGOAHandler>) && ok;
  ok = handlers.add("AVICD", &HandleText<AVICDHandler>) && ok;
  ok = handlers.add("AVRCN", &HandleText<AVRCNHandler>) && ok;
  ok = handlers.add("UNKNOWN", &HandleText<UNKNOWHandler>) && ok;
  return ok;
}

}  // namespace VoApiServer
}  // namespace TorvikServer
