// The generated tenant the organisation server's benchmarks run on: 50,000
// users, 5,000 departments (one of 5,000 members), 60,000 memberships, 200
// roles, personal contacts, brands for a fifth of the users and 20,000
// change-log rows, in a private MariaDB started for the run, opened through
// a SysDataMgr and a DBManager of the benchmark's own; and the raw
// Connector/C reads the benchmarks compare with.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>

#include "../support/RowInserter.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "db/MariaDbFixture.h"
#include "support/BackendRig.h"

namespace orgbench {

using namespace TorvikServer::VOOrgServer;
using TorvikServer::WexCommon::DBIOFactory;
using TorvikServer::WexCommon::DBManager;
using TorvikServer::WexCommon::SysDataMgr;

const char* const kTenant = "BENCHORG";
const int kUsers = 50000;
const int kDepts = 5000;
const int kRoles = 200;
const int64_t kClientTime = 5000000;

using wexbench::pad;
inline std::string userId(int i) { return "U" + pad(i, 5); }
inline std::string deptId(int i) { return "D" + pad(i, 4); }
inline std::string q(const std::string& s) { return "'" + s + "'"; }

using Inserter = wexbench::RowInserter;

inline void generate(const wextest::TestDatabase& t) {
  {
    Inserter depts(t, "INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_CODE, DEPT_ORDER_ID, "
                      "DEPT_PARENT_ID)");
    for (int i = 0; i < kDepts; ++i)
      depts.add(q(deptId(i)) + ",'D0000'," + q("Department " + std::to_string(i) + (i % 7 ? "" : " & Co")) + "," +
                q("c" + std::to_string(i)) + "," + std::to_string(i % 100) + "," + q(i ? deptId((i - 1) / 10) : ""));
  }
  {
    Inserter users(t, "INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_ORDER_ID, USER_NOTE, "
                      "USER_PICTURE, USER_OFFICE_PHONE, USER_MOBILE, USER_EMAIL, USER_JOB, USER_STATUS, "
                      "USER_FIRST_SPELL, USER_FULL_SPELL, USER_SEX, USER_MODIFY_DATE, USER_DEPTID)");
    for (int i = 0; i < kUsers; ++i) {
      const std::string n = pad(i, 5);
      users.add(q(userId(i)) + "," + q("user" + n) + "," + q("User " + n) + ",'0123456789abcdef0123456789abcdef'," +
                std::to_string(i % 500) + "," + q(i % 10 ? "" : "note of " + n) + "," + q("/pic/" + n + ".png") +
                ",'010-555-" + n + "','138" + n + "000'," + q("user" + n + "@example.com") + ",'Engineer'," +
                std::to_string(i % 50 == 0 ? 2 : i % 3 == 0 ? 1 : 0) + ",'u','user" + n + "'," +
                std::to_string(i % 3) + "," + std::to_string(1000 + i) + "," + q(deptId(1)));
    }
  }
  {
    // One department of 5,000 members; every other user in one department;
    // the first 10,000 users in a second one.
    Inserter tree(t, "INSERT INTO hs_user_tree (DEPT_ID, DEPT_CODE, USER_ID, USER_NAME, POSITION_ID, USER_ORDER_ID)");
    for (int i = 0; i < kUsers; ++i) {
      const int dept = i < 5000 ? 1 : 2 + i % (kDepts - 2);
      tree.add(q(deptId(dept)) + ",''," + q(userId(i)) + "," + q("User " + pad(i, 5)) + "," +
               q(i % 4 ? "" : "P1") + "," + std::to_string(i % 1000));
    }
    for (int i = 0; i < 10000; ++i)
      tree.add(q(deptId(2 + (i * 7) % (kDepts - 2))) + ",''," + q(userId(i)) + "," + q("User " + pad(i, 5)) +
               ",''," + std::to_string(i % 1000));
  }
  {
    Inserter roles(t, "INSERT INTO hs_role (ROLE_ID, ROLE_NAME, ROLE_STATUS)");
    for (int r = 0; r < kRoles; ++r) roles.add(q("R" + pad(r, 3)) + "," + q(r ? "role " + std::to_string(r) : "everyone") + ",1");
    Inserter members(t, "INSERT INTO hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE)");
    for (int i = 0; i < kUsers; ++i) members.add(q("m" + std::to_string(i)) + "," + q("R" + pad(1 + i % (kRoles - 1), 3)) + "," + q(userId(i)) + ",1");
    for (int r = 1; r < kRoles; ++r) members.add(q("md" + std::to_string(r)) + "," + q("R" + pad(r, 3)) + "," + q(deptId(r * 20)) + ",2");
    Inserter ace(t, "INSERT INTO hs_role_ace (GID, ROLE_ID, EMP_ID, EMP_TYPE, ACE_POWER)");
    for (int i = 0; i < kDepts; ++i) ace.add(q("e" + std::to_string(i)) + ",'R000'," + q(deptId(i)) + ",'2',1");
    for (int r = 1; r < kRoles; ++r)
      for (int k = 0; k < 20; ++k) ace.add(q("a" + std::to_string(r) + "_" + std::to_string(k)) + "," + q("R" + pad(r, 3)) + "," + q(deptId((r * 37 + k) % kDepts)) + ",'2',1");
    Inserter power(t, "INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE)");
    for (int r = 0; r < kRoles; ++r)
      for (int f = 0; f < 3; ++f) power.add(q("p" + std::to_string(r) + "_" + std::to_string(f)) + "," + q("R" + pad(r, 3)) + ",3," + q("fun" + std::to_string(f)) + ",'client','1'");
  }
  {
    Inserter groups(t, "INSERT INTO hs_friend_group (GROUP_ID, GROUP_NAME, USER_ID)");
    Inserter friends(t, "INSERT INTO hs_friend (GID, USER_ID, FRIEND_ID, GROUP_ID)");
    for (int u = 0; u < 2000; ++u) {
      groups.add(q("G" + std::to_string(u)) + ",'Friends'," + q(userId(u)));
      for (int k = 0; k < 5; ++k)
        friends.add(q("f" + std::to_string(u) + "_" + std::to_string(k)) + "," + q(userId(u)) + "," + q(userId((u * 13 + k + 1) % kUsers)) + "," + q("G" + std::to_string(u)));
    }
  }
  {
    Inserter brands(t, "INSERT INTO hs_brand (BRAND_ID, BRAND_NAME)");
    for (int b = 0; b < 20; ++b) brands.add(q("B" + std::to_string(b)) + "," + q("Brand " + std::to_string(b)));
    Inserter brandUsers(t, "INSERT INTO hs_brand_user (BRAND_ID, USER_ID)");
    for (int i = 0; i < kUsers; i += 5) brandUsers.add(q("B" + std::to_string(i % 20)) + "," + q(userId(i)));
  }
  {
    // 20,000 change records: old member additions everywhere, and after the
    // client's time an update and two member changes in 50 departments (1%).
    Inserter log(t, "INSERT INTO hs_emp_operlog (EMP_ID, EMP_TYPE, OPER_TYPE, OPER_DATE, EMP_SUB_ID, EMP_SUB_TYPE)");
    log.add("'D0000',2,0,500,'',0");
    for (int i = 0; i < 20000 - 151; ++i)
      log.add(q(deptId(i % kDepts)) + ",2,4," + std::to_string(1000 + i) + "," + q(userId(i % kUsers)) + ",1");
    for (int k = 0; k < 50; ++k) {
      const int dept = 2 + k * 97;
      log.add(q(deptId(dept)) + ",2,2," + std::to_string(kClientTime + 10 + k) + ",'',0");
      log.add(q(deptId(dept)) + ",2,2," + std::to_string(kClientTime + 100 + k) + "," + q(userId(5000 + dept)) + ",1");
      log.add(q(deptId(dept)) + ",2,5," + std::to_string(kClientTime + 200 + k) + ",'U99999',1");
    }
  }
}

// Every row of a statement through Connector/C, as the database library
// would hand them over.
inline DBIO::Rows readDirect(MYSQL* direct, const std::string& sql) {
  DBIO::Rows rows;
  if (mysql_real_query(direct, sql.data(), sql.size()) != 0) return rows;
  MYSQL_RES* res = mysql_store_result(direct);
  if (!res) return rows;
  const unsigned int fields = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    DBIO::Row r;
    r.reserve(fields);
    for (unsigned int i = 0; i < fields; ++i) r.emplace_back(row[i] ? row[i] : "");
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return rows;
}

// The databases, generated, with the directory manager wired to them.
class GeneratedTenant {
 public:
  // factory: the back ends the DBManager makes (empty: the library's).
  explicit GeneratedTenant(DBIOFactory factory = DBIOFactory())
      : system_(new wextest::TestDatabase("benchorgsys")), tenant_(new wextest::TestDatabase("benchorg", true)) {
    generate(*tenant_);
    sys.reset(new SysDataMgr());
    db.reset(new DBManager(sys.get(), std::move(factory)));
    sys->SetDBManager(db.get());
    sys->SetDbSettings(backendtest::mariaDbSettings(system_->name()));
    system_->exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" + q(kTenant) +
                  ",'Bench'," + q(tenant_->name()) + ",1)");
  }
  ~GeneratedTenant() {
    if (direct) mysql_close(direct);
    UserMgr::instance().RemoveUserListItem(kTenant);
    UserMgr::instance().SetDBManager(nullptr);
    UserMgr::instance().SetSysDataMgr(nullptr);
    db.reset();
    sys.reset();
  }
  GeneratedTenant(const GeneratedTenant&) = delete;
  GeneratedTenant& operator=(const GeneratedTenant&) = delete;

  // The system database first (its back end is the first the factory
  // makes), then the tenants', the directory manager and a direct
  // connection to the tenant database.
  bool openSystem() { return db->InitDBManager(); }
  bool openTenants() {
    if (!sys->InitData() || !db->InitSaasDBManager()) return false;
    UserMgr::InitUserInfoNameData();
    UserMgr::instance().SetDBManager(db.get());
    UserMgr::instance().SetSysDataMgr(sys.get());
    direct = wextest::connectMariaDb(wextest::MariaDbFixture::instance().endpoint(), tenant_->name());
    // The statements are written for the pools' sessions, which take
    // doubled quotes as the whole escape.
    static const char kMode[] =
        "SET SESSION sql_mode=CONCAT_WS(',',NULLIF(@@SESSION.sql_mode,''),'NO_BACKSLASH_ESCAPES')";
    return direct != nullptr && mysql_real_query(direct, kMode, sizeof(kMode) - 1) == 0;
  }
  UserListItemPtr tenant() const { return UserMgr::instance().GetUserListItem(kTenant); }
  DBIO::Rows read(const std::string& sql) const { return readDirect(direct, sql); }

  std::unique_ptr<SysDataMgr> sys;
  std::unique_ptr<DBManager> db;
  MYSQL* direct = nullptr;

 private:
  std::unique_ptr<wextest::TestDatabase> system_, tenant_;
};

}  // namespace orgbench
