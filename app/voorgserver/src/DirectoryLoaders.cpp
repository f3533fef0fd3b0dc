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
#include "RecordEdits.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::ParseLeadingInt;
using WexCommon::ParseLeadingInt32;

namespace DirectoryRows {

// Column order is a contract with fillUser, which reads by position: USER_ID is r[0], USER_STATUS
// r[15] and USER_EXPIRE r[26]. A column added, dropped or moved here shifts every index after it,
// and also the start of kUserExtraColumns, which the bulk load appends behind these 27.
const char* const kUserColumns =
    "USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_ORDER_ID, USER_NOTE, USER_PICTURE, "
    "USER_OFFICE_PHONE, USER_MOBILE, USER_SHORT_NUMBER, USER_EMAIL, USER_JOB, USER_ADDRESS, USER_IS_SUPER, "
    "USER_STATUS, USER_FIRST_SPELL, USER_FULL_SPELL, USER_LOGINADDR, USER_LOGINMAC, USER_ROOM_NUMBER, "
    "USER_ADLDAPINFO, USER_SEX, USER_BIRTHDAY, USER_MODIFY_DATE, USER_DEVICE, USER_EXPIRE";
// Read by fillUserExtra at r[27] to r[30], so this list has to follow kUserColumns in the same
// SELECT. The reads of a single user by id select only kUserColumns and leave these four fields of
// the record as they were.
const char* const kUserExtraColumns = "LAST_OFFLINEDATE, USER_DEPTID, CHANGE_PWD, USER_LEVEL";
const char* const kOrgColumns =
    "DEPT_ROOT_ID, DEPT_ID, DEPT_NAME, DEPT_CODE, DEPT_STYLE, DEPT_ORDER_ID, DEPT_PARENT_ID";
const char* const kRoleColumns = "ROLE_ID, ROLE_NAME, ROLE_DESC, ROLE_CREATE_DATE, ROLE_STATUS";
// fillMember starts at r[2]. DEPT_ID in r[0] is for the caller, which picks the department record
// by it.
const char* const kMemberColumns = "DEPT_ID, DEPT_CODE, USER_ID, USER_NAME, POSITION_ID, USER_ORDER_ID";

// Counts the leading rows that have at least the given number of columns and stops at the first
// narrower one. With 5 columns wanted, rows of 5, 5, 3 and 5 values give 2, so the fourth row is
// not loaded either. Loaders index columns without further checks, but only below this count.
std::size_t completeRows(const DBIO::Rows& rows, std::size_t columns) {
  std::size_t n = 0;
  while (n < rows.size() && rows[n].size() >= columns) ++n;
  return n;
}

// Needs the 27 values of kUserColumns. Text values are moved out of the row, which spares a copy
// per field in the bulk load but leaves the row unfit for reading those columns again. The user's
// XML isn't built here: callers run GenUserXmlData after the fill, once the fields it may draw on
// are set.
void fillUser(UserItem& u, DBIO::Row& r) {
  u.SetUserID(std::move(r[0]));
  u.SetLogin(std::move(r[1]));
  u.SetUserName(std::move(r[2]));
  u.SetPwd(std::move(r[3]));
  u.SetPwdType(ParseLeadingInt32(r[4]));
  u.SetOrderID(ParseLeadingInt32(r[5]));
  u.SetNote(std::move(r[6]));
  u.SetPicture(std::move(r[7]));
  u.SetOfficePhone(std::move(r[8]));
  u.SetMobile(std::move(r[9]));
  u.SetShortNumber(std::move(r[10]));
  u.SetEmail(std::move(r[11]));
  u.SetJob(std::move(r[12]));
  u.SetAddress(std::move(r[13]));
  u.SetIsSuper(ParseLeadingInt32(r[14]));
  u.SetStatus(ParseLeadingInt32(r[15]));
  u.SetFirstSpell(std::move(r[16]));
  u.SetFullSpell(std::move(r[17]));
  u.SetLoginAddr(std::move(r[18]));
  u.SetLoginMac(std::move(r[19]));
  u.SetRoomNumber(std::move(r[20]));
  u.SetAdLdapInfo(std::move(r[21]));
  u.SetSex(ParseLeadingInt32(r[22]));
  u.SetBirthday(std::move(r[23]));
  u.SetModifyDate(ParseLeadingInt(r[24]));
  u.SetDevice(std::move(r[25]));
  u.SetExpire(ParseLeadingInt(r[26]));
}

// Needs the full 31 values. Its indexes don't overlap those of fillUser, so what that call moved
// away is not missed here.
void fillUserExtra(UserItem& u, DBIO::Row& r) {
  u.SetLastOffDate(std::move(r[27]));
  u.SetDeptID(std::move(r[28]));
  u.SetChangePwdColumn(std::move(r[29]));
  u.SetLevelColumn(std::move(r[30]));
}

// Sets only what the hs_dept row says, plus the tenant id, which the row doesn't carry. It makes
// no change to members, sub-departments or role ids, which is why a cached department can be
// refreshed with it and keep its links.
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

// Copies from the row and sets no member or visibility ids, so it serves both a new role and the
// refresh of a cached one.
void fillRole(RoleItem& role, const DBIO::Row& r) {
  role.SetRoleID(r[0]);
  role.SetRoleName(r[1]);
  role.SetRoleDesc(r[2]);
  role.SetCreateDate(r[3]);
  role.SetRoleStatus(ParseLeadingInt32(r[4]));
}

// Type 1 marks the member as a user. Status, modify date and user XML are not in hs_user_tree;
// LoadOrgMemberUserData takes them from the cached user afterwards.
void fillMember(OrgMemberItem& m, const DBIO::Row& r) {
  m.SetMemberType(1);
  m.SetMemberID(r[2]);
  m.SetMemberName(r[3]);
  m.SetPositionID(r[4]);
  m.SetOrderID(ParseLeadingInt32(r[5]));
}

}  // namespace DirectoryRows

using namespace DirectoryRows;

// False makes the calling load step fail, except in LoadLastOperDate. A query that succeeds
// without rows is no failure: the loaders then add nothing and return true.
bool UserMgr::selectRows(const UserListItemPtr& tenant, const std::string& sql, DBIO::Rows& rows) const {
  return db().SelectData(tenant->GetSSID(), sql, rows);
}

bool UserMgr::LoadSysConfigData(UserListItemPtr tenant) {
  return tenant && sys().LoadSysSaasConfig(tenant->GetSSID());
}

bool UserMgr::LoadUserInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  // The status filter leaves out users with status 3 and, since NULL compares as unknown in SQL,
  // also users without a status.
  if (!selectRows(tenant,
                  std::string("SELECT ") + kUserColumns + ", " + kUserExtraColumns +
                      " FROM hs_user WHERE USER_STATUS > 3 OR USER_STATUS < 3",
                  rows))
    return false;
  const std::size_t n = completeRows(rows, kUserAllColumnCount);
  tenant->ReserveUsers(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto user = std::make_shared<UserItem>();
    fillUser(*user, rows[i]);
    fillUserExtra(*user, rows[i]);
    // Built before the user is stored, because LoadOrgMemberUserData later passes this XML on to
    // the member records through SharedUserXml.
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
  // Only after the last row: the query has no ORDER BY, so a child department can arrive before
  // its parent.
  tenant->BuildOrgTree();
  return true;
}

// Links users and departments in both directions, so both must be loaded before this step; a
// record that is missing now is not linked later by this code.
bool UserMgr::LoadOrgMemberUserData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, std::string("SELECT ") + kMemberColumns + " FROM hs_user_tree", rows)) return false;
  const std::size_t n = completeRows(rows, kMemberColumnCount);
  RecordEdits<OrgItem> orgs(*tenant, &UserListItem::GetOrgItem, &UserListItem::AddOrgItem);
  RecordEdits<UserItem> users(*tenant, &UserListItem::GetUserItem, &UserListItem::AddUserItem);
  // Rows of one department often come together: its record is found once.
  const std::string* lastOrgId = nullptr;
  OrgItem* org = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const DBIO::Row& row = rows[i];
    // lastOrgId points into rows, which stay unchanged during the loop, so no id is copied. For
    // departments A, A, B, A the record is looked up three times. A null result is remembered too,
    // so a run of rows for an unknown department costs one lookup.
    if (!lastOrgId || *lastOrgId != row[0]) {
      lastOrgId = &row[0];
      org = orgs.Edit(row[0]);
    }
    // Skips the row before the user is touched; otherwise he would carry the id of a department
    // that is not in the container.
    if (!org) continue;
    auto member = std::make_shared<OrgMemberItem>();
    fillMember(*member, row);
    // A member whose user isn't cached still enters the department, with the name, position and
    // order from the row but no status, date or XML.
    if (UserItem* user = users.Edit(row[2])) {
      member->SetUserStatus(user->GetStatus());
      member->SetModifyDate(user->GetModifyDate());
      member->SetUserXml(user->SharedUserXml());
      user->AddOrgId(row[0]);
    }
    org->AddOrgMemberItem(member);
  }
  // The edits were made on copies, so they reach the container only through these two calls. A
  // return added above them would lose the memberships.
  orgs.Finish();
  users.Finish();
  return true;
}

// Builds one view per user from hs_friend, with his contacts and the groups they name. Group names
// come from hs_friend_group, which is read first; if either read fails, no view has been added
// yet.
bool UserMgr::LoadCusGroupInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows groupRowsRead, friendRows;
  if (!selectRows(tenant, "SELECT GROUP_ID, GROUP_NAME FROM hs_friend_group", groupRowsRead)) return false;
  // The names of the groups that exist, by upper-cased id.
  std::map<std::string, std::string> templates;
  const std::size_t groupCount = completeRows(groupRowsRead, 2);
  // Ids that differ only in case share one entry, and the last such row supplies the name.
  for (std::size_t i = 0; i < groupCount; ++i) templates[WexCommon::ToUpperCopy(groupRowsRead[i][0])] = groupRowsRead[i][1];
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
    // A row without a friend id adds no contact, yet it can still create its group below, so a
    // group without members is kept.
    if (!friendId.empty()) {
      auto contact = std::make_shared<CusUserItem>();
      contact->SetFriendId(friendId);
      contact->SetGroupId(groupId);
      view->AddUser(contact, groupId);
    }
    const auto known = templates.find(WexCommon::ToUpperCopy(groupId));
    // The contact was added above and keeps its group id; only the group itself is left out when
    // hs_friend_group doesn't know it. A row with friend F1 and an unknown group G9 thus gives a
    // contact F1 under G9 and no group G9.
    if (known == templates.end()) continue;
    CusGroupItemPtr group = view->GetGroup(groupId);
    if (!group) {
      auto made = std::make_shared<CusGroupItem>();
      made->SetGroupId(groupId);
      made->SetGroupName(known->second);
      view->AddGroup(made);
      // Fetched back from the view, so that AddMember works on the object the view hands out and
      // not on the local one.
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
    // The name is still readable here because fillRole copies from the row, unlike fillUser. The
    // id is set for each role whose name matches in any case, so with several matches the last row
    // is set last.
    if (WexCommon::CompareNoCase(rows[i][1], "everyone") == 0) tenant->SetEveryoneRoleId(rows[i][0]);
    tenant->AddRoleItem(role);
  }
  return true;
}

// Needs users, departments and roles in the container: rows of a role that isn't cached are
// dropped by applyRoleMemberRows.
bool UserMgr::LoadRoleMemberInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!selectRows(tenant, "SELECT MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE, EMP_NAME FROM hs_role_member", rows))
    return false;
  applyRoleMemberRows(*tenant, rows);
  return true;
}

// Rows of hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE, EMP_NAME):
// users and departments entered into their roles, both sides.
void UserMgr::applyRoleMemberRows(UserListItem& tenant, const DBIO::Rows& rows) {
  const std::size_t n = completeRows(rows, 5);
  RecordEdits<RoleItem> roles(tenant, &UserListItem::GetRoleItem, &UserListItem::AddRoleItem);
  RecordEdits<UserItem> users(tenant, &UserListItem::GetUserItem, &UserListItem::AddUserItem);
  RecordEdits<OrgItem> orgs(tenant, &UserListItem::GetOrgItem, &UserListItem::AddOrgItem);
  for (std::size_t i = 0; i < n; ++i) {
    const DBIO::Row& row = rows[i];
    RoleItem* role = roles.Edit(row[1]);
    // Without the role record neither side is changed, so no user or department gets the id of a
    // role that can't be found.
    if (!role) continue;
    const std::string& roleId = row[1];
    const std::string& empId = row[2];
    // A member id is entered into the role even when no such user or
    // department is cached.
    switch (ParseLeadingInt32(row[3])) {
      // Type 1 is a user, type 2 a department. For role R1, member U7 and type 1, U7 gets R1 and
      // R1 gets U7; if U7 isn't cached, only R1 changes.
      case 1:
        if (UserItem* user = users.Edit(empId)) user->AddRoleId(roleId);
        role->AddMemberUserId(empId);
        break;
      case 2:
        if (OrgItem* org = orgs.Edit(empId)) org->AddRoleId(roleId);
        role->AddMemberOrgId(empId);
        break;
      default:
        break;
    }
  }
  roles.Finish();
  users.Finish();
  orgs.Finish();
}

bool UserMgr::LoadPowerInfoData(UserListItemPtr tenant) {
  if (!tenant) return false;
  const EmpPowerMgrPtr powers = tenant->GetEmpPowerMgr();
  if (!powers) return false;
  // LoadPowerData takes no argument, so the manager has to know its tenant before the call.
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
  RecordEdits<RoleItem> roles(*tenant, &UserListItem::GetRoleItem, &UserListItem::AddRoleItem);
  for (std::size_t i = 0; i < n; ++i) {
    // Visibility is entered only for departments in the container, unlike role membership, which
    // keeps unknown ids. Departments and roles must therefore be loaded before this step.
    if (!tenant->GetOrgItem(rows[i][2], false)) continue;
    if (RoleItem* role = roles.Edit(rows[i][1])) role->AddVisibleOrgId(rows[i][2]);
  }
  roles.Finish();
  return true;
}

bool UserMgr::LoadEmpOperLogMgr(UserListItemPtr tenant) {
  if (!tenant) return false;
  const EmpOperLogMgrPtr logs = tenant->GetEmpOperLogMgr();
  DBIO::Rows rows;
  // Oldest first, so the entries are added to the log in the order of their dates.
  if (!selectRows(tenant,
                  "SELECT EMP_ID, EMP_TYPE, OPER_TYPE, OPER_DATE, EMP_SUB_ID, EMP_SUB_TYPE FROM hs_emp_operlog "
                  "WHERE EMP_TYPE = 2 OR EMP_TYPE = 1 ORDER BY OPER_DATE ASC",
                  rows))
    return false;
  // Runs only once the log rows have been read, so a failed read leaves the last date alone. Its
  // result is ignored, since it reports false only for a null tenant.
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

// Looks only at entries with OPER_TYPE 0. A failed query sets the date to 0 and still returns
// true, so it doesn't fail the load; a result without rows leaves the date unchanged.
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

// A null user means nothing to do and counts as success; only a null tenant gives false.
bool UserMgr::UpdateOrgMemberUser(UserListItemPtr tenant, const UserItemPtr& user) {
  if (!tenant) return false;
  if (!user) return true;
  return UpdateOrgMemberUsers(tenant, {user});
}

// Renews the member record of each given user in the departments he lists himself. All user data
// comes from the objects passed in, so a user may be handed over before he is stored in the
// container.
bool UserMgr::UpdateOrgMemberUsers(UserListItemPtr tenant, const std::vector<UserItemPtr>& users) {
  if (!tenant) return false;
  // Each department once, its member XML built once for all its users.
  RecordEdits<OrgItem> orgs(*tenant, &UserListItem::GetOrgItem, &UserListItem::AddOrgItem, true);
  for (const auto& user : users) {
    if (!user) continue;
    for (const auto& orgId : user->OrgIds()) {
      OrgItem* org = orgs.Edit(orgId);
      if (!org) continue;
      // A new record: readers of the stored department keep the old one.
      auto member = std::make_shared<OrgMemberItem>();
      // Order and position belong to the membership and not to the user, so they can only come
      // from the old member record. Without this step a change of the user's name would reset his
      // place in the department.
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
      member->SetUserXml(user->SharedUserXml());
      org->AddOrgMemberItem(member);
    }
  }
  // A tenant being built writes every department's member XML at its end.
  const bool deferred = tenant->MemberXmlDeferred();
  orgs.Finish([deferred](OrgItem& org) {
    if (!deferred) org.GenUserMemberXml();
  });
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
