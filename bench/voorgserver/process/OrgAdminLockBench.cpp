// A logout's latency while the administration changes a security level
// that 10,000 users hold (1069 disabling and enabling it, one after the
// other, each restamping every holder in the cache and in hs_user), against
// the same logouts alone in the same run. The holders sit in departments of
// 100, the logging-out user among them, so each batch of a restamp copies
// and rebuilds the member lists of the departments it touches. The real organisation server on
// the private MariaDB; the logouts come on a link logged in as a login
// server, one at a time, the level changes on the API server's link.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ProcessBench.h"
#include "rig/OrgLoginRig.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
constexpr int kHolders = 10000;
constexpr int kHoldersPerDept = 100;

orgrig::OrgLoginRig& orgRig() {
  static std::unique_ptr<orgrig::OrgLoginRig> rig = [] {
    orgrig::OrgRigOptions o;
    o.orgLogLevel = "3";
    o.threads = 0;  // the server's own defaults
    auto r = std::make_unique<orgrig::OrgLoginRig>(o);
    r->addUser({"U1", "alice", "pw"});
    std::string depts;
    for (int d = 0; d < kHolders / kHoldersPerDept; ++d)
      depts += std::string(depts.empty() ? "" : ",") + "('D" + std::to_string(d) + "', 'D0', 'Dept " +
               std::to_string(d) + "')";
    r->tenant.exec("INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME) VALUES " + depts);
    // Alice works in the last department, so her logout refreshes it too.
    r->tenant.exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, USER_ORDER_ID) VALUES ('D" +
                   std::to_string(kHolders / kHoldersPerDept - 1) + "', 'U1', 'Alice', 0)");
    for (int chunk = 0; chunk < kHolders; chunk += 1000) {
      std::string users, levels, members;
      for (int i = chunk; i < chunk + 1000; ++i) {
        const std::string id = "'H" + std::to_string(i) + "'";
        users += std::string(users.empty() ? "" : ",") + "(" + id + ", 'holder" + std::to_string(i) +
                 "', 'Holder', 'pw', 0, 1)";
        levels += std::string(levels.empty() ? "" : ",") + "(" + id + ", 'L1', 1)";
        members += std::string(members.empty() ? "" : ",") + "('D" + std::to_string(i / kHoldersPerDept) + "', " +
                   id + ", 'Holder', " + std::to_string(i % kHoldersPerDept) + ")";
      }
      r->tenant.exec("INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_STATUS) "
                     "VALUES " + users);
      r->tenant.exec("INSERT INTO hs_security_user (EMP_ID, SEC_LEVEL, EMP_TYPE) VALUES " + levels);
      r->tenant.exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, USER_ORDER_ID) VALUES " + members);
    }
    r->tenant.exec("INSERT INTO hs_security (SEC_LEVEL, SEC_STATUS) VALUES ('L1', 1)");
    r->startOrg();
    return r;
  }();
  return *rig;
}

struct Result {
  double p50 = 0, p99 = 0, max = 0;
  long logouts = 0, errors = 0, levelChanges = 0;
};

// Logouts one after the other for the window; with changing, the level
// is disabled and enabled again and again on the API link meanwhile.
Result runLogouts(bool changing) {
  auto& rig = orgRig();
  auto login = rig.link("2", "LoginX");
  std::atomic<bool> stop{false};
  std::atomic<long> changes{0}, errors{0};
  std::thread admin;
  if (changing) {
    admin = std::thread([&] {
      auto api = rig.link("10");
      uint32_t seq = 0;
      while (!stop.load()) {
        api->send(orgrig::frame(1069, {orgrig::kTenantId, "L1", seq % 2 ? "2" : "3"}, {}, {}, ++seq));
        auto r = api->read(Millis(120000));
        if (!r || r->command_ != 1069 || orgrig::param(*r, 0) != "0") {
          ++errors;
          break;
        }
        ++changes;
      }
    });
    // The first change under way before the first logout.
    std::this_thread::sleep_for(Millis(100));
  }
  std::vector<double> rtts;
  const auto end = Clock::now() + bench::window();
  uint32_t seq = 1000;
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    login->send(orgrig::frame(11, {}, {{"_ssid_", orgrig::kTenantId}, {"_userid_", "U1"}, {"_platform_", "1"}}, {},
                              ++seq));
    auto r = login->read(Millis(120000));
    if (!r || r->command_ != 11 || r->flag_ != 0) {
      ++errors;
      continue;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  stop = true;
  if (admin.joinable()) admin.join();
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double p) {
    return rtts.empty() ? 0.0 : rtts[std::min(rtts.size() - 1, static_cast<std::size_t>(p * rtts.size()))];
  };
  Result out;
  out.p50 = pct(0.5);
  out.p99 = pct(0.99);
  out.max = rtts.empty() ? 0 : rtts.back();
  out.logouts = static_cast<long>(rtts.size());
  out.errors = errors.load();
  out.levelChanges = changes.load();
  return out;
}

Result g_alone, g_during;

void report(benchmark::State& state, const Result& r) {
  state.counters["p50_us"] = r.p50;
  state.counters["p99_us"] = r.p99;
  state.counters["max_us"] = r.max;
  state.counters["logouts"] = static_cast<double>(r.logouts);
  state.counters["level_changes"] = static_cast<double>(r.levelChanges);
  state.counters["errors"] = static_cast<double>(r.errors);
}

void BM_LogoutAlone(benchmark::State& state) {
  for (auto _ : state) g_alone = runLogouts(false);
  report(state, g_alone);
}

void BM_LogoutDuringLevelChanges(benchmark::State& state) {
  for (auto _ : state) g_during = runLogouts(true);
  report(state, g_during);
}

BENCHMARK(BM_LogoutAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogoutDuringLevelChanges)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_alone.p50 > 0 && g_during.p50 > 0) {
    std::printf("\nlogout latency alone p50 %.0f us, p99 %.0f us; during %ld level changes of %d holders p50 %.0f us "
                "(ratio %.1f), p99 %.0f us (ratio %.1f), max %.0f us\n",
                g_alone.p50, g_alone.p99, g_during.levelChanges, kHolders, g_during.p50, g_during.p50 / g_alone.p50,
                g_during.p99, g_during.p99 / g_alone.p99, g_during.max);
    std::printf("target: p99 ratio <= 5 (a logout waits at most for one batch of a change, never for the whole)\n");
  }
  benchmark::Shutdown();
  return 0;
}
