// The API server's group-changed operation (1040, operation 0) on a group of
// 500 members, all online as pc clients of the real login server: the group
// server reads the group and its members and sends the 500 notices on one
// login-server link, which hands each to its member. Measured in a closed
// loop (the next operation leaves when the last member has its notice):
// notices per second to all 500 and the p99 of the time to the last member.
// The baseline, in the same run and in turn with it: a fake peer in the group
// server's place sending the same 500 frames on one of the login server's
// links to it, with no database behind it. Target: at least 0.8 of the
// baseline's rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "GroupServerRig.h"
#include "ProcessBench.h"

namespace {

using namespace groupe2e;
using Clock = std::chrono::steady_clock;

constexpr int kMembers = 500;

std::string member(const std::string& prefix, int i) { return prefix + std::to_string(10000 + i); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// The members' clients of one login server, each read on a thread of its
// own; the arrival of the last notice of an operation is timed.
class Audience {
 public:
  Audience(e2e::LoginServerRig& rig, const std::string& prefix) {
    for (int i = 0; i < kMembers; ++i) clients_.push_back(rig.loggedIn(member(prefix, i), kTenant));
    for (auto& c : clients_) readers_.emplace_back([this, c = c.get()] { read(*c); });
  }
  ~Audience() {
    stop_ = true;
    for (auto& t : readers_) t.join();
  }

  // Waits until every member has the notice of the operation sent at t0;
  // the time that took, or a negative value when some never came.
  double awaitAll(Clock::time_point t0) {
    std::unique_lock<std::mutex> lock(mutex_);
    expected_ += kMembers;
    const bool all = done_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= expected_; });
    if (!all) {
      expected_ = arrived_;
      return -1;
    }
    return std::chrono::duration<double, std::micro>(last_ - t0).count();
  }

 private:
  void read(wextest::FrameClient& c) {
    while (!stop_) {
      auto r = c.read(Millis(100));
      if (!r || r->command_ != 803) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (++arrived_ == expected_) {
        last_ = Clock::now();
        done_.notify_all();
      }
    }
  }

  std::vector<std::unique_ptr<wextest::FrameClient>> clients_;
  std::vector<std::thread> readers_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  long arrived_ = 0;
  long expected_ = 0;
  Clock::time_point last_;
};

// The group server behind its login server, with the group and its members.
struct GroupSide {
  GroupSide() {
    BackendRigOptions o;
    o.extraSettings = {{"LogLevel", "3"}, {"ThreadNumber", "8"}};
    front = std::make_unique<GroupFront>(o, false);
    front->group.addGroup("G1", "Team");
    std::vector<std::string> users;
    for (int i = 0; i < kMembers; ++i) users.push_back(member("g", i));
    front->group.addMembers("G1", users);
    audience = std::make_unique<Audience>(*front->front->rig, "g");
    api = front->group.api();
  }
  double operation() {
    const auto t0 = Clock::now();
    api->send(frame(1040, {"T1", "G1", "0"}, {}, {}, ++sequence));
    if (!next(*api, 1040, Millis(10000))) return -1;
    replyUs += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    ++replies;
    const double us = audience->awaitAll(t0);
    return us;
  }
  std::unique_ptr<GroupFront> front;
  std::unique_ptr<Audience> audience;
  std::unique_ptr<FrameClient> api;
  uint32_t sequence = 0;
  double replyUs = 0;
  long replies = 0;
};

// A fake peer in the group server's place: the login server's links to type
// "6" end there, and the bench writes the notices on one of them.
struct FakeSide {
  FakeSide() {
    e2e::RigOptions o;
    o.logLevel = "4";
    rig = std::make_unique<e2e::LoginServerRig>(o);
    rig->start();
    audience = std::make_unique<Audience>(*rig, "f");
  }
  double operation() {
    const auto t0 = Clock::now();
    const std::string now = TorvikServer::WexCommon::NowMicrosText();
    for (int i = 0; i < kMembers; ++i) {
      nio::ResponseBuffer f = frame(803, {"EGM", "G1", "Team", now},
                                    {{"desc", "about"}, {"pic", "pic.png"}, {"usercount", "200"}, {"status", "1"},
                                     {"_ssid_", kTenant}, {"_opertime_", now}, {"_resource_type_", "3"},
                                     {"_userid_", member("f", i)}},
                                    {}, ++sequence);
      if (!rig->group->send(0, f)) return -1;
    }
    return audience->awaitAll(t0);
  }
  std::unique_ptr<e2e::LoginServerRig> rig;
  std::unique_ptr<Audience> audience;
  uint32_t sequence = 0;
};

GroupSide* gGroup = nullptr;
FakeSide* gFake = nullptr;
std::map<std::string, std::vector<double>> gLatencies;

template <typename Side>
void runWindow(benchmark::State& state, Side& side, const char* family) {
  for (auto _ : state) {
    long operations = 0, failures = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + bench::window();
    std::vector<double> latencies;
    while (Clock::now() < end) {
      const double us = side.operation();
      if (us < 0) {
        ++failures;
        continue;
      }
      latencies.push_back(us);
      ++operations;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["notices_per_s"] = operations * kMembers / seconds;
    state.counters["p99_to_last_us"] = percentile(latencies, 0.99);
    state.counters["failures"] = static_cast<double>(failures);
    state.SetItemsProcessed(operations * kMembers);
    auto& all = gLatencies[family];
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
}

void BM_FakeGroupPeer(benchmark::State& state) { runWindow(state, *gFake, "BM_FakeGroupPeer"); }
void BM_GroupServer(benchmark::State& state) { runWindow(state, *gGroup, "BM_GroupServer"); }

}  // namespace

int main(int argc, char** argv) {
  bench::raiseFileLimit();
  for (int r = 0; r < wexbench::rounds(); ++r) {
    benchmark::RegisterBenchmark("BM_FakeGroupPeer", BM_FakeGroupPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_GroupServer", BM_GroupServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  FakeSide fake;
  GroupSide group;
  gFake = &fake;
  gGroup = &group;
  // One operation each first, so the links and the pools are warm.
  fake.operation();
  group.operation();
  wexbench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double g = reporter.rate("BM_GroupServer", 1);
  const double f = reporter.rate("BM_FakeGroupPeer", 1);
  std::printf("\nGroup-changed notices to a 500-member group through the login server, median of %d rounds\n",
              wexbench::rounds());
  std::printf("%-16s %14s %16s\n", "", "notices/s", "p99 to last (ms)");
  std::printf("%-16s %14.0f %16.2f\n", "group server", g, percentile(gLatencies["BM_GroupServer"], 0.99) / 1000);
  std::printf("%-16s %14.0f %16.2f\n", "fake peer", f, percentile(gLatencies["BM_FakeGroupPeer"], 0.99) / 1000);
  std::printf("reply after %.0f us on average\n", group.replyUs / std::max(1L, group.replies));
  std::printf("ratio %.3f (target at least 0.8)\n", f > 0 ? g / f : 0.0);
  benchmark::Shutdown();
  return 0;
}
