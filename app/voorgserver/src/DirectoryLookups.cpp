// The directory's read side for the request handlers and the cache
// maintenance: forwarders to the tenant's container, a user's merged
// permissions, the tenant's client versions, and single rows read straight
// from the tenant database (the cache untouched).
#include "DirectoryRows.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using namespace DirectoryRows;
using WexCommon::ParseLeadingInt;
using WexCommon::ParseLeadingInt32;
using WexCommon::SqlQuoted;

// ---- forwarders -----------------------------------------------------------------------------

UserItemPtr UserMgr::GetUserItem(const std::string& ssid, const std::string& userId) const {
  // An unknown tenant gives an empty pointer. The flag true is what the maintenance operations
  // pass to fetch a record they edit and store back; plain existence checks pass false.
  const auto tenant = GetUserListItem(ssid);
  return tenant ? tenant->GetUserItem(userId, true) : UserItemPtr();
}

UserItemPtr UserMgr::GetUserItemByLogin(const std::string& ssid, const std::string& login) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant ? tenant->GetUserItemByLogin(login) : UserItemPtr();
}

bool UserMgr::HasUserItem(const std::string& ssid, const std::string& userId) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant && tenant->HasUserItem(userId);
}

bool UserMgr::GetMulUserItems(const std::string& ssid, const std::string& ids, UserItemMap& out) const {
  const auto tenant = GetUserListItem(ssid);
  // For an unknown tenant the result is false and out is not touched; the XML getters below behave
  // the same way.
  return tenant && tenant->GetMulUserItems(ids, out);
}

bool UserMgr::GetOrgFullXml(const std::string& ssid, const std::string& userId, const std::string& orgId,
                            std::string& xml) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant && tenant->GetOrgFullXml(userId, orgId, xml);
}

bool UserMgr::GetAllOrgXml(const std::string& ssid, const std::string& userId, std::string& xml,
                           std::string& syncId) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant && tenant->GenAllOrgXml(userId, xml, syncId);
}

bool UserMgr::GetOrgUserInfoXml(const std::string& ssid, const std::string& userId, const std::string& since,
                                std::map<std::string, std::string>& xmls, IdSet& memberIds, bool full) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant && tenant->GetOrgUserInfoXml(userId, since, xmls, memberIds, full);
}

bool UserMgr::GetUserRoleIds(const std::string& ssid, const std::string& userId, std::string& out) const {
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  // The container's call reports nothing back, so true means only that the tenant is known. An
  // unknown user or one without roles is not told apart here. GetUserDeptRootIds follows the same
  // rule.
  tenant->GetUserRoleIds(userId, out);
  return true;
}

bool UserMgr::GetUserDeptRootIds(const std::string& ssid, const std::string& userId, std::string& out) const {
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  tenant->GetUserDeptRootIds(userId, out);
  return true;
}

void UserMgr::GetAllUserIdNames(const std::string& ssid, std::string& out) const {
  // Without a result, a caller can't tell an unknown tenant from an empty one: out just stays as
  // it was.
  if (const auto tenant = GetUserListItem(ssid)) tenant->GetAllUserIdNames(out);
}

// ---- permissions and client versions ---------------------------------------------------------

bool UserMgr::GetEmpPower(const std::string& ssid, const std::string& type, const std::string& id,
                          const EmpAllPowerPtr& out) const {
  // Walks from the tenant to its permission manager, to the manager of the type and to the record
  // of the id. A missing link on the way gives false and leaves out unchanged, which GetUserPower
  // relies on.
  if (!out) return false;
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  const EmpPowerMgrPtr powers = tenant->GetEmpPowerMgr();
  if (!powers) return false;
  const EmpTypePowerMgrPtr typeMgr = powers->GetEmpTypePowerMgr(type);
  if (!typeMgr) return false;
  const EmpAllPowerPtr record = typeMgr->GetEmpAllPower(id);
  if (!record) return false;
  // The values are assigned into the caller's object; the registered record itself is not handed
  // out.
  out->Assign(*record);
  return true;
}

// Gathers the user's roles and merges the function permissions of each into out. It returns true
// for a known tenant even when no role has a record; out then has just its EMP_ID set. What out
// already held is not cleared, so a caller who wants only this user's permissions passes a new
// record.
bool UserMgr::GetUserPower(const std::string& ssid, const std::string& userId, const EmpAllPowerPtr& out) const {
  if (!out) return false;
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  IdSet roles;
  tenant->GetUserRoleSet(userId, roles);
  out->EMP_ID = userId;
  // Roles only: grants to users or departments play no part.
  for (const auto& role : roles) {
    // A new record per role: GetEmpPower leaves it untouched when the role has none, so a reused
    // one would still hold the previous role's permissions.
    auto record = std::make_shared<EmpAllPower>();
    GetEmpPower(ssid, "3", role, record);
    // Stands in for the ignored result: a record that was not filled still has an empty EMP_ID.
    // With roles R1 and R2 and a record only for R2, just R2 is merged.
    if (!record->EMP_ID.empty()) out->MergeFunTypes(record->funTypes);
  }
  return true;
}

UserPackMgrPtr UserMgr::GetUserPackMgr(const std::string& ssid) const {
  // The registry lock is held while the container hands out its manager.
  const std::string k = key(ssid);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tenants_.find(k);
  // A key can be registered with an empty container pointer, so both cases must end in an empty
  // manager before the container is used.
  return found == tenants_.end() || !found->second ? UserPackMgrPtr() : found->second->GetUserPackMgr();
}

bool UserMgr::GetUserPackVersion(const std::string& ssid, const std::string& appType, std::string& version) const {
  const auto packs = GetUserPackMgr(ssid);
  return packs && packs->GetPackVersion(ssid, appType, version);
}

bool UserMgr::GetUserSkinVersion(const std::string& ssid, const std::string& appType, std::string& version) const {
  const auto packs = GetUserPackMgr(ssid);
  return packs && packs->GetSkinVersion(ssid, appType, version);
}

bool UserMgr::UpdateUserPackVersion(const std::string& ssid, const std::string& appType,
                                    const std::string& packType, const std::string& version) const {
  // Taken before the manager is fetched and held through the update, so the removals and other
  // operations that hold this tenant's maintenance lock can't run in between.
  const auto maintenance = LockMaintenance(ssid);
  const auto packs = GetUserPackMgr(ssid);
  return packs && packs->UpdateVersion(appType, packType, version);
}

// ---- single rows --------------------------------------------------------------------------------

namespace {

// Keeps apart a failed query, a query without rows, a row with too few columns and a usable row.
// The callers need the difference because they log only the missing row.
enum class RowRead { Failed, None, Short, Ok };

// Takes the first row and ignores further ones. row is written only on Ok, and Ok guarantees the
// asked number of columns, so callers may then index up to it without checking.
RowRead firstRow(WexCommon::DBManager& db, const std::string& ssid, const std::string& sql, std::size_t columns,
                 DBIO::Row& row) {
  DBIO::Rows rows;
  if (!db.SelectData(ssid, sql, rows)) return RowRead::Failed;
  if (rows.empty()) return RowRead::None;
  if (rows[0].size() < columns) return RowRead::Short;
  row = std::move(rows[0]);
  return RowRead::Ok;
}

// The text is passed as an argument to a fixed format, so a percent sign in it is not taken for a
// placeholder.
void logError(const char* text) { WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "%1%", text); }

}  // namespace

// Only for a tenant that is in the registry; otherwise the database isn't asked. The status
// condition is the one of LoadOrgInfoData, so a department whose status isn't 1 counts as missing.
// AddCacheOrg calls this before it takes the change lock, which keeps the query out of the locked
// part.
bool UserMgr::readOrgRow(const std::string& ssid, const std::string& orgId, DBIO::Row& row) const {
  if (!GetUserListItem(ssid)) return false;
  const RowRead read = firstRow(
      db(), ssid,
      std::string("SELECT ") + kOrgColumns + " FROM hs_dept WHERE DEPT_STATUS = 1 AND DEPT_ID = " + SqlQuoted(orgId),
      kOrgColumnCount, row);
  // Only a missing row is logged here; a failed query or a narrow row just gives false.
  if (read == RowRead::None)
    WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "GetOrgInfoDB: vecRes empty, ssid=%1%,orgid=%2%", ssid,
                                         orgId);
  return read == RowRead::Ok;
}

bool UserMgr::GetOrgInfoDB(const std::string& ssid, const std::string& orgId, const OrgItemPtr& org) const {
  DBIO::Row row;
  // A null target is turned away before any query, and org stays unchanged unless a full row was
  // read.
  if (!org || !readOrgRow(ssid, orgId, row)) return false;
  // Fills the plain fields only: members, sub-departments, roles and the department's XML are not
  // built, so this record is not a replacement for the cached one.
  fillOrg(*org, ssid, row);
  return true;
}

bool UserMgr::readRoleRow(const std::string& ssid, const std::string& roleId, DBIO::Row& row) const {
  if (!GetUserListItem(ssid)) return false;
  // No condition on ROLE_STATUS, as in LoadRoleInfoData: a role is found whatever its status, and
  // the caller reads the status from the row.
  const RowRead read = firstRow(
      db(), ssid, std::string("SELECT ") + kRoleColumns + " FROM hs_role WHERE ROLE_ID = " + SqlQuoted(roleId),
      kRoleColumnCount, row);
  if (read == RowRead::None) logError("GetRoleInfoDB: vecRes empty");
  return read == RowRead::Ok;
}

bool UserMgr::GetRoleInfoDB(const std::string& ssid, const std::string& roleId, const RoleItemPtr& role) const {
  DBIO::Row row;
  if (!role || !readRoleRow(ssid, roleId, row)) return false;
  fillRole(*role, row);
  return true;
}

namespace {

// The width asked for is that of kUserColumns, which is enough for fillUser but not for
// fillUserExtra.
bool readUser(WexCommon::DBManager& db, const std::string& ssid, const std::string& sql, DBIO::Row& row) {
  const RowRead read = firstRow(db, ssid, sql, kUserColumnCount, row);
  if (read == RowRead::None) logError("GetUserInfoDB: vecRes empty");
  return read == RowRead::Ok;
}

// Fills user only after the row has been read in full, then builds his XML from the new values. On
// false he is as before.
bool readUser(WexCommon::DBManager& db, const std::string& ssid, const std::string& sql, UserItem& user) {
  DBIO::Row row;
  if (!readUser(db, ssid, sql, row)) return false;
  fillUser(user, row);
  user.GenUserXmlData();
  return true;
}

}  // namespace

// Has no status condition, so it also finds a user with status 3, whom the bulk load leaves out.
// GetListedUserInfoDB is the variant that applies the load's condition.
bool UserMgr::readUserRow(const std::string& ssid, const std::string& userId, DBIO::Row& row) const {
  if (!GetUserListItem(ssid)) return false;
  return readUser(db(), ssid,
                  std::string("SELECT ") + kUserColumns + " FROM hs_user WHERE USER_ID = " + SqlQuoted(userId), row);
}

bool UserMgr::GetUserInfoDB(const std::string& ssid, const std::string& userId, const UserItemPtr& user) const {
  DBIO::Row row;
  if (!user || !readUserRow(ssid, userId, row)) return false;
  // The row is local and its text is moved into the user. Last offline date, department id,
  // password-change flag and level are not selected and keep the values user came with.
  fillUser(*user, row);
  user->GenUserXmlData();
  return true;
}

// Returns only users the bulk load would take: status 3 and NULL are left out. For such a user it
// logs an empty result and gives false, just as for an id that doesn't exist.
bool UserMgr::GetListedUserInfoDB(const std::string& ssid, const std::string& userId,
                                  const UserItemPtr& user) const {
  if (!user || !GetUserListItem(ssid)) return false;
  return readUser(db(), ssid,
                  std::string("SELECT ") + kUserColumns + " FROM hs_user WHERE USER_ID = " + SqlQuoted(userId) +
                      " AND (USER_STATUS > 3 OR USER_STATUS < 3)",
                  *user);
}

// Reads a user by login, limited to status 0 or 1, which is narrower than the reads by id. A
// missing login is not logged. The result is a new record with the row's fields only: no XML is
// built and no departments or roles are entered.
UserItemPtr UserMgr::GetUserInfoDBByLogin(const std::string& ssid, const std::string& login) const {
  if (!GetUserListItem(ssid)) return UserItemPtr();
  DBIO::Row r;
  // The login as the client sent it: quoted here, never by the caller.
  const std::string sql =
      "SELECT USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_ORDER_ID, USER_NOTE, USER_PICTURE, "
      "USER_OFFICE_PHONE, USER_MOBILE, USER_SHORT_NUMBER, USER_EMAIL, USER_JOB, USER_ADDRESS, USER_IS_SUPER, "
      "USER_FIRST_SPELL, USER_FULL_SPELL, USER_LOGINADDR, USER_LOGINMAC, USER_ROOM_NUMBER, USER_ADLDAPINFO, "
      "USER_SEX, USER_BIRTHDAY, USER_MODIFY_DATE, USER_DEVICE, USER_EXPIRE, USER_STATUS, LAST_OFFLINEDATE, "
      "USER_DEPTID, CHANGE_PWD FROM hs_user WHERE (USER_STATUS = 0 OR USER_STATUS = 1) AND USER_LOGIN = " +
      SqlQuoted(login);
  // 30 is the length of the select list above and must change with it, since the setters below
  // index up to r[29].
  if (firstRow(db(), ssid, sql, 30, r) != RowRead::Ok) return UserItemPtr();
  auto u = std::make_shared<UserItem>();
  u->SetUserID(r[0]);
  u->SetLogin(r[1]);
  u->SetUserName(r[2]);
  u->SetPwd(r[3]);
  u->SetPwdType(ParseLeadingInt32(r[4]));
  u->SetOrderID(ParseLeadingInt32(r[5]));
  u->SetNote(r[6]);
  u->SetPicture(r[7]);
  u->SetOfficePhone(r[8]);
  u->SetMobile(r[9]);
  u->SetShortNumber(r[10]);
  u->SetEmail(r[11]);
  u->SetJob(r[12]);
  u->SetAddress(r[13]);
  u->SetIsSuper(ParseLeadingInt32(r[14]));
  // From here the positions differ from fillUser: USER_STATUS comes after USER_EXPIRE in this
  // query. r[15] is the first spell here and the status there, so fillUser can't be used on this
  // row.
  u->SetFirstSpell(r[15]);
  u->SetFullSpell(r[16]);
  u->SetLoginAddr(r[17]);
  u->SetLoginMac(r[18]);
  u->SetRoomNumber(r[19]);
  u->SetAdLdapInfo(r[20]);
  u->SetSex(ParseLeadingInt32(r[21]));
  u->SetBirthday(r[22]);
  u->SetModifyDate(ParseLeadingInt(r[23]));
  u->SetDevice(r[24]);
  u->SetExpire(ParseLeadingInt(r[25]));
  // The status, at r[15] in kUserColumns, is at r[26] in this query. The three values after it are
  // the extra columns without USER_LEVEL, so the level is not set.
  u->SetStatus(ParseLeadingInt32(r[26]));
  u->SetLastOffDate(r[27]);
  u->SetDeptID(r[28]);
  u->SetChangePwdColumn(r[29]);
  return u;
}

bool UserMgr::GetOrgMemberInfoDB(const std::string& ssid, const std::string& orgId, const std::string& userId,
                                 const OrgMemberItemPtr& member) const {
  if (!member) return false;
  const auto tenant = GetUserListItem(ssid);
  // The department has to be in the cache, but the user need not be; a department the cache
  // doesn't know ends the call without a query.
  if (!tenant || !tenant->GetOrgItem(orgId, false)) return false;
  DBIO::Row row;
  // row[0] is looked at only after Ok, when the row is known to be wide enough. An empty
  // department id counts as no membership.
  if (firstRow(db(), ssid,
               std::string("SELECT ") + kMemberColumns + " FROM hs_user_tree WHERE DEPT_ID = " + SqlQuoted(orgId) +
                   " AND USER_ID = " + SqlQuoted(userId),
               kMemberColumnCount, row) != RowRead::Ok ||
      row[0].empty())
    return false;
  // Gives name, position and order as stored in hs_user_tree. Status, modify date and user XML
  // stay as the caller's member had them.
  fillMember(*member, row);
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
