// A logged-in client that stops reading (it still sends its keep-alive)
// while a message server keeps sending it notices of 1 KiB: the login
// server's resident memory over time, with the clients' send cap
// (ClientQueueLimit, 32 MiB) and without it (0). The series is in the
// label: seconds since the first notice, then MiB above the start.
//
// And a slow client fetching a stored backlog larger than its cap with 600
// (the real organisation and message servers on the tests' MariaDB behind
// the login server), reading at 2 MiB/s through a small receive buffer:
// how long the fetch takes against the backlog's bytes at that rate (the
// limit), and the login server's peak memory meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "LoginServerRig.h"
#include "ProcessBench.h"
#ifdef WEX_SLOW_FETCH_BENCH
#include "MessageServerRig.h"
#include "MsgLoginFront.h"
#endif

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

#ifdef WEX_SLOW_FETCH_BENCH
// Argument: the stored messages (1 KiB of body and a subject of 1,000
// bytes each, which their notices carry); WEX_BENCH_BACKLOG replaces it.
void BM_SlowFetchOfABacklog(benchmark::State& state) {
  const char* given = std::getenv("WEX_BENCH_BACKLOG");
  const int messages = given ? std::atoi(given) : static_cast<int>(state.range(0));
  constexpr uint64_t kRate = 2u << 20;
  msge2e::MsgRigOptions m;
  m.extraSettings = {{"LogLevel", "3"}};
  msge2e::MessageServerRig store(m);
  store.start();
  msge2e::FakeDirectory directory;
  for (const char* u : {"alice", "bob"}) directory.addUser(u);
  msge2e::LoginFront::writeUsers(store, directory);
  msge2e::LoginFront front(store.port, directory);
  wextest::ServerProcess& login = *front.org->logins.at(0);
  {
    auto alice = front.client("alice");
    const std::string body(1024, 'b'), subject(1000, 's');
    int sent = 0, stored = 0;
    auto next = [&] {
      alice->send(frame(601, {"bob@T1", "Name bob"},
                        {{"MsgType", "0"}, {"MsgID", "FETCH-" + std::to_string(sent)}, {"Subject", subject}}, body,
                        static_cast<uint32_t>(1000 + sent)));
      ++sent;
    };
    while (sent < std::min(messages, 200)) next();
    while (stored < messages) {
      auto r = alice->next(601, Millis(30000));
      if (!r || r->flag_ != 0) {
        state.SkipWithError("a message was not stored");
        return;
      }
      ++stored;
      if (sent < messages) next();
    }
  }
  double seconds = 0;
  uint64_t bytes = 0;
  long growth = 0;
  for (auto _ : state) {
    auto bob = front.client("bob");
    bob->readSlowly(16 * 1024, kRate);
    wextest::PeakResident resident(login);
    const auto t0 = Clock::now();
    bob->send(frame(600, {}, {}, {}, 9));
    int expected = -1, got = 0;
    while (expected < 0 || got < expected) {
      auto f = bob->read(Millis(120000));
      if (!f) break;
      nio::ResponseBuffer seen;
      seen.params_ = f->params_;
      seen.headers_ = f->headers_;
      seen.content_ = f->content_;
      bytes += nio::plainFrameBytes(seen);
      if (f->command_ == 600 && expected < 0)
        expected = f->params_.empty() ? 0 : std::atoi(f->params_[0].c_str());
      else
        ++got;
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    resident.stop();
    growth = resident.growthKb();
    if (got < messages) state.SkipWithError("the backlog did not come whole");
  }
  const double limit = static_cast<double>(bytes) / kRate;
  state.counters["messages"] = messages;
  state.counters["backlog_mb"] = bytes / 1048576.0;
  state.counters["seconds"] = seconds;
  state.counters["limit_seconds"] = limit;
  state.counters["ratio"] = seconds > 0 ? limit / seconds : 0;
  state.counters["rss_peak_growth_mb"] = growth / 1024.0;
}

BENCHMARK(BM_SlowFetchOfABacklog)->Arg(40000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
