// The load steps that build a tenant's directory proper: settings, users,
// departments and their tree, memberships, personal contact groups, roles,
// role memberships, permissions, role visibility and the change log.
//
// The steps run on a container nobody else sees yet. Rows are taken in
// batches: each department, user or role a step changes is copied once,
// changed for all its rows in row order and stored once, which leaves the
// container as a copy per row would.
#include <unordered_map>
#include <vector>

#include "DirectoryRows.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::ParseLeadingInt;
using WexCommon::ParseLeadingInt32;

namespace DirectoryRows {

const char* const kUserColumns =
    "USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_ORDER_ID, USER_NOTE, USER_PICTURE, "
    "USER_OFFICE_PHONE, USER_MOBILE, USER_SHORT_NUMBER, USER_EMAIL, USER_JOB, USER_ADDRESS, USER_IS_SUPER, "
    "USER_STATUS, USER_FIRST_SPELL, USER_FULL_SPELL, USER_LOGINADDR, USER_LOGINMAC, USER_ROOM_NUMBER, "
    "USER_ADLDAPINFO, USER_SEX, USER_BIRTHDAY, USER_MODIFY_DATE, USER_DEVICE, USER_EXPIRE";
const char* const kUserExtraColumns = "LAST_OFFLINEDATE, USER_DEPTID, CHANGE_PWD, USER_LEVEL";
const char* const kOrgColumns =
    "DEPT_ROOT_ID, DEPT_ID, DEPT_NAME, DEPT_CODE, DEPT_STYLE, DEPT_ORDER_ID, DEPT_PARENT_ID";
const char* const kRoleColumns = "ROLE_ID, ROLE_NAME, ROLE_DESC, ROLE_CREATE_DATE, ROLE_STATUS";
const char* const kMemberColumns = "DEPT_ID, DEPT_CODE, USER_ID, USER_NAME, POSITION_ID, USER_ORDER_ID";

std::size_t completeRows(const DBIO::Rows& rows, std::size_t columns) {
  std::size_t n = 0;
  while (n < rows.size() && rows[n].size() >= columns) ++n;
  return n;
}

void fillUser(UserItem& u, const DBIO::Row& r) {
  u.SetUserID(r[0]);
  u.SetLogin(r[1]);
  u.SetUserName(r[2]);
  u.SetPwd(r[3]);
  u.SetPwdType(ParseLeadingInt32(r[4]));
  u.SetOrderID(ParseLeadingInt32(r[5]));
  u.SetNote(r[6]);
  u.SetPicture(r[7]);
  u.SetOfficePhone(r[8]);
  u.SetMobile(r[9]);
  u.SetShortNumber(r[10]);
  u.SetEmail(r[11]);
  u.SetJob(r[12]);
  u.SetAddress(r[13]);
  u.SetIsSuper(ParseLeadingInt32(r[14]));
  u.SetStatus(ParseLeadingInt32(r[15]));
  u.SetFirstSpell(r[16]);
  u.SetFullSpell(r[17]);
  u.SetLoginAddr(r[18]);
  u.SetLoginMac(r[19]);
  u.SetRoomNumber(r[20]);
  u.SetAdLdapInfo(r[21]);
  u.SetSex(ParseLeadingInt32(r[22]));
  u.SetBirthday(r[23]);
  u.SetModifyDate(ParseLeadingInt(r[24]));
  u.SetDevice(r[25]);
  u.SetExpire(ParseLeadingInt(r[26]));
}

void fillUserExtra(UserItem& u, const DBIO::Row& r) {
  u.SetLastOffDate(r[27]);
  u.SetDeptID(r[28]);
  u.SetChangePwdColumn(r[29]);
  u.SetLevelColumn(r[30]);
}

void fillOrg(OrgItem& o, const std::string& ssid, const DBIO::Row& r) {
  o.SetSSID(ssid);
  o.SetRootID(r[0]);
  o.SetOrgID(r[1]);
  o.SetOrgName(r[2]);
  o.SetOrgCode(r[3]);
  o.SetOrgStyle(ParseLeadingInt32(r[4]));
  o.SetOrderID(ParseLeadingInt32(r[5]));
  o.SetParentID(r[6]);
}

void fillRole(RoleItem& role, const DBIO::Row& r) {
  role.SetRoleID(r[0]);
  role.SetRoleName(r[1]);
  role.SetRoleDesc(r[2]);
  role.SetCreateDate(r[3]);
  role.SetRoleStatus(ParseLeadingInt32(r[4]));
}

void fillMember(OrgMemberItem& m, const DBIO::Row& r) {
  m.SetMemberType(1);
  m.SetMemberID(r[2]);
  m.SetMemberName(r[3]);
  m.SetPositionID(r[4]);
  m.SetOrderID(ParseLeadingInt32(r[5]));
}

}  // namespace DirectoryRows

using namespace DirectoryRows;

namespace {

std::string upper(std::string id) {
  WexCommon::ToUpperInPlace(id);
  return id;
}

// Rows grouped by the upper-cased text of one column, each group in row
// order.
using RowGroups = std::map<std::string, std::vector<const DBIO::Row*>>;

RowGroups groupRows(const DBIO::Rows& rows, std::size_t count, std::size_t column) {
  RowGroups groups;
  for (std::size_t i = 0; i < count; ++i) groups[upper(rows[i][column])].push_back(&rows[i]);
  return groups;
}

// Ids to add to records of one kind, by the upper-cased id of the record.
using PendingIds = std::map<std::string, std::vector<std::string>>;

}  // namespace

bool UserMgr::selectRows(const UserListItemPtr& tenant, const std::string& sql, DBIO::Rows& rows) const {
  return db().SelectData(tenant->GetSSID(), sql, rows);
}

bool UserMgr::LoadSysConfigData(UserListItemPtr tenant) {
  return tenant && sys().LoadSysSaasConfig(tenant->GetSSID());
}

bool UserMgr::LoadUserInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant,
                  std::string("SELECT ") + kUserColumns + ", " + kUserExtraColumns +
                      " FROM hs_user WHERE USER_STATUS > 3 OR USER_STATUS < 3",
                  rows))
    return false;
  const std::size_t n = completeRows(rows, kUserAllColumnCount);
  for (std::size_t i = 0; i < n; ++i) {
    auto user = std::make_shared<UserItem>();
    fillUser(*user, rows[i]);
    fillUserExtra(*user, rows[i]);
    user->GenUserXmlData();
    tenant->AddUserItem(user);
  }
  return true;
}

bool UserMgr::LoadOrgInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, std::string("SELECT ") + kOrgColumns + " FROM hs_dept WHERE DEPT_STATUS = 1", rows))
    return false;
  const std::size_t n = completeRows(rows, kOrgColumnCount);
  for (std::size_t i = 0; i < n; ++i) {
    auto org = std::make_shared<OrgItem>();
    fillOrg(*org, tenant->GetSSID(), rows[i]);
    tenant->AddOrgItem(org);
  }
  tenant->BuildOrgTree();
  return true;
}

bool UserMgr::LoadOrgMemberUserData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, std::string("SELECT ") + kMemberColumns + " FROM hs_user_tree", rows)) return false;
  const std::size_t n = completeRows(rows, kMemberColumnCount);
  PendingIds userOrgs;
  for (const auto& group : groupRows(rows, n, 0)) {
    const OrgItemPtr org = tenant->GetOrgItem(group.first, true);
    if (!org) continue;
    for (const DBIO::Row* row : group.second) {
      auto member = std::make_shared<OrgMemberItem>();
      fillMember(*member, *row);
      if (const UserItemPtr user = tenant->GetUserItem((*row)[2], false)) {
        member->SetUserStatus(user->GetStatus());
        member->SetModifyDate(user->GetModifyDate());
        member->SetUserXml(user->CachedUserXml());
        userOrgs[upper((*row)[2])].push_back((*row)[0]);
      }
      org->AddOrgMemberItem(member);
    }
    tenant->AddOrgItem(org);
  }
  for (const auto& pending : userOrgs) {
    const UserItemPtr user = tenant->GetUserItem(pending.first, true);
    if (!user) continue;
    for (const auto& orgId : pending.second) user->AddOrgId(orgId);
    tenant->AddUserItem(user);
  }
  return true;
}

bool UserMgr::LoadCusGroupInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows groupRowsRead, friendRows;
  if (!selectRows(tenant, "SELECT GROUP_ID, GROUP_NAME FROM hs_friend_group", groupRowsRead)) return false;
  // The names of the groups that exist, by upper-cased id.
  std::map<std::string, std::string> templates;
  const std::size_t groupCount = completeRows(groupRowsRead, 2);
  for (std::size_t i = 0; i < groupCount; ++i) templates[upper(groupRowsRead[i][0])] = groupRowsRead[i][1];
  if (!selectRows(tenant, "SELECT USER_ID, USER_NAME, FRIEND_ID, FRIEND_NAME, GROUP_ID FROM hs_friend",
                  friendRows))
    return false;
  const std::size_t n = completeRows(friendRows, 5);
  for (std::size_t i = 0; i < n; ++i) {
    const DBIO::Row& r = friendRows[i];
    CusViewItemPtr view = tenant->GetCusViewItem(r[0]);
    if (!view) {
      view = std::make_shared<CusViewItem>(tenant->GetSSID(), r[0]);
      tenant->AddCusViewItem(view);
    }
    const std::string& friendId = r[2];
    const std::string& groupId = r[4];
    if (!friendId.empty()) {
      auto contact = std::make_shared<CusUserItem>();
      contact->SetFriendId(friendId);
      contact->SetGroupId(groupId);
      view->AddUser(contact, groupId);
    }
    const auto known = templates.find(upper(groupId));
    if (known == templates.end()) continue;
    CusGroupItemPtr group = view->GetGroup(groupId);
    if (!group) {
      auto made = std::make_shared<CusGroupItem>();
      made->SetGroupId(groupId);
      made->SetGroupName(known->second);
      view->AddGroup(made);
      group = view->GetGroup(groupId);
    }
    if (group && !friendId.empty()) group->AddMember(friendId);
  }
  return true;
}

bool UserMgr::LoadRoleInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, std::string("SELECT ") + kRoleColumns + " FROM hs_role", rows)) return false;
  const std::size_t n = completeRows(rows, kRoleColumnCount);
  for (std::size_t i = 0; i < n; ++i) {
    auto role = std::make_shared<RoleItem>();
    fillRole(*role, rows[i]);
    if (WexCommon::CompareNoCase(rows[i][1], "everyone") == 0) tenant->SetEveryoneRoleId(rows[i][0]);
    tenant->AddRoleItem(role);
  }
  return true;
}

bool UserMgr::LoadRoleMemberInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE, EMP_NAME FROM hs_role_member", rows))
    return false;
  const std::size_t n = completeRows(rows, 5);
  PendingIds userRoles, orgRoles;
  for (const auto& group : groupRows(rows, n, 1)) {
    const RoleItemPtr role = tenant->GetRoleItem(group.first, true);
    if (!role) continue;
    for (const DBIO::Row* row : group.second) {
      const std::string& roleId = (*row)[1];
      const std::string& empId = (*row)[2];
      switch (ParseLeadingInt32((*row)[3])) {
        case 1:
          if (tenant->HasUserItem(empId)) userRoles[upper(empId)].push_back(roleId);
          role->AddMemberUserId(empId);
          break;
        case 2:
          if (tenant->GetOrgItem(empId, false)) orgRoles[upper(empId)].push_back(roleId);
          role->AddMemberOrgId(empId);
          break;
        default:
          break;
      }
    }
    tenant->AddRoleItem(role);
  }
  for (const auto& pending : userRoles) {
    const UserItemPtr user = tenant->GetUserItem(pending.first, true);
    if (!user) continue;
    for (const auto& roleId : pending.second) user->AddRoleId(roleId);
    tenant->AddUserItem(user);
  }
  for (const auto& pending : orgRoles) {
    const OrgItemPtr org = tenant->GetOrgItem(pending.first, true);
    if (!org) continue;
    for (const auto& roleId : pending.second) org->AddRoleId(roleId);
    tenant->AddOrgItem(org);
  }
  return true;
}

bool UserMgr::LoadPowerInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  const EmpPowerMgrPtr powers = tenant->GetEmpPowerMgr();
  if (!powers) return false;
  powers->SetSsid(tenant->GetSSID());
  return powers->LoadPowerData();
}

bool UserMgr::LoadAceInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT GID, ROLE_ID, EMP_ID FROM hs_role_ace WHERE ACE_POWER = 1 AND EMP_TYPE = '2'",
                  rows))
    return false;
  const std::size_t n = completeRows(rows, 3);
  for (const auto& group : groupRows(rows, n, 1)) {
    const RoleItemPtr role = tenant->GetRoleItem(group.first, true);
    if (!role) continue;
    bool changed = false;
    for (const DBIO::Row* row : group.second) {
      if (!tenant->GetOrgItem((*row)[2], false)) continue;
      role->AddVisibleOrgId((*row)[2]);
      changed = true;
    }
    if (changed) tenant->AddRoleItem(role);
  }
  return true;
}

bool UserMgr::LoadEmpOperLogMgr(UserListItemPtr tenant) {
  if (!tenant) return false;
  const EmpOperLogMgrPtr logs = tenant->GetEmpOperLogMgr();
  DBIO::Rows rows;
  if (!selectRows(tenant,
                  "SELECT EMP_ID, EMP_TYPE, OPER_TYPE, OPER_DATE, EMP_SUB_ID, EMP_SUB_TYPE FROM hs_emp_operlog "
                  "WHERE EMP_TYPE = 2 OR EMP_TYPE = 1 ORDER BY OPER_DATE ASC",
                  rows))
    return false;
  LoadLastOperDate(tenant);
  const std::size_t n = completeRows(rows, 6);
  for (std::size_t i = 0; i < n; ++i) {
    const DBIO::Row& r = rows[i];
    auto item = std::make_shared<EmpOperLogItem>();
    item->SetEmpId(r[0]);
    item->SetEmpType(ParseLeadingInt32(r[1]));
    item->SetOperType(ParseLeadingInt32(r[2]));
    item->SetOperDate(ParseLeadingInt(r[3]));
    item->SetEmpSubId(r[4]);
    item->SetEmpSubType(ParseLeadingInt32(r[5]));
    logs->AddOperLog(item);
  }
  return true;
}

bool UserMgr::LoadLastOperDate(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT MAX(OPER_DATE) FROM hs_emp_operlog WHERE OPER_TYPE = 0", rows)) {
    tenant->GetEmpOperLogMgr()->SetLastOperDate(0);
  } else if (!rows.empty()) {
    tenant->GetEmpOperLogMgr()->SetLastOperDate(rows[0].empty() ? 0 : ParseLeadingInt(rows[0][0]));
  }
  return true;
}

bool UserMgr::UpdateOrgMemberUser(UserListItemPtr tenant, const UserItemPtr& user) {
  if (!tenant) return false;
  if (!user) return true;
  return UpdateOrgMemberUsers(tenant, {user});
}

bool UserMgr::UpdateOrgMemberUsers(UserListItemPtr tenant, const std::vector<UserItemPtr>& users) {
  if (!tenant) return false;
  std::map<std::string, std::vector<const UserItem*>> byOrg;
  for (const auto& user : users)
    if (user)
      for (const auto& orgId : user->OrgIds()) byOrg[orgId].push_back(user.get());
  for (const auto& entry : byOrg) {
    const OrgItemPtr org = tenant->GetOrgItem(entry.first, true);
    if (!org) continue;
    for (const UserItem* user : entry.second) {
      // A new record: readers of the stored department keep the old one.
      auto member = std::make_shared<OrgMemberItem>();
      if (const OrgMemberItemPtr old = org->GetOrgMemberItem(user->UserID())) {
        member->SetOrderID(old->GetOrderID());
        member->SetPositionID(old->GetPositionID());
      }
      member->SetMemberType(1);
      member->SetMemberID(user->UserID());
      member->SetMemberName(user->UserName());
      member->SetPicture(user->GetPicture());
      member->SetUserStatus(user->GetStatus());
      member->SetModifyDate(user->GetModifyDate());
      member->SetUserXml(user->CachedUserXml());
      org->AddOrgMemberItem(member);
    }
    org->GenUserMemberXml();
    tenant->AddOrgItem(org);
  }
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
