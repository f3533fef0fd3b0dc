// The organisation server's directory cache on the generated tenant (50,000
// users, 5,000 departments, GeneratedTenant.h).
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
#include "GeneratedTenant.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::VOOrgServer;
using namespace orgbench;
using TorvikServer::WexCommon::SysSaasConfigItem;

namespace {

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
  std::unique_ptr<orgbench::GeneratedTenant> generated;
  std::shared_ptr<RecordingDBIO> tenantDbio;
  std::string allOrgIds;
  double bytesPerUser = 0;
};
Setup* gSetup = nullptr;

UserListItemPtr tenant() { return gSetup->generated->tenant(); }

void setVisibility(bool byRole) {
  SysSaasConfigItem config;
  config.SetConfigValue("server_config", byRole ? "16" : "0", "system");
  gSetup->generated->sys->GetSysSaasItem(kTenant)->SetSaasConfig(config);
}

void BM_ConnectorCSelects(benchmark::State& state) {
  std::size_t rows = 0;
  for (auto _ : state)
    for (const auto& sql : gSetup->tenantDbio->selects) rows += gSetup->generated->read(sql).size();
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
  setup.generated.reset(new orgbench::GeneratedTenant([&](const std::string& type, const std::string& schema) -> DBIOPtr {
    DBIOPtr real = DBManager::MakeDBIO(type, schema);
    if (!real) return real;
    auto recording = std::make_shared<RecordingDBIO>(real);
    if (!setup.tenantDbio) setup.tenantDbio = recording;
    return recording;
  }));
  // The system database's back end comes first; the tenant's is the next.
  if (!setup.generated->openSystem()) return 1;
  setup.tenantDbio.reset();
  if (!setup.generated->openTenants() || !setup.tenantDbio) {
    std::fprintf(stderr, "opening the databases failed\n");
    return 1;
  }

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

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  setup.generated.reset();
  setup.tenantDbio.reset();
  benchmark::Shutdown();
  return 0;
}
