// Fan-out to a group of 500 members, all online as pc clients of the real
// login server, each pair measured against a baseline in the same run, in
// turn with it:
//
// - The API server's group-changed operation (1040, operation 0): the group
//   server reads the group and its members and sends the 500 notices on one
//   login-server link. Target: at least 0.8 of the baseline's rate.
// - A group message (419) from one member: the group server answers, then
//   its job writes the message file, the rows and 999 notice files and sends
//   the 500 notices (804) on login-server links in turn; the 499 other
//   members' pc clients receive theirs. Target: at least 0.3 of the
//   baseline's rate, and a p99 under 50 ms when one message leaves every
//   50 ms.
//
// Closed loops (the next operation leaves when the last member has its
// notice): notices per second to all members and the p99 of the time to the
// last one. The baseline: a fake peer in the group server's place that
// answers and sends the same frames on one of the login server's links to
// it, storing nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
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
  using Login = std::function<std::unique_ptr<wextest::FrameClient>(const std::string& user)>;
  Audience(const Login& login, const std::string& prefix) {
    for (int i = 0; i < kMembers; ++i) clients_.push_back(login(member(prefix, i)));
    for (auto& c : clients_) readers_.emplace_back([this, c = c.get()] { read(*c); });
  }
  ~Audience() {
    stop_ = true;
    for (auto& t : readers_) t.join();
  }

  // The client of member i.
  wextest::FrameClient& client(int i) { return *clients_.at(static_cast<std::size_t>(i)); }
  // The notices counted: 803 by default.
  void count(uint16_t command) { command_ = command; }

  // Waits until n members have the notice of the operation sent at t0; the
  // time that took, or a negative value when some never came.
  double awaitAll(Clock::time_point t0, int n = kMembers) {
    std::unique_lock<std::mutex> lock(mutex_);
    expected_ += n;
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
      if (!r || r->command_ != command_) continue;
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
  std::atomic<uint16_t> command_{803};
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
    std::vector<std::string> users;
    for (int i = 0; i < kMembers; ++i) users.push_back(member("g", i));
    front = std::make_unique<GroupFront>(o, false, users);
    front->group.addGroup("G1", "Team");
    front->group.addMembers("G1", users);
    audience = std::make_unique<Audience>([this](const std::string& user) { return front->client(user); }, "g");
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
  // A message from member 0: its answer, then the other members' notices.
  double message() {
    const auto t0 = Clock::now();
    FrameClient& sender = audience->client(0);
    sender.send(frame(419, {"G1"}, {{"Subject", "s"}}, std::string(64, 'm'), ++sequence));
    return audience->awaitAll(t0, kMembers - 1);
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
    audience = std::make_unique<Audience>(
        [this](const std::string& user) { return rig->loggedIn(user, kTenant); }, "f");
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
  // The fake answers the message and sends its 500 notices, the sender's
  // own (for its other device) among them.
  double message() {
    const auto t0 = Clock::now();
    audience->client(0).send(frame(419, {"G1"}, {{"Subject", "s"}}, std::string(64, 'm'), ++sequence));
    auto got = rig->group->take(419, Millis(10000));
    if (!got) return -1;
    rig->group->reply(*got, {"MSG" + std::to_string(sequence), TorvikServer::WexCommon::NowMicrosText()});
    const std::string now = TorvikServer::WexCommon::NowMicrosText();
    for (int i = 0; i < kMembers; ++i) {
      nio::ResponseBuffer f = frame(804, {"G1", "Team", "MSG", member("f", 0), kTenant, "Sender", now},
                                    {{"subject", "s"}, {"datapath", "T1/message/20260101"}, {"ack", "MSG"},
                                     {"ackparam", ""}, {"type", "1"}, {"msgtype", "0"}, {"_ssid_", kTenant},
                                     {"_opertime_", now}, {"_resource_type_", i == 0 ? "2" : "3"},
                                     {"_userid_", member("f", i)}, {"_username_", "Nick"}},
                                    {}, ++sequence);
      if (!rig->group->send(0, f)) return -1;
    }
    return audience->awaitAll(t0, kMembers - 1);
  }
  std::unique_ptr<e2e::LoginServerRig> rig;
  std::unique_ptr<Audience> audience;
  uint32_t sequence = 0;
};

GroupSide* gGroup = nullptr;
FakeSide* gFake = nullptr;
std::map<std::string, std::vector<double>> gLatencies;

// pace: the least time between two operations (zero: back to back).
template <typename Side>
void runWindow(benchmark::State& state, Side& side, const char* family, bool messages = false,
               std::chrono::milliseconds pace = std::chrono::milliseconds(0), int receivers = kMembers) {
  side.audience->count(messages ? 804 : 803);
  for (auto _ : state) {
    long operations = 0, failures = 0;
    const auto t0 = Clock::now();
    const auto end = t0 + bench::window();
    std::vector<double> latencies;
    auto due = t0;
    while (Clock::now() < end) {
      std::this_thread::sleep_until(due);
      due = Clock::now() + pace;
      const double us = messages ? side.message() : side.operation();
      if (us < 0) {
        ++failures;
        continue;
      }
      latencies.push_back(us);
      ++operations;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    state.counters["notices_per_s"] = operations * receivers / seconds;
    state.counters["p99_to_last_us"] = percentile(latencies, 0.99);
    state.counters["failures"] = static_cast<double>(failures);
    state.SetItemsProcessed(operations * receivers);
    auto& all = gLatencies[family];
    all.insert(all.end(), latencies.begin(), latencies.end());
  }
}

void BM_FakeGroupPeer(benchmark::State& state) { runWindow(state, *gFake, "BM_FakeGroupPeer"); }
void BM_GroupServer(benchmark::State& state) { runWindow(state, *gGroup, "BM_GroupServer"); }
void BM_FakeGroupPeerMessages(benchmark::State& state) {
  runWindow(state, *gFake, "BM_FakeGroupPeerMessages", true, std::chrono::milliseconds(0), kMembers - 1);
}
void BM_GroupServerMessages(benchmark::State& state) {
  runWindow(state, *gGroup, "BM_GroupServerMessages", true, std::chrono::milliseconds(0), kMembers - 1);
}
void BM_GroupServerMessagesAt20PerSecond(benchmark::State& state) {
  runWindow(state, *gGroup, "BM_GroupServerMessagesAt20PerSecond", true, std::chrono::milliseconds(50),
            kMembers - 1);
}

}  // namespace

int main(int argc, char** argv) {
  bench::raiseFileLimit();
  for (int r = 0; r < wexbench::rounds(); ++r) {
    benchmark::RegisterBenchmark("BM_FakeGroupPeer", BM_FakeGroupPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_GroupServer", BM_GroupServer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_FakeGroupPeerMessages", BM_FakeGroupPeerMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_GroupServerMessages", BM_GroupServerMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_GroupServerMessagesAt20PerSecond", BM_GroupServerMessagesAt20PerSecond)
      ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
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
  const double gm = reporter.rate("BM_GroupServerMessages", 1);
  const double fm = reporter.rate("BM_FakeGroupPeerMessages", 1);
  std::printf("\nGroup messages (419) to the 499 other members, stored, median of %d rounds\n", wexbench::rounds());
  std::printf("%-16s %14s %16s\n", "", "notices/s", "p99 to last (ms)");
  std::printf("%-16s %14.0f %16.2f\n", "group server", gm, percentile(gLatencies["BM_GroupServerMessages"], 0.99) / 1000);
  std::printf("%-16s %14.0f %16.2f\n", "fake peer", fm, percentile(gLatencies["BM_FakeGroupPeerMessages"], 0.99) / 1000);
  std::printf("ratio %.3f (target at least 0.3)\n", fm > 0 ? gm / fm : 0.0);
  std::printf("one message every 50 ms: p99 to the last member %.2f ms (target under 50)\n",
              percentile(gLatencies["BM_GroupServerMessagesAt20PerSecond"], 0.99) / 1000);
  std::printf("data folder: %s\n", group.front->group.dataPath().c_str());
  benchmark::Shutdown();
  return 0;
}
