// A logged-in client that stops reading (it still sends its keep-alive)
// while a message server keeps sending it notices of 1 KiB: the login
// server's resident memory over time, with the clients' send cap
// (ClientQueueLimit, 32 MiB) and without it (0). The series is in the
// label: seconds since the first notice, then MiB above the start.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "LoginServerRig.h"
#include "ProcessBench.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kNotices = 100000;

void BM_SlowReaderMemory(benchmark::State& state) {
  const bool capped = state.range(0) != 0;
  RigOptions o;
  o.recordPeers = false;
  o.settings = {{"ClientQueueLimit", capped ? std::to_string(32u << 20) : "0"}};
  LoginServerRig rig(o);
  rig.start();
  auto slow = rig.loggedIn("10019000", "T1", "1");
  const long before = rig.server->residentKb();
  std::vector<std::pair<double, long>> series;
  long peak = before;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    const auto t0 = Clock::now();
    std::thread sampler([&] {
      while (!done.load()) {
        const long kb = rig.server->residentKb();
        peak = std::max(peak, kb);
        series.push_back({std::chrono::duration<double>(Clock::now() - t0).count(), kb});
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    const std::string body(1024, 'n');
    bool ended = false;
    for (int i = 0; i < kNotices; ++i) {
      if (i % 1000 == 0 && !ended) {
        try {
          slow->send(frame(113, {}, {}, {}, static_cast<uint32_t>(i + 1)));
        } catch (const std::exception&) {
          ended = true;  // the cap ended the connection
        }
      }
      rig.msg->send(0, frame(800, {"SLOW-" + std::to_string(i)},
                             {{"_ssid_", "T1"}, {"_userid_", "10019000"}, {"_platform_", "1"}, {"_resource_type_", "1"}},
                             body));
    }
    // What the server still takes in after the last notice left the peer.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    done = true;
    sampler.join();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::string label;
  for (std::size_t i = 0; i < series.size(); i += std::max<std::size_t>(1, series.size() / 12)) {
    char point[48];
    std::snprintf(point, sizeof point, "%.1fs:%.0f ", series[i].first, (series[i].second - before) / 1024.0);
    label += point;
  }
  state.SetLabel(label);
  state.counters["notices"] = kNotices;
  state.counters["rss_start_mb"] = before / 1024.0;
  state.counters["rss_peak_growth_mb"] = (peak - before) / 1024.0;
  state.counters["rss_end_growth_mb"] = (series.empty() ? 0 : series.back().second - before) / 1024.0;
  state.counters["seconds"] = seconds;
}

// 1: with the cap; 0: without it.
BENCHMARK(BM_SlowReaderMemory)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
