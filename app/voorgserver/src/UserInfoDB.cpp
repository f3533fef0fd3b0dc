// Single user fields read and written straight on the tenant's hs_user, one
// user at a time, with the short-lived cache of what was read.
#include "UserInfoFields.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::CompareNoCase;
using WexCommon::SqlQuoted;

namespace {

// The GetDBType value for which date columns are wrapped in to_char on reading and to_date on
// writing.
constexpr int32_t kOracle = 3;

// Fields a user may not set on his own record: who he is, whether he is
// active, his security level and his home department are the
// administration's.
bool isProtectedField(const std::string& key) {
  // ID is listed here although the 206 handler accepts it: it passes that check and is then
  // dropped from the update.
  static const char* const protectedKeys[] = {"ID", "LOGIN", "STATUS", "SECLEVEL", "DEPTID"};
  for (const char* k : protectedKeys)
    if (CompareNoCase(key, k) == 0) return true;
  return false;
}

}  // namespace

// Keeps the order of the list and drops keys without a column, so "NAME,DEPTINFO,SEX" gives
// USER_Name and USER_SEX. A key named twice is kept twice.
std::vector<UserMgr::UserFieldColumn> UserMgr::ParseUserFieldList(const std::string& keyList) {
  std::vector<UserFieldColumn> fields;
  std::string rest = keyList;
  std::string key;
  while (WexCommon::PopToken(rest, key, ",")) {
    UserFieldColumn f;
    if (!GetUserFieldColumn(key, f.column, f.type)) continue;
    f.key = key;
    fields.push_back(std::move(f));
  }
  return fields;
}

// Values are matched to keys by position, so the SELECT list must be built from the same fields
// vector, in the same order, as the loop that fills out.
bool UserMgr::SelectUserInfoColumns(const std::string& ssid, const std::string& userId,
                                    const std::string& keyList, TextMap& out) {
  const auto fields = ParseUserFieldList(keyList);
  if (fields.empty() || userId.empty()) return false;
  const bool oracle = db().GetDBType(ssid) == kOracle;
  std::string expressions;
  for (const auto& f : fields) {
    if (!expressions.empty()) expressions += ", ";
    // The column names come from the constant field table, never from the
    // request.
    if (oracle && f.type == kFieldDate) {
      expressions += "to_char(" + f.column + ", 'YYYY-MM-DD HH24:MI:SS')";
    } else {
      expressions += f.column;
    }
  }
  DBIO::Rows rows;
  if (!db().SelectData(ssid, "SELECT " + expressions + " FROM hs_user WHERE USER_ID = " + SqlQuoted(userId), rows) ||
      rows.empty() || rows[0].empty())
    return false;
  const DBIO::Row& values = rows[0];
  // Guards the indexing below: each field needs its value in the row.
  if (values.size() != fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) out[fields[i].key] = values[i];
  return true;
}

bool UserMgr::LoadUserBaseInfoDB(const std::string& ssid, const std::string& userId, const std::string& keyList,
                                 const UserBaseInfoPtr& out) {
  if (!out) return false;
  TextMap fields;
  if (!SelectUserInfoColumns(ssid, userId, keyList, fields)) return false;
  out->SetUserId(userId);
  out->SetFields(fields);
  return true;
}

// Pass a fresh record as out. Both the cache copy and the database read add to the fields it
// already holds, and the signature covers them all, so leftovers would make the cached record miss
// later requests for the same key list.
bool UserMgr::GetUserBaseInfo(const std::string& ssid, const std::string& userId, const std::string& keyList,
                              const UserBaseInfoPtr& out) {
  if (!out) return false;
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  const UserBaseInfoPtr cached = tenant->GetUserBaseInfo(userId);
  if (cached && cached->IsValid(keyList)) {
    *out = *cached;
    return true;
  }
  if (!LoadUserBaseInfoDB(ssid, userId, keyList, out)) return false;
  tenant->AddUserBaseInfo(out);
  return true;
}

// Protected keys and keys without a column are skipped silently; the call fails only if nothing is
// left to assign. The caller can read from out which fields were really written.
bool UserMgr::SetUserInfoDB(const std::string& ssid, const std::string& userId, const std::string& fieldXml,
                            const UserBaseInfoPtr& out) {
  if (!out || !GetUserListItem(ssid)) return false;
  TextMap fields;
  WexCommon::ParseUserInfoXml(fieldXml, fields);
  const bool oracle = db().GetDBType(ssid) == kOracle;
  std::string assignments;
  for (const auto& f : fields) {
    if (isProtectedField(f.first)) continue;
    std::string column;
    int32_t type = 0;
    if (!GetUserFieldColumn(f.first, column, type)) continue;
    // out is filled before the update runs, so after a false return it may hold values that were
    // never stored and must be dropped.
    out->SetField(f.first, f.second);
    if (!assignments.empty()) assignments += ", ";
    if (oracle && type == kFieldDate) {
      assignments += column + " = to_date(" + SqlQuoted(f.second) + ", 'YYYY-MM-DD')";
    } else {
      assignments += column + " = " + SqlQuoted(f.second);
    }
  }
  // Has to be tested before the modify date is appended, or a text with no writable field would
  // still update the row.
  if (assignments.empty()) return false;
  assignments += ", USER_MODIFY_DATE = " + std::to_string(WexUtils::Utils::instance().DateTimeMsecs());
  if (!db().UpdateData(ssid, "UPDATE hs_user SET " + assignments + " WHERE USER_ID = " + SqlQuoted(userId)))
    return false;
  out->SetUserId(userId);
  // SetField leaves the signature alone, so without this call the record would not match any key
  // list in IsValid.
  out->UpdateSignature();
  return true;
}

// Writes the one column only: neither USER_MODIFY_DATE nor a cached record is touched here.
bool UserMgr::UpdateUserInfoDB(const std::string& ssid, const std::string& userId, const std::string& column,
                               const std::string& value) {
  // Column and value apart: only a plain name may stand as the column.
  if (!DBIO::isPlainIdentifier(column)) return false;
  return db().UpdateData(ssid, "UPDATE hs_user SET " + column + " = " + SqlQuoted(value) +
                                   " WHERE USER_ID = " + SqlQuoted(userId));
}

// For an unknown tenant the record is silently not kept.
void UserMgr::SetUserBaseInfo(const std::string& ssid, const UserBaseInfoPtr& info) {
  if (const auto tenant = GetUserListItem(ssid)) tenant->AddUserBaseInfo(info);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
