// Tenant lookups in a cache of 10,000 tenants from 8 threads:
// SysDataMgr::GetSysSaasItem (by id, in any case) and
// SysDataMgr::GetSysSaasItemByName (by name, mixed case, through the name
// index) against std::map::find under a mutex on the same keys. Prints the
// ratios (the target is within 2x of the baseline) and the memory each
// cached tenant takes (the target is at most 2 KB).
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "common/SysDataMgr.h"

using TorvikServer::WexCommon::SysDataMgr;
using TorvikServer::WexCommon::SysSaasItem;
using TorvikServer::WexCommon::SysSaasItemPtr;

namespace {

const int kTenants = 10000;
const int kThreads = 8;

struct Setup {
  SysDataMgr sys;
  std::mutex mutex;
  std::map<std::string, SysSaasItemPtr> plain;  // the baseline
  std::vector<std::string> ids;                 // as cached (upper case)
  std::vector<std::string> mixedIds, mixedNames;
};
Setup* gSetup = nullptr;

// A tenant as sys_saas gives it: a GUID id, names, a database name, a date
// and the contact columns, and two login servers.
SysSaasItemPtr makeTenant(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "%08X-1A2B-4C3D-8E9F-%012d", n * 2654435761u, n);
  auto t = std::make_shared<SysSaasItem>();
  t->SetSaasID(id);
  t->SetSaasName("Tenant Company " + std::to_string(n));
  t->SetSaasDBName("wex_tenant_" + std::to_string(n));
  t->SetSaasDesc("Customer " + std::to_string(n));
  t->SetSaasCreateDate("1700000000000000");
  t->SetOrgContact("Contact Person");
  t->SetOrgPhone("+1 555 0100");
  t->SetOrgAddress("1 Main Street");
  t->SetShowName("Company " + std::to_string(n));
  t->AddLoginServer("LOGIN-SERVER-0001", "1");
  t->AddLoginServer("LOGIN-SERVER-0002", "0");
  return t;
}

std::string mixCase(std::string text, int n) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char& c = text[i];
    if (((i + static_cast<std::size_t>(n)) & 1) == 0) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::size_t pick(uint64_t i) { return static_cast<std::size_t>((i * 7919) % kTenants); }

void BM_MapFindUnderMutex(benchmark::State& state) {
  wexbench::countedLoop(state, "misses", [](uint64_t i) {
    const std::string& key = gSetup->ids[pick(i)];
    SysSaasItemPtr found;
    {
      std::lock_guard<std::mutex> lock(gSetup->mutex);
      auto it = gSetup->plain.find(key);
      if (it != gSetup->plain.end()) found = it->second;
    }
    benchmark::DoNotOptimize(found);
    return found != nullptr;
  });
}

void BM_GetSysSaasItem(benchmark::State& state) {
  wexbench::countedLoop(state, "misses", [](uint64_t i) {
    SysSaasItemPtr found = gSetup->sys.GetSysSaasItem(gSetup->mixedIds[pick(i)]);
    benchmark::DoNotOptimize(found);
    return found != nullptr;
  });
}

void BM_GetSysSaasItemByName(benchmark::State& state) {
  wexbench::countedLoop(state, "misses", [](uint64_t i) {
    SysSaasItemPtr found = gSetup->sys.GetSysSaasItemByName(gSetup->mixedNames[pick(i)]);
    benchmark::DoNotOptimize(found);
    return found != nullptr;
  });
}

void printRatios(const wexbench::RateReporter& reporter, double bytesPerTenant) {
  const double base = reporter.rate("BM_MapFindUnderMutex", kThreads);
  std::printf("\nLookups per second among %d tenants, %d threads (higher is better)\n", kTenants, kThreads);
  std::printf("%-26s %14.0f\n", "std::map::find + mutex", base);
  for (const char* family : {"BM_GetSysSaasItem", "BM_GetSysSaasItemByName"}) {
    const double rate = reporter.rate(family, kThreads);
    std::printf("%-26s %14.0f   slowdown %.2fx (target at most 2x)\n", family + 3, rate,
                rate > 0 ? base / rate : 0.0);
  }
  std::printf("memory per cached tenant: %.0f bytes (target at most 2048)\n", bytesPerTenant);
}

}  // namespace

int main(int argc, char** argv) {
  const struct {
    const char* name;
    void (*run)(benchmark::State&);
  } benches[] = {{"BM_MapFindUnderMutex", BM_MapFindUnderMutex},
                 {"BM_GetSysSaasItem", BM_GetSysSaasItem},
                 {"BM_GetSysSaasItemByName", BM_GetSysSaasItemByName}};
  for (const auto& b : benches) benchmark::RegisterBenchmark(b.name, b.run)->Threads(kThreads)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  Setup setup;
  gSetup = &setup;

  // What the cache holds for each tenant: the record, its map entry and its
  // name-index entry, measured from the allocator's count.
  const std::size_t before = mallinfo2().uordblks;
  for (int n = 0; n < kTenants; ++n) setup.sys.AddCacheSaasItem(makeTenant(n));
  const std::size_t after = mallinfo2().uordblks;
  const double bytesPerTenant = static_cast<double>(after - before) / kTenants;

  SysDataMgr::TextMap names;
  setup.sys.GetSaasDBNames(names);
  int n = 0;
  for (const auto& entry : names) {
    SysSaasItemPtr t = setup.sys.GetSysSaasItem(entry.first);
    setup.plain[entry.first] = t;
    setup.ids.push_back(entry.first);
    setup.mixedIds.push_back(mixCase(entry.first, n));
    setup.mixedNames.push_back(mixCase(t->GetSaasName(), n));
    ++n;
  }

  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter, bytesPerTenant);
  benchmark::Shutdown();
  return 0;
}
