// The watchdog as a process beside the login server it watches:
//  - status answers (944) per second over one keyed API-server link with 8
//    in flight, against ServiceControl::queryStatus of the same service
//    called in this process, measured one after the other in one run
//    (target: at least half);
//  - restart latency, kill -9 of the login server to its port answering
//    again (watch timer shortened), against a start of the same server
//    through its own command line (-start) to its port answering.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "WatchdogRig.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 8;
constexpr int kTimerMs = 50;

// WEX_BENCH_WINDOW_S lengthens the window.
Clock::duration window() {
  const char* s = std::getenv("WEX_BENCH_WINDOW_S");
  const int seconds = s ? std::atoi(s) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 3);
}

WatchdogRig& rig() {
  static std::unique_ptr<WatchdogRig> r = [] {
    WatchdogOptions o;
    o.timerMs = kTimerMs;
    // The server's own default thread count unless WEX_BENCH_SERVER_THREADS
    // says otherwise.
    const char* threads = std::getenv("WEX_BENCH_SERVER_THREADS");
    o.threads = threads ? std::atoi(threads) : 0;
    auto made = std::make_unique<WatchdogRig>(o);
    made->installLogin();
    made->startLoginThroughKit();
    made->startWatchdog();
    return made;
  }();
  return *r;
}

double perSecond(std::size_t n, Clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

// Answers per second of one frame sent again for each answer, with
// kInFlight on the link.
double pipelined(FrameClient& link, const nio::ResponseBuffer& frame, double& errors) {
  for (int i = 0; i < kInFlight; ++i) link.send(frame);
  std::size_t answers = 0;
  const auto begin = Clock::now();
  while (Clock::now() - begin < window()) {
    auto answer = link.read();
    if (!answer) break;
    if (answer->flag_ != 0 || (frame.command_ == 944 && header(*answer, "status") != "1"))
      errors += 1;
    ++answers;
    link.send(frame);
  }
  const double rate = perSecond(answers, Clock::now() - begin);
  for (int i = 0; i < kInFlight; ++i) link.read();
  return rate;
}

void BM_StatusOver944AgainstQueryStatus(benchmark::State& state) {
  WatchdogRig& r = rig();
  double direct = 0, relayed = 0, keepAlive = 0, errors = 0;
  for (auto _ : state) {
    // The baseline: the service layer's query, as the bench process makes it.
    std::size_t queries = 0;
    svc::ServiceStatus s;
    uint32_t e = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < window()) {
      for (int i = 0; i < 64; ++i) {
        if (!r.services().queryStatus(kLogin, s, e)) errors += 1;
        ++queries;
      }
    }
    direct = perSecond(queries, Clock::now() - start);

    auto link = r.link("10", "{BENCH-LINK}");
    relayed = pipelined(*link, WatchdogRig::serviceFrame(944, kLogin, "", 1), errors);
    // The same link's keep-alive: what the frames alone cost.
    keepAlive = pipelined(*link, wextest::makeFrame(113), errors);
  }
  state.counters["queryStatus_per_s"] = direct;
  state.counters["status944_per_s"] = relayed;
  state.counters["keepalive113_per_s"] = keepAlive;
  state.counters["ratio"] = direct > 0 ? relayed / direct : 0;
  state.counters["errors"] = errors;
}
BENCHMARK(BM_StatusOver944AgainstQueryStatus)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double medianMs(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_RestartLatencyAgainstAStartThroughTheKit(benchmark::State& state) {
  WatchdogRig& r = rig();
  constexpr int kRounds = 5;
  std::vector<double> kit, restart;
  double failures = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      // Through the kit: the watchdog must not race it, so it is told to
      // leave the service alone first.
      auto link = r.link("10", "{BENCH-RESTART}");
      auto stopped = r.command(*link, kLogin, "0");
      if (!stopped || header(*stopped, "status") != "2") failures += 1;
      std::string out;
      auto t = Clock::now();
      if (r.kit({"-start", "-T:20000"}, &out) != 0 || !r.waitLoginPort()) failures += 1;
      kit.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      // Under the watchdog's care again.
      auto started = r.command(*link, kLogin, "1");
      if (!started || header(*started, "status") != "1") failures += 1;
      link.reset();

      const int before = r.pid(kLogin);
      t = Clock::now();
      ::kill(before, SIGKILL);
      if (!r.waitRestarted(kLogin, before, Millis(20000)) || !r.waitLoginPort()) failures += 1;
      restart.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }
  state.counters["kit_start_ms"] = medianMs(kit);
  state.counters["watchdog_restart_ms"] = medianMs(restart);
  state.counters["restart_over_kit"] = medianMs(kit) > 0 ? medianMs(restart) / medianMs(kit) : 0;
  state.counters["timer_ms"] = kTimerMs;
  state.counters["failures"] = failures;
}
BENCHMARK(BM_RestartLatencyAgainstAStartThroughTheKit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
