// Tenant primary-key selects per second through DBManager::SelectData (the
// tenant looked up under the manager's lock for every statement) against the
// same statements on that tenant's DBIO held by the caller, at 1, 8 and 32
// threads, on a private MariaDB started for the run. Prints the ratio; the
// target is at least 95% of the direct rate.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "db/MariaDbFixture.h"
#include "wexutils/Utils.h"

using TorvikServer::WexCommon::DbSettings;
using TorvikServer::WexCommon::DBManager;
using TorvikServer::WexCommon::SysDataMgr;

namespace {

const int kRows = 10000;
const int kMaxThreads = 32;
const char* const kTenant = "BenchTenant";

struct Setup {
  std::unique_ptr<wextest::TestDatabase> system, tenant;
  std::unique_ptr<SysDataMgr> sys;
  std::unique_ptr<DBManager> db;
  DBIOPtr direct;
};
Setup* gSetup = nullptr;

std::string queryFor(uint64_t i) {
  return "SELECT id,name,n FROM bench_user WHERE id=" + std::to_string(1 + (i * 7919) % kRows);
}

void BM_DBManagerSelectData(benchmark::State& state) {
  DBIO::Rows rows;
  // The tenant id as a handler has it: from a request, in its own case.
  const std::string ssid = state.thread_index() % 2 ? "benchtenant" : "BENCHTENANT";
  wexbench::countedLoop(state, "failures", [&](uint64_t i) {
    const bool ok = gSetup->db->SelectData(ssid, queryFor(i), rows) && rows.size() == 1;
    benchmark::DoNotOptimize(rows);
    return ok;
  });
}

void BM_DirectDBIO(benchmark::State& state) {
  wexbench::countedLoop(state, "failures", [&](uint64_t i) {
    int32_t code = 0;
    auto rows = gSetup->direct->selectData(queryFor(i), code);
    benchmark::DoNotOptimize(rows);
    return code == 0 && rows.size() == 1;
  });
}

void registerAll() {
  wexbench::registerPairs("BM_DirectDBIO", BM_DirectDBIO, "BM_DBManagerSelectData", BM_DBManagerSelectData,
                          {1, 8, 32});
}

void printRatios(const wexbench::RateReporter& reporter) {
  wexbench::printRatioTable(reporter, "Tenant primary-key selects per second", "BM_DBManagerSelectData",
                            "DBManager", "BM_DirectDBIO", "direct DBIO", {1, 8, 32},
                            "ratio = DBManager / direct DBIO; the target is at least 0.95");
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  // The pools' health checks wait on the utilities' timers.
  TorvikServer::WexUtils::Utils::instance();
  Setup setup;
  gSetup = &setup;
  const auto& f = wextest::MariaDbFixture::instance();
  setup.system.reset(new wextest::TestDatabase("benchsys"));
  setup.tenant.reset(new wextest::TestDatabase("benchtn", true));
  std::string insert = "INSERT INTO bench_user (id,name,n) VALUES ";
  for (int id = 1; id <= kRows; ++id)
    insert += (id > 1 ? "," : "") + std::string("(") + std::to_string(id) + ",'user" + std::to_string(id) +
              "'," + std::to_string(id * 1000003LL) + ")";
  setup.tenant->exec("CREATE TABLE bench_user (id INT PRIMARY KEY, name VARCHAR(64), n BIGINT)");
  setup.tenant->exec(insert);

  setup.sys.reset(new SysDataMgr());
  setup.db.reset(new DBManager(setup.sys.get()));
  setup.sys->SetDBManager(setup.db.get());
  DbSettings s;
  s.dbtype = "mariadb";
  s.dbserver = f.host();
  s.dbport = static_cast<uint64_t>(f.port());
  s.dbname = setup.system->name();
  s.dbuser = f.user();
  s.dbpassword = f.password();
  s.dbconnpool = kMaxThreads;
  setup.sys->SetDbSettings(s);
  if (!setup.db->InitDBManager() || !setup.db->AddSaasDB(kTenant, setup.tenant->name())) {
    std::fprintf(stderr, "opening the databases failed\n");
    return 1;
  }
  setup.direct = setup.db->GetSaasDBIO(kTenant);
  wexbench::openPoolConnections(*setup.direct, kMaxThreads);

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  setup.direct.reset();
  setup.db.reset();
  setup.sys.reset();
  setup.tenant.reset();
  setup.system.reset();
  benchmark::Shutdown();
  return 0;
}
