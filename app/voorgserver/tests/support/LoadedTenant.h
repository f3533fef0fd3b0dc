// The seeded tenant T1 of the directory rig, loaded, with a log capture, a
// directory clock of the test's own and short ways to read the cache and
// the tenant's rows: what the maintenance tests change and check.
#pragma once

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "DirectoryPeriods.h"
#include "DirectoryRig.h"

namespace directorytest {

class LoadedTenant : public ::testing::Test {
 protected:
  void SetUp() override {
    setDirectoryClock([this] { return now.load(); });
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(users.InitCacheMemData("T1"));
  }
  void TearDown() override { setDirectoryClock(nullptr); }

  UserListItemPtr tenant() { return users.GetUserListItem("T1"); }
  UserItemPtr user(const std::string& id) { return tenant()->GetUserItem(id, false); }
  OrgItemPtr org(const std::string& id) { return tenant()->GetOrgItem(id, false); }
  RoleItemPtr role(const std::string& id) { return tenant()->GetRoleItem(id, false); }
  IdSet orgIdsOf(const std::string& userId) {
    const auto u = user(userId);
    return u ? u->OrgIds() : IdSet{"<no user>"};
  }
  IdSet roleIdsOf(const std::string& userId) {
    const auto u = user(userId);
    return u ? u->RoleIds() : IdSet{"<no user>"};
  }
  IdSet roleUsers(const std::string& roleId) {
    IdSet ids;
    if (const auto r = role(roleId)) r->GetMemberUserIds(ids);
    return ids;
  }
  IdSet roleOrgs(const std::string& roleId) {
    IdSet ids;
    if (const auto r = role(roleId)) r->GetMemberOrgIds(ids);
    return ids;
  }
  bool hasMember(const std::string& orgId, const std::string& userId) {
    const auto o = org(orgId);
    return o && o->GetOrgMemberItem(userId) != nullptr;
  }
  // One column of one row; "<none>" when no row matches.
  std::string column(const std::string& sql) {
    const auto rows = db.query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }
  std::string userColumn(const std::string& name, const std::string& userId) {
    return column("SELECT " + name + " FROM hs_user WHERE USER_ID = " + SqlQuoted(userId));
  }
  std::size_t count(const std::string& table, const std::string& where = "1 = 1") {
    return static_cast<std::size_t>(std::stoul(column("SELECT COUNT(*) FROM " + table + " WHERE " + where)));
  }
  void exec(const std::string& sql) { execPlain(db, sql); }

  std::atomic<int64_t> now{1700000000};
  LogCapture log;
  DirectoryRig d;
  const wextest::TestDatabase& db = d.addTenant("T1");
  UserMgr& users = d.users();
};

}  // namespace directorytest
