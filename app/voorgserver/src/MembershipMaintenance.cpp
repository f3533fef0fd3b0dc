// The administration changed the links between departments, users and
// roles, a member's order or position, a role's function permissions or
// the departments a role may see: the live container follows, both sides
// of every link, under the tenant's maintenance lock, the rows read before
// its change lock is taken for the cache edits.
#include "AdministrationGate.h"
#include "DirectoryRows.h"
#include "RecordEdits.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using namespace DirectoryRows;
using WexCommon::ParseLeadingInt32;
using WexCommon::SqlQuoted;
using WexUtils::ERROR;

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

// Two numberings in one enum: the first two values are parent types, the last two member types.
// The value 2 is a department in both, but 1 is a member type only and 3 a parent type only, so a
// parsed type is compared only with its own pair.
enum : int32_t { kDepartment = 2, kRole = 3, kUserMember = 1, kDepartmentMember = 2 };

}  // namespace

// ---- relations -------------------------------------------------------------------------------------------

bool UserMgr::AddCacheRelation(const std::string& ssid, const std::string& parentId, const std::string& parentType,
                               const std::string& memberId, const std::string& memberType) {
  const int32_t type = ParseLeadingInt32(parentType);
  // Held for the whole dispatch. The methods called below take a lock of the same tenant again on
  // the same thread, so this code relies on its holder being able to do that.
  const auto maintenance = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  if (type == kRole) return AddRoleRelation(tenant, parentId, memberId, memberType);
  if (type == kDepartment) return AddOrgRelation(tenant, parentId, memberId, memberType);
  // A parent type that is neither department nor role is a failure here, while RemoveCacheRelation
  // answers true for it.
  return false;
}

bool UserMgr::AddOrgRelation(const UserListItemPtr& tenant, const std::string& orgId, const std::string& memberId,
                             const std::string& memberType) {
  if (!tenant) return false;
  auto held = LockAdministration(tenant->GetSSID());
  const int32_t type = ParseLeadingInt32(memberType);
  auto member = std::make_shared<OrgMemberItem>();
  // The outcome is kept rather than acted on at once, because a user gets the department id even
  // when his membership row cannot be read. For a member of another type nothing is read and read
  // stays false.
  const bool read = type == kUserMember && GetOrgMemberInfoDB(tenant->GetSSID(), orgId, memberId, member);
  held.changes.lock();
  // Fetched only once the change lock is held, so that what is put back below starts from the
  // department's present state and not from the one before the query.
  const OrgItemPtr org = tenant->GetOrgItem(orgId, true);
  if (!org) return false;
  switch (type) {
    case kUserMember: {
      const UserItemPtr user = tenant->GetUserItem(memberId, true);
      if (!user) return false;
      user->AddOrgId(orgId);
      tenant->AddUserItem(user);
      // Without the membership row the user keeps the department id.
      if (!read) return false;
      member->SetUserStatus(user->GetStatus());
      member->SetModifyDate(utils().DateTimeMsecs());
      member->SetUserXml(user->SharedUserXml());
      org->AddOrgMemberItem(member);
      // Has to follow AddOrgMemberItem, otherwise the department's member XML would be built
      // without the new member.
      org->GenUserMemberXml();
      tenant->AddOrgItem(org);
      return true;
    }
    case kDepartmentMember: {
      // The former parent keeps listing it, and its open tag waits for a
      // re-read of the department.
      const OrgItemPtr child = tenant->GetOrgItem(memberId, true);
      if (!child) return false;
      child->SetParentID(orgId);
      tenant->AddOrgItem(child);
      org->AddSubOrgId(memberId);
      tenant->AddOrgItem(org);
      return true;
    }
    default:
      // A member type that is neither user nor department changes nothing and still counts as
      // done; the role and removal paths do the same.
      return true;
  }
}

bool UserMgr::AddRoleRelation(const UserListItemPtr& tenant, const std::string& roleId, const std::string& memberId,
                              const std::string& memberType) {
  // Adding and removing share changeRoleMember and differ only in the flag, so a change to how
  // links are kept is made there once for both.
  return changeRoleMember(tenant, roleId, memberId, memberType, true);
}

// Both sides of the link change together: the role's member list and the
// member's own role list.
bool UserMgr::changeRoleMember(const UserListItemPtr& tenant, const std::string& roleId, const std::string& memberId,
                               const std::string& memberType, bool add) {
  if (!tenant) return false;
  const auto maintenance = LockMaintenance(tenant->GetSSID());
  const RoleItemPtr role = tenant->GetRoleItem(roleId, true);
  if (!role) return false;
  switch (ParseLeadingInt32(memberType)) {
    case kUserMember: {
      const UserItemPtr user = tenant->GetUserItem(memberId, true);
      // A member that is not cached ends the call before either record is touched, so no link is
      // left with one side only. The department case below does the same.
      if (!user) return false;
      if (add) {
        role->AddMemberUserId(memberId);
        user->AddRoleId(roleId);
      } else {
        role->RemoveMemberUserId(memberId);
        user->RemoveRoleId(roleId);
      }
      // Both records are put back only after both have been changed, still under the maintenance
      // lock.
      tenant->AddRoleItem(role);
      tenant->AddUserItem(user);
      return true;
    }
    case kDepartmentMember: {
      const OrgItemPtr org = tenant->GetOrgItem(memberId, true);
      if (!org) return false;
      if (add) {
        role->AddMemberOrgId(memberId);
        org->AddRoleId(roleId);
      } else {
        role->RemoveMemberOrgId(memberId);
        org->RemoveRoleId(roleId);
      }
      tenant->AddRoleItem(role);
      tenant->AddOrgItem(org);
      return true;
    }
    default:
      return true;
  }
}

bool UserMgr::RemoveCacheRelation(const std::string& ssid, const std::string& parentId,
                                  const std::string& parentType, const std::string& memberId,
                                  const std::string& memberType) {
  const int32_t type = ParseLeadingInt32(parentType);
  const int32_t member = ParseLeadingInt32(memberType);
  // A sub-department leaves the cache with its whole sub-tree.
  if (type == kDepartment && member == kDepartmentMember) return RemoveCacheOrgInfo(ssid, memberId);
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  // For a department only a user member is left to handle here. Any other member type has nothing
  // to remove and is reported as done.
  if (type == kDepartment) return member == kUserMember ? RemoveOrgMemberItem(tenant, parentId, memberId, memberType)
                                                        : true;
  if (type == kRole) return RemoveRoleMemberItem(tenant, parentId, memberId, memberType);
  return true;
}

bool UserMgr::RemoveOrgMemberItem(const UserListItemPtr& tenant, const std::string& orgId,
                                  const std::string& memberId, const std::string& memberType) {
  if (!tenant) return false;
  const auto maintenance = LockMaintenance(tenant->GetSSID());
  const OrgItemPtr org = tenant->GetOrgItem(orgId, true);
  if (!org) return false;
  switch (ParseLeadingInt32(memberType)) {
    case kUserMember: {
      const UserItemPtr user = tenant->GetUserItem(memberId, true);
      if (!user) return false;
      // The user loses the department id even when the department does not list him, so a link
      // that exists on his side only is cleared too.
      user->RemoveOrgId(orgId);
      tenant->AddUserItem(user);
      // The member XML is rebuilt and the department put back only when a member was really taken
      // out; otherwise there is nothing new to store.
      if (org->RemoveOrgMemberItem(memberId)) {
        org->GenUserMemberXml();
        tenant->AddOrgItem(org);
      }
      return true;
    }
    case kDepartmentMember: {
      // The member keeps its parent id.
      if (!tenant->GetOrgItem(memberId, false)) return false;
      org->RemoveSubOrgId(memberId);
      tenant->AddOrgItem(org);
      return true;
    }
    default:
      return true;
  }
}

bool UserMgr::RemoveRoleMemberItem(const UserListItemPtr& tenant, const std::string& roleId,
                                   const std::string& memberId, const std::string& memberType) {
  return changeRoleMember(tenant, roleId, memberId, memberType, false);
}

// ---- reloading one parent's members ------------------------------------------------------------------------

bool UserMgr::UpdateCacheEmpRelation(const std::string& ssid, const std::string& parentId,
                                     const std::string& parentType) {
  // Clears the parent's user links and then loads them again from the database. When the reload
  // fails the cleared links stay cleared, so a false result can mean a parent with fewer members
  // than before; calling it again is the way back.
  const int32_t type = ParseLeadingInt32(parentType);
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) {
    utils().writeLog(ERROR, "UpdateCacheEmpRelation, GetUserListItem error, strSSID=%1%, strOpEmpID=%2%!", ssid,
                     parentId);
    return false;
  }
  if (type == kDepartment) {
    // Covers the clearing only. The lock taken by LockAdministration stays held to the end and
    // keeps other maintenance out between clearing and reload.
    held.changes.lock();
    const OrgItemPtr org = GetOrgItem(ssid, parentId);
    if (!org) {
      utils().writeLog(ERROR, "UpdateCacheEmpRelation, GetOrgItem error, strSSID=%1%, strOpEmpID=%2%!", ssid,
                       parentId);
      return false;
    }
    // Every member taken out as RemoveOrgMemberItem would, the department
    // copied and its member XML built once. A member that is no cached user
    // stops the clearing there; those taken out so far stay out.
    bool cleared = true;
    // The ids are collected into a set of their own first, because the loop takes members out of
    // the department while it walks them.
    IdSet memberIds;
    org->GetAllMemberIds(memberIds);
    bool changed = false;
    for (const auto& memberId : memberIds) {
      const UserItemPtr user = tenant->GetUserItem(memberId, true);
      if (!user) {
        cleared = false;
        break;
      }
      user->RemoveOrgId(parentId);
      tenant->AddUserItem(user);
      // The call stands on the left of the || so that it runs for each member. Written the other
      // way round, the first success would make the expression true and the remaining members
      // would stay in the department.
      changed = org->RemoveOrgMemberItem(memberId) || changed;
    }
    // Done before cleared is judged: after a loop that broke off, the users already handled have
    // lost the department id, and the department has to be stored without them as well.
    if (changed) {
      org->GenUserMemberXml();
      tenant->AddOrgItem(org);
    }
    // Given up before the reload, because LoadOrgMemberUserData reads the database first and takes
    // the change lock itself afterwards.
    held.changes.unlock();
    if (!cleared) {
      utils().writeLog(ERROR, "UpdateCacheEmpRelation, RemoveOrgMemberItem error, strSSID=%1%, strOpEmpID=%2%!",
                       ssid, parentId);
      return false;
    }
    if (!LoadOrgMemberUserData(ssid, parentId)) {
      utils().writeLog(ERROR, "UpdateCacheEmpRelation LoadOrgMemberUserData error, strSSID=%1%, strOpEmpID=%2%!",
                       ssid, parentId);
      return false;
    }
    return true;
  }
  if (type == kRole) {
    const RoleItemPtr role = GetRoleItem(ssid, parentId);
    if (!role) return false;
    // The member departments are not cleared: the reload adds to them.
    IdSet userIds;
    // A separate set again, as each RemoveRoleMemberItem call below changes the role's own list.
    role->GetMemberUserIds(userIds);
    for (const auto& userId : userIds) {
      // "1" is kUserMember as text, the form in which member types are passed. Each call stores
      // role and user by itself, so a failure part way leaves the earlier users out of the role.
      if (!RemoveRoleMemberItem(tenant, parentId, userId, "1")) {
        utils().writeLog(ERROR, "UpdateCacheEmpRelation, RemoveRoleMemberItem error, strSSID=%1%, strOpEmpID=%2%!",
                         ssid, parentId);
        return false;
      }
    }
    if (!LoadRoleMemberInfoData(ssid, parentId)) {
      utils().writeLog(ERROR, "UpdateCacheEmpRelation LoadRoleMemberInfoData error, strSSID=%1%, strOpEmpID=%2%!",
                       ssid, parentId);
      return false;
    }
    return true;
  }
  utils().writeLog(ERROR, "UpdateCacheEmpRelation error, nOpEmpType %1% is illegal!", type);
  return false;
}

bool UserMgr::LoadOrgMemberUserData(const std::string& ssid, const std::string& orgId) {
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  // Spares the query for a department that is not cached. This lookup is only a test; the record
  // to edit is fetched again below, under the change lock.
  if (!tenant || !tenant->GetOrgItem(orgId, false)) return false;
  DBIO::Rows rows;
  if (!db().SelectData(ssid,
                       std::string("SELECT ") + kMemberColumns + " FROM hs_user_tree WHERE DEPT_ID = " +
                           SqlQuoted(orgId),
                       rows))
    return false;
  held.changes.lock();
  const OrgItemPtr org = tenant->GetOrgItem(orgId, true);
  if (!org) return false;
  const std::size_t n = completeRows(rows, kMemberColumnCount);
  RecordEdits<UserItem> users(*tenant, &UserListItem::GetUserItem, &UserListItem::AddUserItem);
  for (std::size_t i = 0; i < n; ++i) {
    const DBIO::Row& row = rows[i];
    if (row[0].empty()) continue;
    auto member = std::make_shared<OrgMemberItem>();
    fillMember(*member, row);
    // The user's status only; his element and modify date come with his
    // next refresh.
    if (UserItem* user = users.Edit(row[2])) {
      member->SetUserStatus(user->GetStatus());
      user->AddOrgId(orgId);
    }
    // A row whose user is not cached still becomes a member. Only the status is then not taken
    // from the user, and no user record gets the department id.
    org->AddOrgMemberItem(member);
  }
  // Closes the edits opened by Edit in the loop, so it has to come after the last row.
  users.Finish();
  // Members without a row stay as they are.
  org->GenOrgXmlData();
  tenant->AddOrgItem(org);
  return true;
}

bool UserMgr::LoadRoleMemberInfoData(const std::string& ssid, const std::string& roleId) {
  // The rows only add links and take none out, which is why UpdateCacheEmpRelation clears the user
  // members before calling this. A role without rows is a success that changes nothing.
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!db().SelectData(ssid,
                       "SELECT MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE, EMP_NAME FROM hs_role_member WHERE ROLE_ID = " +
                           SqlQuoted(roleId),
                       rows))
    return false;
  held.changes.lock();
  applyRoleMemberRows(*tenant, rows);
  return true;
}

bool UserMgr::UpdateCacheOrgUserOrder(const std::string& ssid, const std::string& orgId, const std::string& userId) {
  if (ssid.empty() || orgId.empty() || userId.empty()) return false;
  auto held = LockRefresh(ssid);
  const auto tenant = GetUserListItem(ssid);
  auto member = std::make_shared<OrgMemberItem>();
  // Builds a new member item from the row instead of editing the cached one. When the row cannot
  // be read, the cached member keeps its old position.
  if (!tenant || !GetOrgMemberInfoDB(ssid, orgId, userId, member)) return false;
  // Waits after the query and before the change lock, so the change lock is never held while
  // waiting.
  waitAtAdministrationGate();
  held.changes.lock();
  const OrgItemPtr org = tenant->GetOrgItem(orgId, true);
  if (!org) return false;
  // Picture, element and modify date wait for the user's next refresh.
  if (const UserItemPtr user = tenant->GetUserItem(userId, false)) member->SetUserStatus(user->GetStatus());
  // Reached also for a user who is not cached: the new order still goes in, and the member's
  // status stays as the row read left it.
  org->AddOrgMemberItem(member);
  org->GenUserMemberXml();
  tenant->AddOrgItem(org);
  return true;
}

// ---- what roles may use and see ----------------------------------------------------------------------------

bool UserMgr::UpdateCacheRoleBaseAce(const std::string& ssid, const std::string& roleId) {
  if (ssid.empty() || roleId.empty()) {
    utils().writeLog(ERROR, "UpdateCacheRoleBaseAce: SSID or RoleID empty, SSID=%1%, RoleID=%2%", ssid, roleId);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  const EmpPowerMgrPtr powers = tenant ? tenant->GetEmpPowerMgr() : EmpPowerMgrPtr();
  if (!powers) return false;
  // "3" is the role type as text, the value of kRole. The permissions are read as a complete new
  // object before the cache is touched, so a failed read leaves the cached ones in force.
  const EmpAllPowerPtr fresh = powers->LoadEmpPowerDB("3", roleId);
  if (!fresh) return false;
  held.changes.lock();
  EmpTypePowerMgrPtr roles = powers->GetEmpTypePowerMgr("3");
  // The first role permissions of a tenant find no manager for this type, so one is made. The
  // lookup waits for the change lock, so a manager added during the query is found and not
  // replaced by an empty one.
  if (!roles) {
    roles = std::make_shared<EmpTypePowerMgr>("3");
    powers->AddEmpTypePowerMgr(roles);
  }
  roles->AddEmpAllPower(fresh);
  return true;
}

// A role without grants gives true and an empty set, a failed query gives false and an empty set
// as well. Callers have to go by the return value, or a failed read would look like a role that
// may see nothing.
bool UserMgr::GetRoleAceDB(const std::string& ssid, const std::string& roleId, IdSet& out) const {
  out.clear();
  DBIO::Rows rows;
  if (!db().SelectData(ssid,
                       "SELECT GID, ROLE_ID, EMP_ID FROM hs_role_ace WHERE ACE_POWER = 1 AND EMP_TYPE = '2' AND "
                       "ROLE_ID = " +
                           SqlQuoted(roleId),
                       rows))
    return false;
  const std::size_t n = completeRows(rows, 3);
  // Index 2 is EMP_ID, here the id of a department, as the query keeps EMP_TYPE 2 only. Ids that
  // occur in several rows end up in the set once.
  for (std::size_t i = 0; i < n; ++i) out.insert(rows[i][2]);
  return true;
}

bool UserMgr::UpdateCacheRoleDeptAce(const std::string& ssid, const std::string& roleId) {
  if (ssid.empty() || roleId.empty()) {
    utils().writeLog(ERROR, "UpdateCacheRoleDeptAce: SSID or RoleID empty, SSID=%1%, RoleID=%2%", ssid, roleId);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  // A role not cached yet is read and thereby added.
  DBIO::Row row;
  // The row is read only when the role is not cached, so for a cached role it stays empty. That
  // emptiness is tested again below.
  if (!tenant->GetRoleItem(roleId, false) && !readRoleRow(ssid, roleId, row)) return false;
  IdSet visible;
  // Returns before the role is touched, so a failed read leaves the departments it could see
  // unchanged.
  if (!GetRoleAceDB(ssid, roleId, visible)) return false;
  held.changes.lock();
  // The first lookup only decided whether a row was needed; the record to edit is fetched here,
  // under the change lock.
  RoleItemPtr role = tenant->GetRoleItem(roleId, true);
  if (!role) {
    // Cached roles leave only under the maintenance lock, held here.
    if (row.empty()) return false;
    role = std::make_shared<RoleItem>();
    fillRole(*role, row);
  }
  // Handed over as a whole set rather than added id by id, so that a department no longer granted
  // drops out.
  role->SetVisibleOrgIds(visible);
  tenant->AddRoleItem(role);
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
