// The employee search's reads: users, departments, groups and the
// searching user's personal contacts whose fields contain a text, straight
// from the tenant database (the cache only tells that the tenant is
// loaded). The text is a quoted literal inside '%text%': its own % and _
// keep their pattern meaning, and a backslash is an ordinary character.
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::SqlQuoted;

namespace {

const char* const kHitColumns =
    "hs_user.USER_ID, hs_user.USER_NAME, hs_user.USER_LOGIN, hs_user.USER_SEX, hs_user.USER_PICTURE, "
    "hs_user.USER_NOTE";
constexpr std::size_t kHitColumnCount = 6;

// The pattern of a text contained. Quotes are doubled (the sessions run
// with NO_BACKSLASH_ESCAPES, so that is the whole escape of the literal);
// LIKE itself still takes a backslash as its escape in MariaDB, and in
// some other dialects, so the escape is named and a backslash of the text
// doubled: it then matches itself everywhere.
std::string contains(const std::string& text) {
  std::string pattern = "%";
  for (char c : text) {
    if (c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return SqlQuoted(pattern) + " ESCAPE '\\'";
}

// One of the user's searchable fields contains the text.
std::string userMatches(const std::string& text, bool withId) {
  const std::string p = contains(text);
  std::string sql = "(";
  if (withId) sql += "hs_user.USER_ID LIKE " + p + " OR ";
  return sql + "hs_user.USER_NAME LIKE " + p + " OR hs_user.USER_LOGIN LIKE " + p + " OR hs_user.USER_MOBILE LIKE " +
         p + " OR hs_user.USER_JOB_NUMBER LIKE " + p + " OR hs_user.USER_EMAIL LIKE " + p + ")";
}

std::string inList(const IdSet& ids) {
  std::string sql = "(";
  for (const auto& id : ids) sql += (sql.size() > 1 ? ", " : "") + SqlQuoted(id);
  return sql + ")";
}

// The hit columns from the tables and conditions given, the first rows by
// ascending user id in the database's own way of limiting a result.
std::string limitedUserSelect(const std::string& dbtype, const std::string& fromWhere) {
  const std::string limit = std::to_string(UserMgr::kSearchUserLimit);
  const std::string ordered = std::string(kHitColumns) + " " + fromWhere + " ORDER BY hs_user.USER_ID";
  if (dbtype == "sqlserver") return "SELECT TOP " + limit + " " + ordered;
  // ROWNUM is numbered before ORDER BY applies: the limit wraps the
  // ordered query.
  if (WexCommon::DBManager::IsOracleType(dbtype))
    return "SELECT * FROM (SELECT " + ordered + ") WHERE ROWNUM <= " + limit;
  if (dbtype == "kdb" || dbtype == "kingbase" || dbtype == "dm" || dbtype == "dm7")
    return "SELECT " + ordered + " LIMIT " + limit;
  return "SELECT " + ordered + " limit 0," + limit;
}

}  // namespace

std::string UserMgr::SearchUserStatement(const std::string& dbtype, const std::string& text) {
  return limitedUserSelect(dbtype, "FROM hs_user WHERE hs_user.USER_STATUS = 1 AND " + userMatches(text, false));
}

std::string UserMgr::SearchUserInOrgsStatement(const std::string& dbtype, const std::string& text,
                                               const IdSet& orgIds) {
  // A user in several of the departments may fill several rows; he is one
  // hit.
  return limitedUserSelect(dbtype,
                           "FROM hs_user INNER JOIN hs_user_tree ON hs_user.USER_ID = hs_user_tree.USER_ID WHERE "
                           "hs_user.USER_STATUS = 1 AND hs_user_tree.DEPT_ID IN " +
                               inList(orgIds) + " AND " + userMatches(text, false));
}

bool UserMgr::searchUsers(const std::string& ssid, const std::string& sql, HsItemMap& out) const {
  DBIO::Rows rows;
  if (!db().SelectData(ssid, sql, rows)) return false;
  for (const auto& r : rows) {
    if (r.size() < kHitColumnCount) break;
    auto hit = std::make_shared<HsItem>();
    hit->SetType(1);
    hit->SetId(r[0]);
    hit->SetName(r[1]);
    hit->SetLogin(r[2]);
    hit->SetSex(WexCommon::ParseLeadingInt32(r[3]));
    hit->SetPicture(r[4]);
    hit->SetNote(r[5]);
    out[WexCommon::ToUpperCopy(r[0])] = std::move(hit);
  }
  return true;
}

bool UserMgr::searchHits(const std::string& ssid, const std::string& sql, int32_t type, HsItemList& out) const {
  DBIO::Rows rows;
  if (!db().SelectData(ssid, sql, rows)) return false;
  const std::size_t columns = type == 4 ? 4 : 2;
  for (const auto& r : rows) {
    if (r.size() < columns) break;
    auto hit = std::make_shared<HsItem>();
    hit->SetType(type);
    hit->SetId(r[0]);
    hit->SetName(r[1]);
    if (type == 4) {
      hit->SetPicture(r[2]);
      hit->SetNotice(r[3]);
    }
    out.push_back(std::move(hit));
  }
  return true;
}

bool UserMgr::SearchUserDB(const std::string& ssid, const std::string& text, HsItemMap& out) const {
  if (!GetUserListItem(ssid)) return false;
  return searchUsers(ssid, SearchUserStatement(sys().GetDbSettings().dbtype, text), out);
}

bool UserMgr::SearchUserInOrgsDB(const std::string& ssid, const std::string& text, const IdSet& orgIds,
                                 HsItemMap& out) const {
  if (!GetUserListItem(ssid)) return false;
  if (orgIds.empty()) return true;
  return searchUsers(ssid, SearchUserInOrgsStatement(sys().GetDbSettings().dbtype, text, orgIds), out);
}

bool UserMgr::SearchFriendDB(const std::string& ssid, const std::string& userId, const std::string& text,
                             HsItemMap& out) const {
  if (!GetUserListItem(ssid)) return false;
  return searchUsers(ssid,
                     std::string("SELECT ") + kHitColumns +
                         " FROM hs_user INNER JOIN hs_friend ON hs_user.USER_ID = hs_friend.FRIEND_ID WHERE "
                         "hs_friend.USER_ID = " +
                         SqlQuoted(userId) + " AND hs_user.USER_STATUS = 1 AND " + userMatches(text, true),
                     out);
}

bool UserMgr::SearchOrgDB(const std::string& ssid, const std::string& text, HsItemList& out) const {
  if (!GetUserListItem(ssid)) return false;
  return searchHits(ssid, "SELECT DEPT_ID, DEPT_NAME FROM hs_dept WHERE DEPT_STATUS = 1 AND DEPT_NAME LIKE " +
                              contains(text),
                    2, out);
}

bool UserMgr::SearchOrgInOrgsDB(const std::string& ssid, const std::string& text, const IdSet& orgIds,
                                HsItemList& out) const {
  if (!GetUserListItem(ssid)) return false;
  if (orgIds.empty()) return true;
  return searchHits(ssid,
                    "SELECT DEPT_ID, DEPT_NAME FROM hs_dept WHERE DEPT_STATUS = 1 AND DEPT_ID IN " + inList(orgIds) +
                        " AND DEPT_NAME LIKE " + contains(text),
                    2, out);
}

bool UserMgr::SearchGroupDB(const std::string& ssid, const std::string& text, HsItemList& out) const {
  if (!GetUserListItem(ssid)) return false;
  return searchHits(ssid,
                    "SELECT hs_group.GROUP_ID, hs_group.GROUP_NAME, hs_group.GROUP_PHOTO, "
                    "hs_group_notice.NOTICE_CONTENT FROM hs_group LEFT OUTER JOIN hs_group_notice ON "
                    "hs_group.GROUP_NOTICEID = hs_group_notice.NOTICE_ID WHERE hs_group.GROUP_STATUS = 1 AND "
                    "hs_group.GROUP_NAME LIKE " +
                        contains(text),
                    4, out);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
