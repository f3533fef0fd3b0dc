#include "OrgHandlerManager.h"

#include <set>
#include <string>

#include "AddinHandlers.h"
#include "ConfigHandlers.h"
#include "ContactHandlers.h"
#include "DirectoryHandlers.h"
#include "LoginHandler.h"
#include "OrgUpdateCacheHandler.h"
#include "SessionHandlers.h"
#include "SmsHandlers.h"
#include "TokenHandlers.h"
#include "UserChangeHandlers.h"
#include "common/HandlerRegistration.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {
const std::set<std::string> kFromLoginServers = {"2"};
const std::set<std::string> kFromApiServer = {"10"};
const std::set<std::string> kFromLoginOrApiServers = {"2", "10"};
const std::set<std::string> kFromMessageServers = {"5"};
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
  r.from<OrgGetAllOrgHandler>(200, kFromLoginServers);
  r.from<OrgGetOrgMemberHandler>(201, kFromLoginServers);
  r.from<OrgGetOrgItemHandler>(202, kFromLoginServers);
  r.from<OrgGetOrgUserInfoHandler>(203, kFromLoginServers);
  r.from<OrgGetMulUserInfoHandler>(204, kFromLoginServers);
  r.from<OrgGetUserInfoHandler>(205, kFromLoginServers);
  r.from<OrgSetUserInfoHandler>(206, kFromLoginServers);
  r.from<OrgChangePwdHandler>(209, kFromLoginOrApiServers);
  r.from<OrgSearchEmployeeHandler>(256, kFromLoginServers);
  r.from<OrgGetMassReceiverHandler>(257, kFromMessageServers);
  r.from<OrgGetAddinListHandler>(258, kFromLoginServers);
  r.from<OrgGetUserAddinHandler>(259, kFromLoginServers);
  r.from<OrgGetAllBrandHandler>(260, kFromLoginServers);
  r.from<OrgGetAllCusFaceHandler>(261, kFromLoginServers);
  r.from<OrgCreateFaceHandler>(262, kFromLoginServers);
  r.from<OrgDeleteFaceHandler>(263, kFromLoginServers);
  r.from<OrgGetAppListHandler>(264, kFromLoginServers);
  r.from<CusGetUserListHandler>(500, kFromLoginServers);
  r.from<CusAddUserHandler>(501, kFromLoginServers);
  r.from<CusRemoveUserHandler>(502, kFromLoginServers);
  r.from<CusCreateGroupHandler>(503, kFromLoginServers);
  r.from<CusRenameGroupHandler>(504, kFromLoginServers);
  r.from<CusDeleteGroupHandler>(505, kFromLoginServers);
  r.from<CusMoveUserHandler>(506, kFromLoginServers);
  r.from<CusInviteUserHandler>(507, kFromLoginOrApiServers);
  r.from<CusInviteReplyHandler>(508, kFromLoginServers);
  r.from<CusPullBackUserHandler>(509, kFromLoginServers);
  r.from<CusRemoveUserBothHandler>(510, kFromLoginServers);
  r.from<SubscribUserStatusHandler>(768, kFromLoginServers);
  for (const uint16_t code : OrgUpdateCacheHandler::Codes()) r.from<OrgUpdateCacheHandler>(code, kFromApiServer);
  return r.ok();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
