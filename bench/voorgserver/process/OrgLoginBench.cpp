// Logins per second: 64 closed-loop clients, each login on a connection of
// its own, log in distinct users of a 10,000-user tenant (MD5 passwords,
// cached) through the real login server to the real organisation server;
// with the login log off and on. Baseline in the same run: the same logins
// through the same login server answered by a fake organisation server with
// a canned reply.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "LoginServerRig.h"
#include "ProcessBench.h"
#include "rig/OrgLoginRig.h"
#include "wexutils/Utils.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
constexpr int kUsers = 10000;
constexpr int kClients = 64;

std::string userLogin(int i) { return "user" + std::to_string(100000 + i); }

// The status server answers every login's 771, as the real one does: the
// login server's table of waiting requests then holds what a deployment's
// holds, not every login of the last three minutes.
void answerLoginStatus(wextest::FakePeer& status) {
  status.on(771, wextest::FakePeer::answer(
                     [](const TorvikServer::WexNetIO::RequestBuffer& r) { return wextest::FakePeer::replyTo(r, {"0"}); }));
}

orgrig::OrgLoginRig& orgRig() {
  static std::unique_ptr<orgrig::OrgLoginRig> rig = [] {
    bench::raiseFileLimit();
    orgrig::OrgRigOptions o;
    o.orgLogLevel = "3";
    o.threads = 0;  // the servers' own defaults, as in the baseline
    auto r = std::make_unique<orgrig::OrgLoginRig>(o);
    std::string digest = "pw";
    TorvikServer::WexUtils::Utils::instance().MD5Encrypt(digest);
    for (int chunk = 0; chunk < kUsers; chunk += 1000) {
      std::string values;
      for (int i = chunk; i < chunk + 1000; ++i) {
        if (!values.empty()) values += ",";
        values += "('U" + std::to_string(i) + "', '" + userLogin(i) + "', 'User " + std::to_string(i) + "', '" +
                  digest + "', 1, 1)";
      }
      r->tenant.exec("INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_STATUS) "
                     "VALUES " + values);
    }
    answerLoginStatus(*r->status);
    r->start();
    return r;
  }();
  return *rig;
}

e2e::LoginServerRig& fakeRig() {
  static std::unique_ptr<e2e::LoginServerRig> rig = [] {
    bench::raiseFileLimit();
    e2e::RigOptions o;
    o.requestTimeoutMs = 60000;
    o.threads = 0;  // the server's own default, as in the real rig
    auto r = std::make_unique<e2e::LoginServerRig>(o);
    answerLoginStatus(*r->status);
    r->start();
    return r;
  }();
  return *rig;
}

struct Result {
  double rate = 0, p50 = 0, p99 = 0;
  long errors = 0;
  // CPU time of the servers per 1,000 logins, in milliseconds.
  double loginCpu = 0, orgCpu = 0;
};

// User and system CPU seconds of a process so far (0 when unknown).
double cpuSeconds(pid_t pid) { return bench::cpuMicros(pid) / 1e6; }

// Every client logs in, reads the answer and closes, over and over, for the
// window; user i of the tenant is logged in by client i % 64.
Result runLogins(uint16_t port, const std::string& tenant, pid_t loginPid, pid_t orgPid) {
  const double loginCpu0 = cpuSeconds(loginPid);
  const double orgCpu0 = orgPid > 0 ? cpuSeconds(orgPid) : 0;
  std::vector<std::vector<double>> rtts(kClients);
  std::atomic<bool> go{false};
  std::atomic<long> errors{0};
  const auto end = Clock::now() + bench::window() + Millis(200);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      int user = c;
      uint32_t seq = 1;
      while (Clock::now() < end) {
        const auto t0 = Clock::now();
        try {
          wextest::FrameClient client(port);
          client.send(orgrig::frame(8, {userLogin(user), tenant, "1", "pw", "0", "0", "", "pc"}, {}, {}, ++seq));
          auto r = client.read(Millis(10000));
          if (!r || r->command_ != 8 || r->flag_ != 0) {
            ++errors;
            continue;
          }
        } catch (const std::exception&) {
          ++errors;
          continue;
        }
        rtts[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        user = (user + kClients) % kUsers;
      }
    });
  }
  const auto t0 = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : rtts) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  Result r{all.size() / seconds, pct(0.5), pct(0.99), errors.load(), 0, 0};
  const double thousands = all.empty() ? 1 : all.size() / 1000.0;
  r.loginCpu = (cpuSeconds(loginPid) - loginCpu0) * 1000 / thousands;
  r.orgCpu = orgPid > 0 ? (cpuSeconds(orgPid) - orgCpu0) * 1000 / thousands : 0;
  return r;
}

Result g_fake, g_real, g_logged;

void report(benchmark::State& state, const Result& r) {
  state.counters["logins_per_s"] = r.rate;
  state.counters["p50_us"] = r.p50;
  state.counters["p99_us"] = r.p99;
  state.counters["errors"] = static_cast<double>(r.errors);
  state.counters["login_cpu_ms_per_1k"] = r.loginCpu;
  state.counters["org_cpu_ms_per_1k"] = r.orgCpu;
}

void BM_LoginsFakeOrganisation(benchmark::State& state) {
  auto& rig = fakeRig();
  for (auto _ : state) g_fake = runLogins(rig.port, "T1", rig.server->pid(), 0);
  report(state, g_fake);
}

void BM_LoginsRealOrganisation(benchmark::State& state) {
  auto& rig = orgRig();
  for (auto _ : state) g_real = runLogins(rig.loginPorts[0], orgrig::kTenantName, rig.logins[0]->pid(), rig.org->pid());
  report(state, g_real);
}

void BM_LoginsRealOrganisationWithLoginLog(benchmark::State& state) {
  auto& rig = orgRig();
  rig.setTenantSetting("server_config", "2");
  auto api = rig.link("10");
  rig.ask(*api, 1001, {orgrig::kTenantId});
  for (auto _ : state) g_logged = runLogins(rig.loginPorts[0], orgrig::kTenantName, rig.logins[0]->pid(), rig.org->pid());
  report(state, g_logged);
  rig.setTenantSetting("server_config", "0");
  rig.ask(*api, 1001, {orgrig::kTenantId});
}

BENCHMARK(BM_LoginsFakeOrganisation)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginsRealOrganisation)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoginsRealOrganisationWithLoginLog)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (g_fake.rate > 0) {
    std::printf("\nlogins/s: fake organisation %.0f, real %.0f (ratio %.2f), with login log %.0f (ratio %.2f)\n",
                g_fake.rate, g_real.rate, g_real.rate / g_fake.rate, g_logged.rate, g_logged.rate / g_fake.rate);
    std::printf("target: ratio >= 0.50 and >= 7000 logins/s\n");
  }
  benchmark::Shutdown();
  return 0;
}
