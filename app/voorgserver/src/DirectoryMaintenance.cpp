// The administration changed a department, a user or a role in the tenant
// database: the live container is brought up to that one change without a
// rebuild. The changed row is re-read and the records linked to it are
// copied, changed and stored back whole, on both sides of every link.
// Each operation holds the tenant's maintenance lock for its whole run and
// its change lock only for its cache edits, after the row is read; the
// changes of requests go through ChangeTenant.
#include "AdministrationGate.h"
#include "DirectoryRows.h"
#include "UserMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using namespace DirectoryRows;
using WexUtils::ERROR;

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

}  // namespace

// ---- departments -------------------------------------------------------------------------------

bool UserMgr::AddCacheOrg(const std::string& ssid, const std::string& orgId) {
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) {
    utils().writeLog(ERROR, "AddCacheOrg: userListItemPtr is NULL, strSSID=%1%", ssid);
    return false;
  }
  DBIO::Row row;
  if (!readOrgRow(ssid, orgId, row)) return false;
  held.changes.lock();
  // An existing department keeps its members, sub-departments and roles.
  OrgItemPtr org = tenant->GetOrgItem(orgId, true);
  if (!org) org = std::make_shared<OrgItem>();
  fillOrg(*org, ssid, row);
  org->GenOrgXmlData();
  tenant->AddOrgItem(org);
  return true;
}

bool UserMgr::UpdateCacheOrg(const std::string& ssid, const std::string& orgId) {
  if (ssid.empty() || orgId.empty()) {
    utils().writeLog(ERROR, "UpdateCacheOrg: SSID or OrgID empty, SSID=%1%, OrgID=%2%", ssid, orgId);
    return false;
  }
  return AddCacheOrg(ssid, orgId);
}

bool UserMgr::RemoveCacheOrgInfo(const std::string& ssid, const std::string& orgId) {
  if (ssid.empty() || orgId.empty()) {
    utils().writeLog(ERROR, "RemoveCacheOrgInfo: SSID or OrgID empty, SSID=%1%, OrgID=%2%", ssid, orgId);
    return false;
  }
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  IdSet removing;
  return removeOrg(tenant, orgId, removing);
}

// removing: the departments whose removal is under way. Child sets that a
// relation change left stale can hold a cycle; a department met again on
// the way down is already being removed.
bool UserMgr::removeOrg(const UserListItemPtr& tenant, const std::string& orgId, IdSet& removing) {
  const OrgItemPtr org = tenant->GetOrgItem(orgId, true);
  if (!org) return true;
  if (!removing.insert(WexCommon::ToUpperCopy(orgId)).second) return true;
  for (const auto& roleId : org->RoleIds()) {
    if (const RoleItemPtr role = tenant->GetRoleItem(roleId, true)) {
      role->RemoveMemberOrgId(orgId);
      tenant->AddRoleItem(role);
    }
  }
  if (const OrgItemPtr parent = tenant->GetOrgItem(org->ParentID(), true)) {
    parent->RemoveSubOrgId(orgId);
    tenant->AddOrgItem(parent);
  }
  // Deepest first within each branch.
  for (const auto& childId : org->SubOrgIds()) removeOrg(tenant, childId, removing);
  IdSet memberIds;
  org->GetAllMemberIds(memberIds);
  for (const auto& memberId : memberIds) {
    if (const UserItemPtr user = tenant->GetUserItem(memberId, true)) {
      user->RemoveOrgId(orgId);
      tenant->AddUserItem(user);
    }
  }
  tenant->RemoveOrgItem(orgId);
  return true;
}

// ---- users ----------------------------------------------------------------------------------------

bool UserMgr::AddCacheUser(const std::string& ssid, const std::string& userId) {
  if (ssid.empty() || userId.empty()) {
    utils().writeLog(ERROR, "AddCacheUser: strSSID or strUserID empty,strSSID=%1%,strUserID=%2%", ssid, userId);
    return false;
  }
  return reReadUser(ssid, userId, false);
}

bool UserMgr::UpdateCacheUserInfo(const std::string& ssid, const std::string& userId) {
  if (ssid.empty() || userId.empty()) {
    utils().writeLog(ERROR, "UpdateCacheUserInfo: strSSID or strUserID empty,strSSID=%1%,strUserID=%2%", ssid,
                     userId);
    return false;
  }
  return reReadUser(ssid, userId, true);
}

// The user's hs_user row into the cache. A re-read user keeps his
// departments, roles and brands; the read itself builds his element, which
// his department members then share.
bool UserMgr::reReadUser(const std::string& ssid, const std::string& userId, bool update) {
  auto held = LockRefresh(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  DBIO::Row row;
  const bool read = readUserRow(ssid, userId, row);
  waitAtAdministrationGate();
  held.changes.lock();
  UserItemPtr user = tenant->GetUserItem(userId, true);
  if (user) {
    // The login may have changed: the store enters the one read. When the
    // read fails the old login stays out of the index.
    tenant->RemoveUserLogin(user->GetLogin());
    if (!read) {
      UpdateOrgMemberUser(tenant, user);
      return false;
    }
  } else {
    if (!read) return false;
    user = std::make_shared<UserItem>();
  }
  fillUser(*user, row);
  user->GenUserXmlData();
  if (update) {
    tenant->RemoveUserBaseInfo(userId);
    tenant->AddUserItem(user);
    UpdateOrgMemberUser(tenant, user);
  } else {
    UpdateOrgMemberUser(tenant, user);
    tenant->AddUserItem(user);
  }
  return true;
}

bool UserMgr::RemoveCacheUserInfo(const std::string& ssid, const std::string& userId) {
  if (ssid.empty() || userId.empty()) {
    utils().writeLog(ERROR, "RemoveCacheUserInfo: strSSID or strUserID empty,strSSID=%1%,strUserID=%2%", ssid,
                     userId);
    return false;
  }
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  const UserItemPtr user = tenant->GetUserItem(userId, true);
  if (!user) return true;
  IdSet brands;
  user->GetBrandIds(brands);
  RemoveUserFromBrands(tenant, userId, brands);
  for (const auto& orgId : user->OrgIds()) {
    const OrgItemPtr org = tenant->GetOrgItem(orgId, true);
    if (org && org->RemoveOrgMemberItem(userId)) {
      org->GenUserMemberXml();
      tenant->AddOrgItem(org);
    }
  }
  for (const auto& roleId : user->RoleIds()) {
    if (const RoleItemPtr role = tenant->GetRoleItem(roleId, true)) {
      role->RemoveMemberUserId(userId);
      tenant->AddRoleItem(role);
    }
  }
  // The security levels that list the user keep him.
  tenant->RemoveCusViewItem(userId);
  tenant->RemoveUserItem(userId);
  return true;
}

bool UserMgr::RemoveUserFromBrands(const UserListItemPtr& tenant, const std::string& userId,
                                   const IdSet& brandIds) {
  if (!tenant || userId.empty()) return false;
  const auto maintenance = LockMaintenance(tenant->GetSSID());
  for (const auto& brandId : brandIds) {
    if (const BrandItemPtr brand = tenant->GetBrandItem(brandId, true)) {
      brand->RemoveUser(userId);
      tenant->AddBrandItem(brand);
    }
  }
  return true;
}

bool UserMgr::ChangeCacheUser(const std::string& ssid, const std::string& userId,
                              std::function<void(UserItem&)> edit) {
  if (userId.empty() || !edit) return false;
  return ChangeTenant(ssid, [this, userId, edit](const UserListItemPtr& tenant) {
    const UserItemPtr user = tenant->GetUserItem(userId, true);
    if (!user) return false;
    edit(*user);
    tenant->AddUserItem(user);
    UpdateOrgMemberUser(tenant, user);
    return true;
  });
}

bool UserMgr::AddMissingUserItem(const std::string& ssid, const UserItemPtr& user) {
  if (!user) return false;
  return ChangeTenant(ssid, [this, user](const UserListItemPtr& tenant) {
    if (tenant->HasUserItem(user->UserID())) return false;
    tenant->AddUserItem(user);
    UpdateOrgMemberUser(tenant, user);
    return true;
  });
}

// ---- roles ----------------------------------------------------------------------------------------

bool UserMgr::AddCacheRole(const std::string& ssid, const std::string& roleId) {
  if (ssid.empty() || roleId.empty()) {
    utils().writeLog(ERROR, "AddCacheRole: SSID or RoleID empty, SSID=%1%, RoleID=%2%", ssid, roleId);
    return false;
  }
  return addRole(ssid, roleId);
}

bool UserMgr::UpdateCacheRoleInfo(const std::string& ssid, const std::string& roleId) {
  if (ssid.empty() || roleId.empty()) {
    utils().writeLog(ERROR, "UpdateCacheRoleInfo: SSID or RoleID empty, SSID=%1%, RoleID=%2%", ssid, roleId);
    return false;
  }
  return addRole(ssid, roleId);
}

// An existing role keeps its members and the departments it may see.
bool UserMgr::addRole(const std::string& ssid, const std::string& roleId) {
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  DBIO::Row row;
  if (!tenant || !readRoleRow(ssid, roleId, row)) return false;
  held.changes.lock();
  RoleItemPtr role = tenant->GetRoleItem(roleId, true);
  if (!role) role = std::make_shared<RoleItem>();
  fillRole(*role, row);
  tenant->AddRoleItem(role);
  return true;
}

bool UserMgr::RemoveCacheRoleInfo(const std::string& ssid, const std::string& roleId) {
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  const RoleItemPtr role = tenant ? tenant->GetRoleItem(roleId, true) : RoleItemPtr();
  if (!role) return false;
  IdSet ids;
  role->GetMemberOrgIds(ids);
  for (const auto& orgId : ids) {
    if (const OrgItemPtr org = tenant->GetOrgItem(orgId, true)) {
      org->RemoveRoleId(roleId);
      tenant->AddOrgItem(org);
    }
  }
  role->GetMemberUserIds(ids);
  for (const auto& userId : ids) {
    if (const UserItemPtr user = tenant->GetUserItem(userId, true)) {
      user->RemoveRoleId(roleId);
      tenant->AddUserItem(user);
    }
  }
  // The role's function permissions stay registered; its add-in grants go.
  // The grants name the role as stored, so the stored id erases them.
  tenant->RemoveRolePowers(role->GetRoleID());
  tenant->RemoveRoleItem(roleId);
  return true;
}

RoleItemPtr UserMgr::GetRoleItem(const std::string& ssid, const std::string& roleId) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant ? tenant->GetRoleItem(roleId, true) : RoleItemPtr();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
