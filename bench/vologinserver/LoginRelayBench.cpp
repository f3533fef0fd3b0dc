// The login server as a relay: N logged-in clients send requests that it
// forwards to a message server answering at once, against the same number
// of clients talking to such a server directly; and the server's memory per
// idle logged-in connection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "LoginServerRig.h"
#include "ProcessBench.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kCommand = 129;
using bench::raiseFileLimit;
using bench::window;

FakePeer::Action answerAtOnce() {
  return FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r, {"0"}); });
}

LoginServerRig& relayRig() {
  static std::unique_ptr<LoginServerRig> rig = [] {
    raiseFileLimit();
    RigOptions o;
    o.requestTimeoutMs = 60000;
    // The server's own default unless WEX_BENCH_SERVER_THREADS says otherwise.
    const char* threads = std::getenv("WEX_BENCH_SERVER_THREADS");
    o.threads = threads ? std::atoi(threads) : 0;
    auto r = std::make_unique<LoginServerRig>(o);
    r->msg->on(kCommand, answerAtOnce());
    r->status->on(771, answerAtOnce());
    r->start();
    return r;
  }();
  return *rig;
}

FakePeer& directPeer() {
  static std::unique_ptr<FakePeer> peer = [] {
    FakePeer::Options o;
    o.requireLogin = false;
    o.type = "5";
    auto p = std::make_unique<FakePeer>(o);
    p->on(kCommand, answerAtOnce());
    return p;
  }();
  return *peer;
}

std::vector<std::unique_ptr<FrameClient>> clients(bool relayed, int n) {
  std::vector<std::unique_ptr<FrameClient>> out;
  for (int i = 0; i < n; ++i) {
    if (relayed) {
      out.push_back(relayRig().loggedIn("1001" + std::to_string(100000 + i), "T1", "1"));
    } else {
      out.push_back(std::make_unique<FrameClient>(directPeer().port()));
    }
  }
  return out;
}

// Every client sends one request and waits for its answer, for the window;
// all clients at once, one thread each. Closed loop (rate 0): the next
// request leaves as soon as the answer is in, so the figures are those of a
// saturated path, and the round trip is mostly time spent queueing behind
// the other clients. Paced (rate > 0, requests per second over all clients):
// each client sends on its own schedule, spread evenly, so a path that keeps
// up shows what one request costs under that load.
void runLoad(benchmark::State& state, bool relayed) {
  const int n = static_cast<int>(state.range(0));
  const double rate = state.range(1) > 0 ? static_cast<double>(state.range(1)) : 0.0;
  const auto interval = rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(n / rate))
                                 : Clock::duration::zero();
  auto cs = clients(relayed, n);
  std::vector<std::vector<double>> rtts(n);
  std::atomic<bool> go{false};
  std::atomic<long> errors{0};
  double seconds = 0;
  double serverCpuMicros = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    const auto end = Clock::now() + window() + std::chrono::milliseconds(200);
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        uint32_t seq = 1;
        auto& c = *cs[i];
        auto slot = Clock::now() + interval * i / n;
        while (Clock::now() < end) {
          if (rate > 0) {
            std::this_thread::sleep_until(slot);
            slot += interval;
          }
          const auto t0 = Clock::now();
          c.send(frame(kCommand, {"ping"}, {}, {}, ++seq));
          auto r = c.read(Millis(10000));
          if (!r || r->sequence_ != seq) {
            ++errors;
            return;
          }
          rtts[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    }
    const double cpu0 = relayed ? bench::cpuMicros(relayRig().server->pid()) : 0;
    const auto t0 = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (relayed) serverCpuMicros = bench::cpuMicros(relayRig().server->pid()) - cpu0;
  }
  std::vector<double> all;
  for (auto& v : rtts) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))]; };
  state.counters["req_per_s"] = all.size() / seconds;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["errors"] = static_cast<double>(errors.load());
  // The login server's own CPU per relayed request (the relay only).
  if (relayed) state.counters["server_cpu_us_per_req"] = all.empty() ? 0.0 : serverCpuMicros / all.size();
}

void BM_DirectToMessageServer(benchmark::State& state) { runLoad(state, false); }
void BM_ThroughLoginServer(benchmark::State& state) { runLoad(state, true); }

// Arguments: clients, requests per second over all of them (0: closed loop).
// The paced rate sits well below what either path carries on one machine.
void relayArgs(benchmark::internal::Benchmark* b) {
  for (const int clients : {100, 1000})
    for (const int rate : {0, 20000}) b->Args({clients, rate});
}

BENCHMARK(BM_DirectToMessageServer)->Apply(relayArgs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughLoginServer)->Apply(relayArgs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Resident size of the server with N idle logged-in clients minus with none.
void BM_IdleConnectionMemory(benchmark::State& state) {
  raiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  RigOptions o;
  o.requestTimeoutMs = 1000;  // the tracked 771 of each login lapses before measuring
  LoginServerRig rig(o);
  rig.status->on(771, answerAtOnce());
  rig.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long before = rig.server->residentKb();
  std::vector<std::unique_ptr<FrameClient>> cs;
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) cs.push_back(rig.loggedIn("1001" + std::to_string(200000 + i), "T1", "1"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const long after = rig.server->residentKb();
  state.counters["rss_before_kb"] = static_cast<double>(before);
  state.counters["rss_after_kb"] = static_cast<double>(after);
  state.counters["kb_per_conn"] = static_cast<double>(after - before) / n;
  state.counters["server_fds"] = static_cast<double>(rig.server->openFds());
}

BENCHMARK(BM_IdleConnectionMemory)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
