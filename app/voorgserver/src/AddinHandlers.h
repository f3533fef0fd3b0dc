// The tenant's side lists for logged-in clients: the add-ins of the
// requester's roles (258) and those he may use on his platform (259), the
// brands (260), his custom faces (261), creating and deleting one (262,
// 263), and the applications (264).
#pragma once

#include <string>

#include "OrgHandler.h"

namespace TorvikServer {
namespace VOOrgServer {

class UserListItem;

// The list commands answer errors with the request's identity.
class OrgListHandler : public OrgHandler {
 protected:
  OrgListHandler() : OrgHandler(WexCommon::ErrorReplyForm::IdentityEcho) {}
  void Work() override;
  // The list the command gives, from the tenant's container.
  virtual void BuildList(const UserListItem& tenant, std::string& xml) = 0;
};

#define WEX_ORG_LIST_HANDLER(Name)                                             \
  class Name : public OrgListHandler {                                         \
   protected:                                                                  \
    void BuildList(const UserListItem& tenant, std::string& xml) override;     \
  };

WEX_ORG_LIST_HANDLER(OrgGetAddinListHandler)
WEX_ORG_LIST_HANDLER(OrgGetUserAddinHandler)
WEX_ORG_LIST_HANDLER(OrgGetAllBrandHandler)
WEX_ORG_LIST_HANDLER(OrgGetAllCusFaceHandler)
WEX_ORG_LIST_HANDLER(OrgGetAppListHandler)

#undef WEX_ORG_LIST_HANDLER

class OrgCreateFaceHandler : public OrgHandler {
 public:
  OrgCreateFaceHandler() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}

 protected:
  void Work() override;
};

class OrgDeleteFaceHandler : public OrgHandler {
 public:
  OrgDeleteFaceHandler() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}

 protected:
  void Work() override;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
