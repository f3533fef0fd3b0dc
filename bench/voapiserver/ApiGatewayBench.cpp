// The API server as a process in front of the real organisation server,
// both from one runtime tree on the private MariaDB:
//  - calls per second and the median latency with 1, 8 and 64 keep-alive
//    connections, each call an HTTP request of method 1063 (a cached user's
//    device reset) forwarded and answered, against the same 1063 frames
//    sent in the same run by FrameClients on keyed edge links straight to
//    the organisation server, one link per connection (target: half the
//    direct rate or better, under 1 ms added at the median);
//  - one uncached password check, the key derivation of the stored form;
//  - the server's resident size before and after 100,000 calls, and the
//    server's CPU time per call over them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "AdminAuth.h"
#include "ApiRig.h"
#include "ProcessBench.h"
#include "net/FrameClient.h"

namespace {

using namespace apie2e;
using Clock = std::chrono::steady_clock;

constexpr int kLinks = 8;

ApiRig& rig() {
  static std::unique_ptr<ApiRig> r = [] {
    bench::raiseFileLimit();
    ApiRigOptions o = listing({"4"});
    o.linksPerPeer = kLinks;
    // The level ./run.sh writes: each call's body is logged, as in
    // production (WEX_BENCH_LOG_LEVEL sets another).
    const char* level = std::getenv("WEX_BENCH_LOG_LEVEL");
    o.logLevel = level ? level : "3";
    const char* threads = std::getenv("WEX_BENCH_SERVER_THREADS");
    o.threads = threads ? std::atoi(threads) : 8;
    auto made = std::make_unique<ApiRig>(o);
    made->start();
    return made;
  }();
  return *r;
}

struct Result {
  double perSecond = 0;
  double medianUs = 0;
  uint64_t failures = 0;
  uint64_t calls = 0;
};

// Closed loop on each of n clients for the window: one call, its answer,
// the next call.
template <typename Client, typename Make, typename Call>
Result closedLoop(int n, Make make, Call call, Clock::duration length, uint64_t stopAfter = 0) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(make(i));
  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<uint64_t> calls{0}, failures{0};
  const auto begin = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::vector<double> mine;
      mine.reserve(100000);
      while (Clock::now() - begin < length && (stopAfter == 0 || calls.load() < stopAfter)) {
        const auto t = Clock::now();
        if (!call(*clients[i])) {
          ++failures;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        ++calls;
      }
      std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  Result r;
  r.calls = calls.load();
  r.failures = failures.load();
  r.perSecond = static_cast<double>(r.calls) / std::chrono::duration<double>(Clock::now() - begin).count();
  if (!latencies.empty()) {
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    r.medianUs = latencies[latencies.size() / 2];
  }
  return r;
}

// One HTTP call of method 1063 on a keep-alive connection.
struct HttpCaller {
  explicit HttpCaller(ApiRig& rig) : client(TextClient::Kind::kTcp, rig.port) {
    request = wextest::httpPost(Call("1063", {{"param", "T1|U1"}}).document());
  }
  bool call() {
    client.send(request);
    auto answer = client.read(Millis(10000));
    // Answered by the organisation server: the user is cached, the reset done.
    return answer && answer->words.size() > 1 && answer->words[1] == "200" &&
           element(answer->body, "result") == "0";
  }
  TextClient client;
  std::string request;
};

// The same frame on a keyed edge link of its own, straight to the
// organisation server.
struct DirectCaller {
  DirectCaller(ApiRig& rig, int i) : client(rig.portOf("4")) {
    client.send(wextest::makeEdgeLogin("BenchDirect", "10", "{BENCH-" + std::to_string(i) + "}",
                                       kApiEdgeKey));
    auto login = client.read();
    ok = login && login->flag_ == 0;
    frame = wextest::makeFrame(1063, {"T1", "U1"}, {{"user-login", ""}, {"Content-Length", "0"}});
  }
  bool call() {
    frame.sequence_ = ++sequence;
    client.send(frame);
    auto answer = client.read(Millis(10000));
    return ok && answer && answer->command_ == 1063 && answer->flag_ == 0;
  }
  wextest::FrameClient client;
  nio::ResponseBuffer frame;
  uint32_t sequence = 0;
  bool ok = false;
};

void BM_Method1063ThroughTheGatewayAgainstDirectFrames(benchmark::State& state) {
  ApiRig& r = rig();
  const int n = static_cast<int>(state.range(0));
  Result direct, gateway;
  for (auto _ : state) {
    direct = closedLoop<DirectCaller>(
        n, [&](int i) { return std::make_unique<DirectCaller>(r, i); },
        [](DirectCaller& c) { return c.call(); }, bench::window());
    gateway = closedLoop<HttpCaller>(
        n, [&](int) { return std::make_unique<HttpCaller>(r); }, [](HttpCaller& c) { return c.call(); },
        bench::window());
  }
  state.counters["direct_per_s"] = direct.perSecond;
  state.counters["gateway_per_s"] = gateway.perSecond;
  state.counters["ratio"] = direct.perSecond > 0 ? gateway.perSecond / direct.perSecond : 0;
  state.counters["direct_median_us"] = direct.medianUs;
  state.counters["gateway_median_us"] = gateway.medianUs;
  state.counters["added_median_us"] = gateway.medianUs - direct.medianUs;
  state.counters["failures"] = static_cast<double>(direct.failures + gateway.failures);
}
BENCHMARK(BM_Method1063ThroughTheGatewayAgainstDirectFrames)
    ->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UncachedPasswordCheck(benchmark::State& state) {
  using TorvikServer::VoApiServer::AdminAuth;
  const std::string stored = AdminAuth::makeStored(kAdminPassword, AdminAuth::kDefaultIterations);
  for (auto _ : state) benchmark::DoNotOptimize(AdminAuth::matches(stored, kAdminPassword, false));
  state.counters["iterations_of_pbkdf2"] = AdminAuth::kDefaultIterations;
}
BENCHMARK(BM_UncachedPasswordCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResidentSizeOver100000Calls(benchmark::State& state) {
  ApiRig& r = rig();
  constexpr uint64_t kCalls = 100000;
  long before = 0, after = 0;
  double cpuPerCall = 0;
  Result run;
  for (auto _ : state) {
    // Warm: the pools, the links and the caches have their working size.
    closedLoop<HttpCaller>(8, [&](int) { return std::make_unique<HttpCaller>(r); },
                           [](HttpCaller& c) { return c.call(); }, std::chrono::seconds(1), 5000);
    before = r.server->residentKb();
    const double cpuBefore = bench::cpuMicros(r.server->pid());
    run = closedLoop<HttpCaller>(8, [&](int) { return std::make_unique<HttpCaller>(r); },
                                 [](HttpCaller& c) { return c.call(); }, std::chrono::seconds(600), kCalls);
    cpuPerCall = run.calls ? (bench::cpuMicros(r.server->pid()) - cpuBefore) / static_cast<double>(run.calls) : 0;
    after = r.server->residentKb();
  }
  // What a call costs the server, whatever else the machine runs.
  state.counters["server_cpu_us_per_call"] = cpuPerCall;
  state.counters["calls"] = static_cast<double>(run.calls);
  state.counters["rss_before_kb"] = static_cast<double>(before);
  state.counters["rss_after_kb"] = static_cast<double>(after);
  state.counters["rss_growth_kb"] = static_cast<double>(after - before);
  state.counters["failures"] = static_cast<double>(run.failures);
}
BENCHMARK(BM_ResidentSizeOver100000Calls)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
