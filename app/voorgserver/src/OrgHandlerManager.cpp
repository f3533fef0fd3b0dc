/*
 * Binds command codes to handler classes and to the rule for who may send them, through one
 * registration object whose verdict is returned at the end. No step is checked on its own, so a
 * code that fails does not keep the later ones from being tried.
 */
#include "OrgHandlerManager.h"

#include <set>
#include <string>

#include "ConfigHandlers.h"
#include "LoginHandler.h"
#include "OrgUpdateCacheHandler.h"
#include "SessionHandlers.h"
#include "SmsHandlers.h"
#include "TokenHandlers.h"
#include "common/HandlerRegistration.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {
const std::set<std::string> kFromLoginServers = {"2"};
const std::set<std::string> kFromApiServer = {"10"};
}  // namespace

bool RegisterHandlers() {
  WexCommon::HandlerRegistration r;
  r.afterEdgeLogin<HelloHandler>(3);
  r.open<WexCommon::HACCheckClientLiveHandler>(113);
  r.from<SysGetServerConfigHandler>(117, kFromLoginServers);
  r.from<SysGetSystemConfigHandler>(118, kFromLoginServers);
  r.from<SysGetSSIDInfoHandler>(119, kFromLoginServers);
  r.from<GetSMSCodeHandler>(32, kFromLoginServers);
  r.from<GetLgTokenHandler>(33, kFromLoginServers);
  r.from<GetScanCodeHandler>(265, kFromLoginServers);
  r.from<ScanLoginHandler>(266, kFromLoginServers);
  r.from<GetSMSLoginCodeHandler>(35, kFromLoginServers);
  r.from<LoginHandler>(8, kFromLoginServers);
  r.from<LogoutHandler>(11, kFromLoginServers);
  r.from<SysSetUserConfigHandler>(226, kFromLoginServers);
  r.from<SysGetUserConfigHandler>(225, kFromLoginServers);
  r.from<SysDeleteUserConfigHandler>(227, kFromLoginServers);
  r.from<GetAccessToken>(34, kFromLoginServers);
  r.open<WexCommon::DecimalTypeEdgeLoginHandler>(16);
  // One class serves several codes and names them itself, so a code added to Codes() is registered
  // without a change here.
  for (const uint16_t code : OrgUpdateCacheHandler::Codes()) r.from<OrgUpdateCacheHandler>(code, kFromApiServer);
  return r.ok();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
