// The configuration queries: registered servers (117) and system settings
// with the message key and the tenant flags (118) for the login servers;
// a tenant's description (119) and a user's own stored settings (225 read,
// 226 write, 227 delete) for clients.
#pragma once

#include "OrgHandler.h"

namespace TorvikServer {
namespace VOOrgServer {

#define WEX_ORG_PLAIN_HANDLER(Name)                                  \
  class Name : public OrgHandler {                                   \
   public:                                                           \
    Name() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}         \
                                                                     \
   protected:                                                        \
    void Work() override;                                            \
  };

WEX_ORG_PLAIN_HANDLER(SysGetServerConfigHandler)
WEX_ORG_PLAIN_HANDLER(SysGetSystemConfigHandler)
WEX_ORG_PLAIN_HANDLER(SysGetSSIDInfoHandler)
WEX_ORG_PLAIN_HANDLER(SysGetUserConfigHandler)
WEX_ORG_PLAIN_HANDLER(SysSetUserConfigHandler)
WEX_ORG_PLAIN_HANDLER(SysDeleteUserConfigHandler)

#undef WEX_ORG_PLAIN_HANDLER

// The longest value a user setting may hold, in bytes.
constexpr std::size_t kMaxUserConfigValue = 7999;

}  // namespace VOOrgServer
}  // namespace TorvikServer
