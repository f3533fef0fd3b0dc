// What one tenant's trouble and one big message cost the others' stored
// messages, each a ratio against a baseline of the same run: one message
// server with two tenants, a link logged in as a login server sending every
// 601 and receiving every 800 (no login server in front). The stream: T1's
// one-to-one 601s over 20 sender and receiver pairs, paced at
// WEX_BENCH_PACED_RATE messages a second (2,000); its p99 from a 601
// leaving to its 800 arriving, over the window (WEX_BENCH_WINDOW_S, 3 s).
//
// - Alone: the stream by itself (the baseline).
// - Tenant stall: T2's database, reached through a relay, hangs (a black
//   hole) while T2's senders send 200 a second beside the stream, each
//   send's receiver looked up in T2's directory (of its 20 receivers only
//   the one the set-up sent to is cached); its statements time out after 2 s
//   (target: the stream's p99 at most 2x alone).
// - Mass message: a 605 to WEX_BENCH_MASS_RECEIVERS (50,000) users of T1
//   sent as the window opens, beside the stream.
//
// Rounds (WEX_BENCH_ROUNDS, 3) alternate the three; medians are reported.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "FlowRig.h"
#include "ProcessBench.h"
#include "StreamBench.h"
#include "net/TcpRelay.h"

namespace {

using Clock = std::chrono::steady_clock;
using msge2e::frame;
using msge2e::header;
using msge2e::Millis;
namespace nio = TorvikServer::WexNetIO;

constexpr int kPairs = 20;
constexpr const char* kSecond = "T2";
constexpr double kStalledRate = 200;

double pacedRate() { return msgbench::pacedRate(2000); }

std::size_t massReceivers() {
  const char* v = std::getenv("WEX_BENCH_MASS_RECEIVERS");
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 50000;
}

std::string user(const char* kind, int i) { return kind + std::to_string(1000 + i); }

nio::ResponseBuffer oneToOne(const std::string& tenant, int pair, const std::string& msgId, uint32_t sequence) {
  return frame(601, {user("r", pair) + "@" + tenant, "Name"},
               msge2e::identity(user("s", pair), "1", {{"_ssid_", tenant}, {"MsgType", "0"}, {"MsgID", msgId}}),
               std::string(64, 'm'), sequence);
}

struct Setup {
  std::unique_ptr<wextest::TcpRelay> relay;
  std::unique_ptr<wextest::TestDatabase> second;
  std::unique_ptr<msge2e::FlowRig> rig;
  std::unique_ptr<wextest::FrameClient> link;
};

Setup& setup() {
  static Setup s = [] {
    bench::raiseFileLimit();
    Setup s;
    const auto& db = wextest::MariaDbFixture::instance();
    s.relay = std::make_unique<wextest::TcpRelay>(db.host(), static_cast<uint16_t>(db.port()));
    s.second = std::make_unique<wextest::TestDatabase>("mbtwo", true);
    s.relay->only(s.second->name());
    msge2e::FlowOptions o;
    o.loginServer = false;
    o.messages.moreTenants = {{kSecond, s.second->name()}};
    o.messages.extraSettings = {{"ThreadNumber", "0"}, {"ConnPoolSize", "32"}, {"LogLevel", "4"}};
    for (auto& setting : msgbench::settingsFromEnv()) o.messages.extraSettings.push_back(std::move(setting));
    // Every statement passes the relay; only T2's connections (whose
    // handshake names its database) are held.
    o.messages.systemIniOverrides = {{"DBServer", "127.0.0.1"},
                                     {"DBPort", std::to_string(s.relay->port())},
                                     {"DBReadTimeout", "2"},
                                     {"DBWriteTimeout", "2"}};
    s.rig = std::make_unique<msge2e::FlowRig>(o);
    for (int i = 0; i < kPairs; ++i) {
      s.rig->directory.addUser(user("s", i));
      s.rig->directory.addUser(user("r", i));
    }
    for (std::size_t i = 0; i < massReceivers(); ++i) s.rig->directory.addUser("m" + std::to_string(100000 + i), "D1");
    s.rig->start();
    std::fprintf(stderr, "message server pid %d\n", static_cast<int>(s.rig->messages->server->pid()));
    std::string rows;
    for (int i = 0; i < kPairs; ++i)
      for (const char* kind : {"s", "r"})
        rows += std::string(rows.empty() ? "" : ", ") + "('" + user(kind, i) + "', '" + user(kind, i) +
                ".login', 'Name', 1, 'D0')";
    s.second->exec("REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS, USER_DEPTID) VALUES " + rows);
    s.link = std::make_unique<wextest::FrameClient>(s.rig->messages->port);
    s.link->send(wextest::makeEdgeLogin("LoginBench", "2", "{BENCH-1}", msge2e::kEdgeKey));
    auto answer = s.link->read();
    if (!answer || answer->command_ != 16 || answer->flag_ != 0) s.rig->messages->fail("the bench's link was refused");
    // T2's pool holds live connections before its database hangs.
    s.link->send(oneToOne(kSecond, 0, "WARM-T2", 5000000));
    for (auto r = s.link->read(Millis(10000)); r; r = s.link->read(Millis(10000)))
      if (r->command_ == 601 && r->sequence_ == 5000000) break;
    return s;
  }();
  return s;
}

enum class Beside { Nothing, Stall, Mass };

struct Result {
  double p99 = 0, p50 = 0, delivered = 0;
  long refused = 0;
};

// One round: the stream over the window with what goes beside it; the
// link's reader times the stream's 800s and counts refusals.
Result runRound(Beside beside, int round) {
  Setup& s = setup();
  const double rate = pacedRate();
  const auto window = bench::window();
  const std::size_t planned = static_cast<std::size_t>(rate * std::chrono::duration<double>(window).count()) + 16;
  std::vector<Clock::time_point> sentAt(planned);
  std::vector<double> latencies;
  std::mutex m;
  std::atomic<std::size_t> sent{0}, seen{0}, stalledAnswers{0};
  std::atomic<long> refused{0};
  std::atomic<bool> stop{false}, stopReading{false};
  const std::string prefix = "I" + std::to_string(round) + "-";
  std::mutex sendMutex;
  auto send = [&](const nio::ResponseBuffer& f) {
    std::lock_guard<std::mutex> hold(sendMutex);
    s.link->send(f);
  };

  std::thread reader([&] {
    while (!stopReading.load()) {
      auto r = s.link->read(Millis(200));
      if (!r) continue;
      if (r->command_ == 601 && r->sequence_ >= 2000000) {
        ++stalledAnswers;
        continue;
      }
      if (r->command_ == 601 && r->flag_ != 0) ++refused;
      if (r->command_ != 800 || r->params_.empty() || r->params_[0].rfind(prefix, 0) != 0) continue;
      if (header(*r, "_userid_").rfind("r", 0) != 0 && header(*r, "_userid_").rfind("R", 0) != 0) continue;
      const std::size_t n = std::stoul(r->params_[0].substr(prefix.size()));
      const auto now = Clock::now();
      std::lock_guard<std::mutex> hold(m);
      if (n < planned) latencies.push_back(std::chrono::duration<double, std::micro>(now - sentAt[n]).count());
      ++seen;
    }
  });

  std::size_t stalledSent = 0;
  std::thread stalled;
  if (beside == Beside::Stall) {
    s.relay->hold();
    stalled = std::thread([&] {
      const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kStalledRate));
      auto due = Clock::now();
      while (!stop.load()) {
        std::this_thread::sleep_until(due);
        due += interval;
        send(oneToOne(kSecond, static_cast<int>(stalledSent % kPairs), "STALL-" + prefix + std::to_string(stalledSent),
                      2000000 + static_cast<uint32_t>(stalledSent)));
        ++stalledSent;
      }
    });
  } else if (beside == Beside::Mass) {
    send(frame(605, {"Wex_Dept:D1"},
               msge2e::identity("alice", "1", {{"MsgType", "0"}, {"MsgID", "MASS-" + prefix}, {"Subject", "all"}}),
               "one for all", 3000000));
  }

  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
  const auto t0 = Clock::now();
  auto due = t0;
  for (std::size_t n = 0; n < planned && Clock::now() - t0 < window; ++n) {
    std::this_thread::sleep_until(due);
    due += interval;
    {
      std::lock_guard<std::mutex> hold(m);
      sentAt[n] = Clock::now();
    }
    send(oneToOne(msge2e::kTenant, static_cast<int>(n % kPairs), prefix + std::to_string(n), 1 + static_cast<uint32_t>(n)));
    ++sent;
  }
  stop = true;
  if (stalled.joinable()) stalled.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  wextest::waitUntil([&] { return seen.load() >= sent.load(); }, Millis(30000));
  if (beside == Beside::Stall) {
    // The stalled tenant's senders all hear back once its statements time
    // out; then its database answers again for the next round.
    wextest::waitUntil([&] { return stalledAnswers.load() >= stalledSent; }, Millis(60000));
    s.relay->resume();
  }
  stopReading = true;
  reader.join();
  if (beside == Beside::Stall) {
    // T2 is stored again before the next round, so that every stall round
    // meets a pool that was healthy when its database hung.
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (uint32_t k = 0; Clock::now() < until; ++k) {
      const uint32_t sequence = 6000000 + k;
      s.link->send(oneToOne(kSecond, 1, "BACK-" + prefix + std::to_string(k), sequence));
      bool stored = false, answered = false;
      while (!answered) {
        auto r = s.link->read(Millis(10000));
        if (!r) break;
        if (r->command_ != 601 || r->sequence_ != sequence) continue;
        answered = true;
        stored = r->flag_ == 0;
      }
      if (stored) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.p50 = msgbench::percentile(latencies, 0.5);
  r.p99 = msgbench::percentile(latencies, 0.99);
  r.delivered = static_cast<double>(seen.load()) / seconds;
  r.refused = refused.load();
  return r;
}

std::vector<Result> gAlone, gStall, gMass;

void report(benchmark::State& state, const Result& r) {
  msgbench::setStreamCounters(state, r.delivered, r.p50, r.p99, "refused", r.refused);
}

void BM_StreamAlone(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runRound(Beside::Nothing, static_cast<int>(gAlone.size() * 3));
  gAlone.push_back(r);
  report(state, r);
}

void BM_StreamBesideStalledTenant(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runRound(Beside::Stall, static_cast<int>(gStall.size() * 3 + 1));
  gStall.push_back(r);
  report(state, r);
}

void BM_StreamBesideMassMessage(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runRound(Beside::Mass, static_cast<int>(gMass.size() * 3 + 2));
  gMass.push_back(r);
  report(state, r);
}

}  // namespace

int main(int argc, char** argv) {
  for (int r = 0; r < wexbench::rounds(); ++r) {
    msgbench::registerRound("BM_StreamAlone", BM_StreamAlone);
    msgbench::registerRound("BM_StreamBesideStalledTenant", BM_StreamBesideStalledTenant);
    msgbench::registerRound("BM_StreamBesideMassMessage", BM_StreamBesideMassMessage);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double alone = msgbench::medianOf(gAlone, &Result::p99);
  std::printf("\nT1's 601 stream paced at %.0f/s over %d pairs, median of %d rounds\n", pacedRate(), kPairs,
              wexbench::rounds());
  std::printf("%-52s %10s %10s %12s %8s\n", "", "p50 ms", "p99 ms", "delivered/s", "ratio");
  auto line = [&](const char* name, const std::vector<Result>& v) {
    if (v.empty()) return;
    const double p99 = msgbench::medianOf(v, &Result::p99);
    std::printf("%-52s %10.2f %10.2f %12.0f %8.2f\n", name, msgbench::medianOf(v, &Result::p50) / 1000, p99 / 1000,
                msgbench::medianOf(v, &Result::delivered), alone > 0 ? p99 / alone : 0.0);
  };
  line("alone (baseline)", gAlone);
  line("beside T2 hung behind the relay (target <= 2)", gStall);
  char mass[80];
  std::snprintf(mass, sizeof mass, "beside a 605 to %zu receivers", massReceivers());
  line(mass, gMass);
  benchmark::Shutdown();
  return 0;
}
