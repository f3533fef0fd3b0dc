/*
 * Fills the server's two dispatch tables: command codes to handler classes for frames on the
 * backend links, and request words to entry functions for the text protocol. The reply codes
 * opened here have to cover those POSTHandler forwards, because a backend's reply is dispatched by
 * its command code. Text requests reach their class through HandleText, which builds a new handler
 * for each call.
 */
#include "HandlerManager.h"

#include "AVHandlers.h"
#include "EdgeReplyHandles.h"
#include "POSTHandler.h"
#include "common/HandlerCommon.h"
#include "common/HandlerRegistration.h"
#include "wexnetio/NetIO.h"
#include "wexnetio4/CommandHandlers.h"

namespace TorvikServer {
namespace VoApiServer {

namespace {

// Carries a handler type as an ordinary argument, so the generic lambda below can be told the
// class without a handler object being built.
template <typename T>
struct Tag {
  using type = T;
};

}  // namespace

HandlerManager& HandlerManager::instance() {
  static HandlerManager manager;
  return manager;
}

bool HandlerManager::RegisterHandlers() {
  bool ok = RegisterEdgeHandlers();
  // The call stands left of the &&, so a failure of the first table cannot short-circuit it away.
  ok = RegisterTextHandlers() && ok;
  return ok;
}

bool HandlerManager::RegisterEdgeHandlers() {
  using WexNetIO::kHandlerTypeActive;
  WexCommon::HandlerRegistration reg;
  // One class for many codes, on the links this server opened.
  auto each = [&reg](auto handler, std::initializer_list<uint16_t> codes) {
    using Handler = typename decltype(handler)::type;
    for (uint16_t code : codes) reg.open<Handler>(code, kHandlerTypeActive);
  };
  reg.open<CCLHandler>(113);
  // The opening side's handle of the answer to its edge login: only a plain
  // answer makes the link usable, 912 leaves it unverified.
  reg.open<WexCommon::EdgeConnectHandle>(16, kHandlerTypeActive);
  // 601 is answered like the other sends: every forwarded method gets its answer.
  each(Tag<EdgeSendMsgHandle>(), {605, 419, 601});
  // This class and the next inherit the same document(), so both codes get the same form of reply.
  reg.open<EdgeGetOnlineUserInfoCountHandle>(121, kHandlerTypeActive);
  reg.open<EdgeGetOnlineUserInfoNextHandle>(122, kHandlerTypeActive);
  reg.open<EdgeVerifyTokenHandle>(1221, kHandlerTypeActive);
  // 209 and 507 are listed because POSTHandler sends them to the organisation server as well. For
  // 1004 and 1005 the group, message and file servers are asked under the same code, so their
  // replies come to this class too.
  each(Tag<EdgeUpdateOrgCacheHandle>(),
       {1000, 1001, 1002, 1003, 1004, 1005, 1024, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032,
        1033, 1034, 1035, 1036, 1037, 1058, 1059, 209,  1062, 1064, 1065, 1066, 1067, 1068, 507,
        1069, 1070, 1060, 1061, 1063});
  reg.open<EdgeUpdateGroupCacheHandle>(1040, kHandlerTypeActive);
  each(Tag<EdgeWatchDogServiceHandle>(), {944, 945});
  each(Tag<EdgeAddUpdateDelAddinCacheHandle>(), {1056, 1057});
  reg.open<EdgePushDefaultHandle>(1222, kHandlerTypeActive);
  each(Tag<EdgeStatusDefaultHandle>(), {774, 776, 772});
  // 1216 and 1217 have no entry above, since POSTHandler answers them itself without asking a
  // backend.
  return reg.ok();
}

bool HandlerManager::RegisterTextHandlers() {
  WexNetIO4::CommandHandlers& handlers = WexNetIO4::CommandHandlers::instance();
  // GET and POST lead to the same class, which reads the call from the body whichever word was
  // used.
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
