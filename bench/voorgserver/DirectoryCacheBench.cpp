// The organisation server's directory cache on a generated tenant: 50,000
// users, 5,000 departments (one of 5,000 members), 60,000 memberships, 200
// roles, personal contacts, brands for a fifth of the users and 20,000
// change-log rows, in a private MariaDB started for the run.
//
//   - InitCacheMemData against the same SELECTs (recorded during a build)
//     read through Connector/C into rows of strings: target at most 3x.
//     Measured as a rebuild (the replaced directory freed by the build, as
//     the six-hourly reload does) and as a first build.
//   - Heap in use per cached user (mallinfo2 after minus before the first
//     build, over 50,000): target at most 4 KB.
//   - GenAllOrgXml, visibility off and on, against Utils::MD5Encrypt of its
//     own output: target at most 3x.
//   - GetOrgSyncXml for a client holding every department with 1% of them
//     changed, against the full list: target at most 0.5x.
#include <malloc.h>
#include <mysql.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "../support/RowInserter.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "db/MariaDbFixture.h"
#include "support/BackendRig.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::VOOrgServer;
using TorvikServer::WexCommon::DBManager;
using TorvikServer::WexCommon::SysDataMgr;
using TorvikServer::WexCommon::SysSaasConfigItem;

namespace {

const char* const kTenant = "BENCHORG";
const int kUsers = 50000;
const int kDepts = 5000;
const int kRoles = 200;
const int64_t kClientTime = 5000000;

// Records the SELECTs a build sends to the tenant database; everything is
// passed on to the real back end.
class RecordingDBIO : public DBIO {
 public:
  explicit RecordingDBIO(DBIOPtr inner) : inner_(std::move(inner)) {}
  bool recording = false;
  std::vector<std::string> selects;

  bool initConnectionPool(const std::string& h, const std::string& u, const std::string& p, const std::string& d,
                          const uint64_t& size, const uint64_t& port) override {
    return inner_->initConnectionPool(h, u, p, d, size, port);
  }
  void close() override { inner_->close(); }
  Rows selectData(const std::string& s, int32_t& code) override {
    note(s);
    return inner_->selectData(s, code);
  }
  Rows selectData(const std::string& s) override {
    note(s);
    return inner_->selectData(s);
  }
  Row selectDataRow(const std::string& s) override {
    note(s);
    return inner_->selectDataRow(s);
  }
  bool insertData(const std::string& s, int32_t& code) override { return inner_->insertData(s, code); }
  bool insertData(const std::string& s) override { return inner_->insertData(s); }
  bool deleteData(const std::string& s) override { return inner_->deleteData(s); }
  bool updateData(const std::string& s) override { return inner_->updateData(s); }
  bool execData(const std::string& s, ConnPtr c, int32_t& code) override { return inner_->execData(s, c, code); }
  ConnPtr connection() override { return inner_->connection(); }
  void releaseConnection(ConnPtr c) override { inner_->releaseConnection(c); }
  void checkDbConnections() override { inner_->checkDbConnections(); }
  bool beginTransaction(ConnPtr c) override { return inner_->beginTransaction(c); }
  bool commitTransaction(ConnPtr c) override { return inner_->commitTransaction(c); }
  bool rollBack(ConnPtr c) override { return inner_->rollBack(c); }

 private:
  void note(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (recording) selects.push_back(s);
  }
  std::mutex mutex_;
  DBIOPtr inner_;
};

struct Setup {
  std::unique_ptr<wextest::TestDatabase> system, tenant;
  std::unique_ptr<SysDataMgr> sys;
  std::unique_ptr<DBManager> db;
  std::shared_ptr<RecordingDBIO> tenantDbio;
  MYSQL* direct = nullptr;
  std::string allOrgIds;
  double bytesPerUser = 0;
};
Setup* gSetup = nullptr;

std::string userId(int i) { return "U" + wexbench::pad(i, 5); }
std::string deptId(int i) { return "D" + wexbench::pad(i, 4); }
std::string q(const std::string& s) { return "'" + s + "'"; }

void generate(const wextest::TestDatabase& t) {
  {
    wexbench::RowInserter depts(t, "INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_CODE, DEPT_ORDER_ID, "
                      "DEPT_PARENT_ID)");
    for (int i = 0; i < kDepts; ++i)
      depts.add(q(deptId(i)) + ",'D0000'," + q("Department " + std::to_string(i) + (i % 7 ? "" : " & Co")) + "," +
                q("c" + std::to_string(i)) + "," + std::to_string(i % 100) + "," + q(i ? deptId((i - 1) / 10) : ""));
  }
  {
    wexbench::RowInserter users(t, "INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_ORDER_ID, USER_NOTE, "
                      "USER_PICTURE, USER_OFFICE_PHONE, USER_MOBILE, USER_EMAIL, USER_JOB, USER_STATUS, "
                      "USER_FIRST_SPELL, USER_FULL_SPELL, USER_SEX, USER_MODIFY_DATE, USER_DEPTID)");
    for (int i = 0; i < kUsers; ++i) {
      const std::string n = wexbench::pad(i, 5);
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
    wexbench::RowInserter tree(t, "INSERT INTO hs_user_tree (DEPT_ID, DEPT_CODE, USER_ID, USER_NAME, POSITION_ID, USER_ORDER_ID)");
    for (int i = 0; i < kUsers; ++i) {
      const int dept = i < 5000 ? 1 : 2 + i % (kDepts - 2);
      tree.add(q(deptId(dept)) + ",''," + q(userId(i)) + "," + q("User " + wexbench::pad(i, 5)) + "," +
               q(i % 4 ? "" : "P1") + "," + std::to_string(i % 1000));
    }
    for (int i = 0; i < 10000; ++i)
      tree.add(q(deptId(2 + (i * 7) % (kDepts - 2))) + ",''," + q(userId(i)) + "," + q("User " + wexbench::pad(i, 5)) +
               ",''," + std::to_string(i % 1000));
  }
  {
    wexbench::RowInserter roles(t, "INSERT INTO hs_role (ROLE_ID, ROLE_NAME, ROLE_STATUS)");
    for (int r = 0; r < kRoles; ++r) roles.add(q("R" + wexbench::pad(r, 3)) + "," + q(r ? "role " + std::to_string(r) : "everyone") + ",1");
    wexbench::RowInserter members(t, "INSERT INTO hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE)");
    for (int i = 0; i < kUsers; ++i) members.add(q("m" + std::to_string(i)) + "," + q("R" + wexbench::pad(1 + i % (kRoles - 1), 3)) + "," + q(userId(i)) + ",1");
    for (int r = 1; r < kRoles; ++r) members.add(q("md" + std::to_string(r)) + "," + q("R" + wexbench::pad(r, 3)) + "," + q(deptId(r * 20)) + ",2");
    wexbench::RowInserter ace(t, "INSERT INTO hs_role_ace (GID, ROLE_ID, EMP_ID, EMP_TYPE, ACE_POWER)");
    for (int i = 0; i < kDepts; ++i) ace.add(q("e" + std::to_string(i)) + ",'R000'," + q(deptId(i)) + ",'2',1");
    for (int r = 1; r < kRoles; ++r)
      for (int k = 0; k < 20; ++k) ace.add(q("a" + std::to_string(r) + "_" + std::to_string(k)) + "," + q("R" + wexbench::pad(r, 3)) + "," + q(deptId((r * 37 + k) % kDepts)) + ",'2',1");
    wexbench::RowInserter power(t, "INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE)");
    for (int r = 0; r < kRoles; ++r)
      for (int f = 0; f < 3; ++f) power.add(q("p" + std::to_string(r) + "_" + std::to_string(f)) + "," + q("R" + wexbench::pad(r, 3)) + ",3," + q("fun" + std::to_string(f)) + ",'client','1'");
  }
  {
    wexbench::RowInserter groups(t, "INSERT INTO hs_friend_group (GROUP_ID, GROUP_NAME, USER_ID)");
    wexbench::RowInserter friends(t, "INSERT INTO hs_friend (GID, USER_ID, FRIEND_ID, GROUP_ID)");
    for (int u = 0; u < 2000; ++u) {
      groups.add(q("G" + std::to_string(u)) + ",'Friends'," + q(userId(u)));
      for (int k = 0; k < 5; ++k)
        friends.add(q("f" + std::to_string(u) + "_" + std::to_string(k)) + "," + q(userId(u)) + "," + q(userId((u * 13 + k + 1) % kUsers)) + "," + q("G" + std::to_string(u)));
    }
  }
  {
    wexbench::RowInserter brands(t, "INSERT INTO hs_brand (BRAND_ID, BRAND_NAME)");
    for (int b = 0; b < 20; ++b) brands.add(q("B" + std::to_string(b)) + "," + q("Brand " + std::to_string(b)));
    wexbench::RowInserter brandUsers(t, "INSERT INTO hs_brand_user (BRAND_ID, USER_ID)");
    for (int i = 0; i < kUsers; i += 5) brandUsers.add(q("B" + std::to_string(i % 20)) + "," + q(userId(i)));
  }
  {
    // 20,000 change records: old member additions everywhere, and after the
    // client's time an update and two member changes in 50 departments (1%).
    wexbench::RowInserter log(t, "INSERT INTO hs_emp_operlog (EMP_ID, EMP_TYPE, OPER_TYPE, OPER_DATE, EMP_SUB_ID, EMP_SUB_TYPE)");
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

UserListItemPtr tenant() { return UserMgr::instance().GetUserListItem(kTenant); }

void setVisibility(bool byRole) {
  SysSaasConfigItem config;
  config.SetConfigValue("server_config", byRole ? "16" : "0", "system");
  gSetup->sys->GetSysSaasItem(kTenant)->SetSaasConfig(config);
}

DBIO::Rows readDirect(const std::string& sql) {
  DBIO::Rows rows;
  if (mysql_real_query(gSetup->direct, sql.data(), sql.size()) != 0) return rows;
  MYSQL_RES* res = mysql_store_result(gSetup->direct);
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

void BM_ConnectorCSelects(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state)
    for (const auto& sql : gSetup->tenantDbio->selects) rows += readDirect(sql).size();
  state.SetItemsProcessed(state.iterations());
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

void BM_InitCacheMemData(benchmark::State& state) {
  for (auto _ : state)
    if (!UserMgr::instance().InitCacheMemData(kTenant)) state.SkipWithError("build failed");
  state.SetItemsProcessed(state.iterations());
}

// The same build without a container to replace: the cost of freeing the
// old one is left out.
void BM_InitCacheMemDataFresh(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    UserMgr::instance().RemoveUserListItem(kTenant);
    state.ResumeTiming();
    if (!UserMgr::instance().InitCacheMemData(kTenant)) state.SkipWithError("build failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Freeing a whole container, as the last holder of a replaced one does.
void BM_FreeContainer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!tenant()) UserMgr::instance().InitCacheMemData(kTenant);
    state.ResumeTiming();
    UserMgr::instance().RemoveUserListItem(kTenant);
  }
  state.SetItemsProcessed(state.iterations());
  UserMgr::instance().InitCacheMemData(kTenant);
}

void genAll(benchmark::State& state, bool byRole) {
  setVisibility(byRole);
  const auto t = tenant();
  std::string xml, syncId;
  for (auto _ : state) {
    t->GenAllOrgXml("U00000", xml, syncId);
    benchmark::DoNotOptimize(xml);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(xml.size());
  setVisibility(false);
}

void md5Of(benchmark::State& state, bool byRole) {
  setVisibility(byRole);
  std::string xml, syncId;
  tenant()->GenAllOrgXml("U00000", xml, syncId);
  setVisibility(false);
  for (auto _ : state) {
    std::string copy = xml;
    TorvikServer::WexUtils::Utils::instance().MD5Encrypt(copy);
    benchmark::DoNotOptimize(copy);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GenAllOrgXml(benchmark::State& state) { genAll(state, false); }
void BM_MD5OfFullList(benchmark::State& state) { md5Of(state, false); }
void BM_GenAllOrgXmlByRole(benchmark::State& state) { genAll(state, true); }
void BM_MD5OfFullListByRole(benchmark::State& state) { md5Of(state, true); }

void BM_GetOrgSyncXml(benchmark::State& state) {
  std::string xml, syncId;
  const std::string since = std::to_string(kClientTime);
  for (auto _ : state) {
    UserMgr::instance().GetOrgSyncXml(kTenant, gSetup->allOrgIds, "U00000", xml, since, syncId);
    benchmark::DoNotOptimize(xml);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(xml.size());
}

// The seconds of one iteration: every benchmark here counts one item an
// iteration, and the reporter keeps the median rate of the rounds.
double seconds(const wexbench::RateReporter& reporter, const char* family) {
  const double rate = reporter.rate(family, 1);
  return rate > 0 ? 1 / rate : 0;
}

void line(const wexbench::RateReporter& reporter, const char* what, const char* a, const char* b, double target) {
  const double x = seconds(reporter, a), y = seconds(reporter, b);
  std::printf("%-50s %10.2f ms / %10.2f ms = %5.2f  (target <= %g)\n", what, x * 1e3, y * 1e3, y > 0 ? x / y : 0.0,
              target);
}

void printRatios(const wexbench::RateReporter& reporter) {
  std::printf("\nDirectory cache of %d users and %d departments, median of %d rounds\n", kUsers, kDepts,
              wexbench::rounds());
  line(reporter, "InitCacheMemData (rebuild) / Connector/C selects", "BM_InitCacheMemData", "BM_ConnectorCSelects", 3);
  line(reporter, "InitCacheMemData (first build) / Connector/C", "BM_InitCacheMemDataFresh", "BM_ConnectorCSelects",
       3);
  std::printf("%-50s %10.2f ms\n", "  of a rebuild: freeing the replaced directory",
              seconds(reporter, "BM_FreeContainer") * 1e3);
  std::printf("%-50s %10.0f bytes per user         (target <= 4096)\n", "heap in use after the first build",
              gSetup->bytesPerUser);
  line(reporter, "GenAllOrgXml / MD5 of it", "BM_GenAllOrgXml", "BM_MD5OfFullList", 3);
  line(reporter, "GenAllOrgXml by role / MD5 of it", "BM_GenAllOrgXmlByRole", "BM_MD5OfFullListByRole", 3);
  line(reporter, "GetOrgSyncXml (1% changed) / full list", "BM_GetOrgSyncXml", "BM_GenAllOrgXml", 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  for (int r = 0; r < wexbench::rounds(); ++r) {
    benchmark::RegisterBenchmark("BM_ConnectorCSelects", BM_ConnectorCSelects)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("BM_InitCacheMemData", BM_InitCacheMemData)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("BM_InitCacheMemDataFresh", BM_InitCacheMemDataFresh)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark("BM_FreeContainer", BM_FreeContainer)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  }
  for (int r = 0; r < wexbench::rounds(); ++r) {
    benchmark::RegisterBenchmark("BM_GenAllOrgXml", BM_GenAllOrgXml)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_MD5OfFullList", BM_MD5OfFullList)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_GenAllOrgXmlByRole", BM_GenAllOrgXmlByRole)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_MD5OfFullListByRole", BM_MD5OfFullListByRole)
        ->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_GetOrgSyncXml", BM_GetOrgSyncXml)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils::instance();

  Setup setup;
  gSetup = &setup;
  const auto& fixture = wextest::MariaDbFixture::instance();
  setup.system.reset(new wextest::TestDatabase("benchorgsys"));
  setup.tenant.reset(new wextest::TestDatabase("benchorg", true));
  generate(*setup.tenant);

  setup.sys.reset(new SysDataMgr());
  const std::string tenantDb = setup.tenant->name();
  setup.db.reset(new DBManager(setup.sys.get(), [&](const std::string& type, const std::string& schema) -> DBIOPtr {
    DBIOPtr real = DBManager::MakeDBIO(type, schema);
    if (!real) return real;
    auto recording = std::make_shared<RecordingDBIO>(real);
    if (!setup.tenantDbio) setup.tenantDbio = recording;
    return recording;
  }));
  setup.sys->SetDBManager(setup.db.get());
  setup.sys->SetDbSettings(backendtest::mariaDbSettings(setup.system->name()));
  setup.system->exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" + q(kTenant) +
                     ",'Bench'," + q(tenantDb) + ",1)");
  // The system database's back end comes first; the tenant's is the next.
  if (!setup.db->InitDBManager()) return 1;
  setup.tenantDbio.reset();
  if (!setup.sys->InitData() || !setup.db->InitSaasDBManager() || !setup.tenantDbio) {
    std::fprintf(stderr, "opening the databases failed\n");
    return 1;
  }
  UserMgr::InitUserInfoNameData();
  UserMgr::instance().SetDBManager(setup.db.get());
  UserMgr::instance().SetSysDataMgr(setup.sys.get());

  // The first build: its statements are recorded and its heap measured.
  setup.tenantDbio->recording = true;
  const auto before = mallinfo2();
  if (!UserMgr::instance().InitCacheMemData(kTenant)) {
    std::fprintf(stderr, "the first build failed\n");
    return 1;
  }
  const auto after = mallinfo2();
  setup.tenantDbio->recording = false;
  setup.bytesPerUser = (static_cast<double>(after.uordblks) - static_cast<double>(before.uordblks)) / kUsers;
  if (tenant()->GetUserCount() != static_cast<std::size_t>(kUsers)) {
    std::fprintf(stderr, "the build holds %zu users\n", tenant()->GetUserCount());
    return 1;
  }
  IdSet ids;
  tenant()->GetAllOrgIds(ids);
  for (const auto& id : ids) setup.allOrgIds += (setup.allOrgIds.empty() ? "" : ";") + id;
  setup.direct = wextest::connectMariaDb(fixture.endpoint(), tenantDb);
  if (!setup.direct) return 1;

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  mysql_close(setup.direct);
  UserMgr::instance().RemoveUserListItem(kTenant);
  UserMgr::instance().SetDBManager(nullptr);
  UserMgr::instance().SetSysDataMgr(nullptr);
  setup.tenantDbio.reset();
  setup.db.reset();
  setup.sys.reset();
  setup.tenant.reset();
  setup.system.reset();
  benchmark::Shutdown();
  return 0;
}
