// A tenant container built by hand, without a database, registered with
// the directory manager and known to a system data cache of the test's own
// with the server_config flags given.
#pragma once

#include <initializer_list>
#include <string>

#include "UserListItem.h"
#include "UserMgr.h"
#include "common/SysDataMgr.h"
#include "common/SysSaasItem.h"

namespace directorytest {

using namespace TorvikServer::VOOrgServer;
using TorvikServer::WexCommon::SysDataMgr;
using TorvikServer::WexCommon::SysSaasConfigItem;
using TorvikServer::WexCommon::SysSaasItem;

// Build in this order: departments with org(), then user() for the people in them, then finish().
// The roles given to org() and user() are ids only; role() adds the role item itself.
class HandBuiltTenant {
 public:
  explicit HandBuiltTenant(const std::string& ssid, int64_t serverConfig = 0) : ssid_(ssid) {
    UserMgr::InitUserInfoNameData();
    // The tenant keeps a plain pointer to sys, so it must not be used after this object is gone.
    tenant = std::make_shared<UserListItem>(nullptr, &sys);
    tenant->SetSSID(ssid);
    setServerConfig(serverConfig);
    UserMgr::instance().SetUserListItem(ssid, tenant);
  }
  // UserMgr is a singleton that outlives the test; without this it would go on listing a tenant
  // whose sys has been destroyed.
  ~HandBuiltTenant() { UserMgr::instance().RemoveUserListItem(ssid_); }

  void setServerConfig(int64_t flags) {
    // Each call builds a new item holding this one setting, with the flags as decimal text: 5
    // becomes "5".
    auto saas = std::make_shared<SysSaasItem>();
    saas->SetSaasID(ssid_);
    SysSaasConfigItem config;
    config.SetConfigValue("server_config", std::to_string(flags), "system");
    saas->SetSaasConfig(config);
    sys.AddCacheSaasItem(saas);
  }

  void org(const std::string& id, const std::string& parent, int32_t order = 10000,
           std::initializer_list<const char*> roles = {}, const std::string& root = "") {
    auto o = std::make_shared<OrgItem>();
    o->SetSSID(ssid_);
    o->SetOrgID(id);
    o->SetParentID(parent);
    o->SetOrgName("Dept " + id);
    o->SetOrderID(order);
    o->SetRootID(root);
    for (const char* r : roles) o->AddRoleId(r);
    tenant->AddOrgItem(o);
  }

  // The user, and a member record in each department given.
  void user(const std::string& id, int32_t status, std::initializer_list<const char*> orgs,
            std::initializer_list<const char*> roles = {}, int64_t modified = 0) {
    auto u = std::make_shared<UserItem>();
    u->SetUserID(id);
    u->SetLogin("login-" + id);
    u->SetUserName("User " + id);
    u->SetStatus(status);
    u->SetModifyDate(modified);
    for (const char* r : roles) u->AddRoleId(r);
    for (const char* o : orgs) u->AddOrgId(o);
    // Must follow the setters and come before the loop below, which copies the cached XML into
    // each member record.
    u->GenUserXmlData();
    tenant->AddUserItem(u);
    for (const char* o : orgs) {
      const auto copy = tenant->GetOrgItem(o, true);
      // A department not added yet gets no member record, though the user keeps its id from
      // AddOrgId above.
      if (!copy) continue;
      auto m = std::make_shared<OrgMemberItem>();
      m->SetMemberID(id);
      m->SetMemberName(u->GetUserName());
      m->SetUserStatus(status);
      m->SetModifyDate(modified);
      m->SetUserXml(u->GetCachedUserXml());
      copy->AddOrgMemberItem(m);
      // The changed department is stored back, since the member was added to the item fetched for
      // editing.
      tenant->AddOrgItem(copy);
    }
  }

  void role(const std::string& id, const std::string& name, int64_t status,
            std::initializer_list<const char*> visible) {
    auto r = std::make_shared<RoleItem>();
    r->SetRoleID(id);
    r->SetRoleName(name);
    r->SetRoleStatus(status);
    for (const char* v : visible) r->AddVisibleOrgId(v);
    tenant->AddRoleItem(r);
    // The match is exact and case-sensitive: a role named "Everyone" is added but not set as the
    // everyone role.
    if (name == "everyone") tenant->SetEveryoneRoleId(id);
  }

  // The tree and the departments' cached XML, as the end of a load does.
  void finish() {
    // Run after the last org() and user(), so that the tree and the XML cover them all.
    tenant->BuildOrgTree();
    tenant->GenOrgItemXmlData();
  }

  // Declared before tenant so that it is destroyed after it.
  SysDataMgr sys;
  UserListItemPtr tenant;

 private:
  std::string ssid_;
};

}  // namespace directorytest
