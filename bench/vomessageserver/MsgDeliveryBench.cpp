// One-to-one messages delivered per second with storage: 100 sender and
// receiver pairs logged in at a real login server, each sender keeping 10
// messages in flight (sent, their 800 not yet at the receiver), 64-byte
// bodies, through the real message server on the private MariaDB (rows,
// message file, notice files on this machine). Delivered: the receiver's
// 800 arrived; latency: from the 601 leaving the sender to its 800 at the
// receiver (p50, p99). Baseline in the same run: the same clients and login
// server in front of a fake message server that answers each 601 and sends
// its 800 at once, storing nothing. Rounds alternate the two paths.
//
// Then the same two paths paced: every sender sends at a fixed rate, the
// pairs together WEX_BENCH_PACED_RATE messages a second (10,000), whatever
// is in flight; the p99 from the 601 leaving to its 800 arriving is the
// latency a closed loop cannot show (its p99 is at least what is in flight
// divided by the throughput).
//
// WEX_BENCH_WINDOW_S sets the window (3 s), WEX_BENCH_ROUNDS the rounds (3).
// WEX_BENCH_DURABLE=1 runs the message server on a MariaDB of the bench's
// own that flushes its log at every commit, as ./run.sh's does; by default
// it runs on the tests' MariaDB, which flushes once a second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "MsgLoginFront.h"
#include "MessageServerRig.h"
#include "ProcessBench.h"
#include "StreamBench.h"
#include "db/MariaDbFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using msge2e::FakeDirectory;
using msge2e::MessageServerRig;
using wextest::FakePeer;
using wextest::FrameClient;
namespace nio = TorvikServer::WexNetIO;

constexpr int kPairs = 100;
constexpr int kInFlight = 10;
// Send times by message number, in a ring larger than what is in flight.
constexpr int kRing = 4096;

std::string sender(int i) { return "s" + std::to_string(1000 + i); }
std::string receiver(int i) { return "r" + std::to_string(1000 + i); }

e2e::RigOptions loginOptions() {
  e2e::RigOptions o;
  o.threads = 0;  // the server's own default, as the relay bench
  o.requestTimeoutMs = 60000;
  o.recordPeers = false;
  return o;
}

// The message server under test with the login server in front, whose
// organisation server is the login rig's fake, as on the baseline's path.
struct RealPath {
  std::unique_ptr<MessageServerRig> messages;
  std::unique_ptr<e2e::LoginServerRig> front;
};

RealPath& realPath() {
  static RealPath path = [] {
    bench::raiseFileLimit();
    msge2e::MsgRigOptions o;
    o.extraSettings = {{"ThreadNumber", "0"}, {"ConnPoolSize", "32"}, {"LogLevel", "4"}};
    // Further settings of the message server, "Name=value;Name=value" (to
    // try the storing stage's sizes).
    for (auto& setting : msgbench::settingsFromEnv()) o.extraSettings.push_back(std::move(setting));
    RealPath p;
    p.messages = std::make_unique<MessageServerRig>(o);
    p.messages->start();
    // For a profiler: perf record -g -p <pid>.
    std::fprintf(stderr, "message server pid %d\n", static_cast<int>(p.messages->server->pid()));
    FakeDirectory directory;
    for (int i = 0; i < kPairs; ++i) {
      directory.addUser(sender(i));
      directory.addUser(receiver(i));
    }
    msge2e::LoginFront::writeUsers(*p.messages, directory);
    e2e::RigOptions lo = loginOptions();
    lo.listedPorts = {{"5", p.messages->port}};
    p.front = std::make_unique<e2e::LoginServerRig>(lo);
    p.front->start();
    return p;
  }();
  return path;
}

// The fake message server's answer: the reply and the receiver's 800.
std::vector<nio::ResponseBuffer> answerAndNotify(const nio::RequestBuffer& r) {
  const std::string id = e2e::header(r, "msgid");
  const std::string now = std::to_string(TorvikServer::WexUtils::Utils::instance().DateTimeMsecs());
  std::vector<nio::ResponseBuffer> out;
  out.push_back(FakePeer::replyTo(r, {id, now}));
  std::string to = r.params_.empty() ? "" : r.params_[0];
  to = TorvikServer::WexCommon::ToUpperCopy(to.substr(0, to.find('@')));
  nio::ResponseBuffer notice = FakePeer::replyTo(
      r, {id, e2e::header(r, "_userid_"), "T1", e2e::header(r, "_username_"), now},
      {{"_ssid_", "T1"}, {"_userid_", to}, {"_platform_", ""}, {"_resource_type_", "3"}, {"ack", id}});
  notice.command_ = 800;
  out.push_back(std::move(notice));
  return out;
}

e2e::LoginServerRig& baselinePath() {
  static std::unique_ptr<e2e::LoginServerRig> rig = [] {
    bench::raiseFileLimit();
    auto r = std::make_unique<e2e::LoginServerRig>(loginOptions());
    r->msg->on(601, FakePeer::answers(answerAndNotify));
    r->start();
    return r;
  }();
  return *rig;
}

struct Pair {
  std::unique_ptr<FrameClient> from, to;
  std::mutex mutex;
  std::condition_variable changed;
  int inFlight = 0;
  Clock::time_point sentAt[kRing];
  std::vector<double> latencies;
};

struct Result {
  double perSecond = 0, p50 = 0, p99 = 0;
  long errors = 0;
};

double pacedRate() { return msgbench::pacedRate(10000); }

bool durable() {
  const char* v = std::getenv("WEX_BENCH_DURABLE");
  return v && std::string(v) == "1";
}

// Closed loop (kInFlight per pair) when rate is 0, else paced at rate
// messages a second over all pairs.
Result runPairs(e2e::LoginServerRig& login, int round, double rate = 0) {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kPairs; ++i) {
    auto p = std::make_unique<Pair>();
    p->from = login.loggedIn(sender(i), "T1", "1");
    p->to = login.loggedIn(receiver(i), "T1", "1");
    pairs.push_back(std::move(p));
  }
  std::atomic<bool> go{false}, stopSending{false}, stopReading{false};
  std::atomic<long> errors{0};
  const std::string body(64, 'm');
  std::vector<std::thread> threads;
  for (int i = 0; i < kPairs; ++i) {
    Pair* pp = pairs[i].get();
    const std::string prefix = "B" + std::to_string(round) + "-" + std::to_string(i) + "-";
    threads.emplace_back([&, pp, i, prefix] {
      Pair& p = *pp;
      while (!go.load()) std::this_thread::yield();
      // Paced: the pairs' sends spread evenly over each interval.
      const auto interval = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(rate > 0 ? kPairs / rate : 0));
      auto due = Clock::now() + interval * i / kPairs;
      for (uint32_t n = 0; !stopSending.load(); ++n) {
        if (rate > 0) {
          std::this_thread::sleep_until(due);
          due += interval;
        }
        {
          std::unique_lock<std::mutex> lock(p.mutex);
          if (rate == 0) p.changed.wait(lock, [&] { return p.inFlight < kInFlight || stopSending.load(); });
          if (stopSending.load()) break;
          ++p.inFlight;
          p.sentAt[n % kRing] = Clock::now();
        }
        p.from->send(msge2e::frame(601, {receiver(i) + "@T1", "Name"}, {{"MsgType", "0"}, {"MsgID", prefix + std::to_string(n)}},
                                   body, n + 1));
      }
    });
    threads.emplace_back([&, pp] {
      Pair& p = *pp;
      while (!stopReading.load()) {
        auto r = p.from->read(Millis(200));
        if (r && r->flag_ != 0 && ++errors == 1)
          std::fprintf(stderr, "first refusal: %u %s\n", r->command_, r->params_.empty() ? "" : r->params_.back().c_str());
      }
    });
    threads.emplace_back([&, pp] {
      Pair& p = *pp;
      while (!stopReading.load()) {
        auto r = p.to->read(Millis(200));
        if (!r || r->command_ != 800 || r->params_.empty()) continue;
        const std::string& id = r->params_[0];
        const uint32_t n = static_cast<uint32_t>(std::stoul(id.substr(id.rfind('-') + 1)));
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.latencies.push_back(std::chrono::duration<double, std::micro>(now - p.sentAt[n % kRing]).count());
        --p.inFlight;
        p.changed.notify_all();
      }
    });
  }
  const auto t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(bench::window());
  stopSending = true;
  for (auto& p : pairs) p->changed.notify_all();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t delivered = 0;
  for (auto& p : pairs) {
    std::lock_guard<std::mutex> lock(p->mutex);
    delivered += p->latencies.size();
  }
  // What is still in flight arrives before the readers stop.
  wextest::waitUntil([&] {
    for (auto& p : pairs) {
      std::lock_guard<std::mutex> lock(p->mutex);
      if (p->inFlight > 0) return false;
    }
    return true;
  }, Millis(10000));
  stopReading = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& p : pairs) all.insert(all.end(), p->latencies.begin(), p->latencies.end());
  std::sort(all.begin(), all.end());
  Result res;
  res.perSecond = delivered / seconds;
  res.p50 = msgbench::percentile(all, 0.50);
  res.p99 = msgbench::percentile(all, 0.99);
  res.errors = errors.load();
  return res;
}

std::vector<Result> gReal, gBaseline, gRealPaced, gBaselinePaced;

void setCounters(benchmark::State& state, const Result& r) {
  msgbench::setStreamCounters(state, r.perSecond, r.p50, r.p99, "errors", r.errors);
}

void BM_StoredPaced(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runPairs(*realPath().front, 2000 + static_cast<int>(gRealPaced.size()), pacedRate());
  gRealPaced.push_back(r);
  setCounters(state, r);
}

void BM_BaselinePaced(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runPairs(baselinePath(), 3000 + static_cast<int>(gBaselinePaced.size()), pacedRate());
  gBaselinePaced.push_back(r);
  setCounters(state, r);
}

void BM_StoredThroughMessageServer(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runPairs(*realPath().front, static_cast<int>(gReal.size()));
  gReal.push_back(r);
  if (r.errors > 0) std::fprintf(stderr, "%s\n", realPath().messages->logText().c_str());
  setCounters(state, r);
}

void BM_BaselineFakeMessageServer(benchmark::State& state) {
  Result r;
  for (auto _ : state) r = runPairs(baselinePath(), 1000 + static_cast<int>(gBaseline.size()));
  gBaseline.push_back(r);
  setCounters(state, r);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything asks for the database.
  if (durable()) wextest::MariaDbFixture::preferOwnServer(true);
  for (int r = 0; r < wexbench::rounds(); ++r) {
    msgbench::registerRound("BM_BaselineFakeMessageServer", BM_BaselineFakeMessageServer);
    msgbench::registerRound("BM_StoredThroughMessageServer", BM_StoredThroughMessageServer);
  }
  for (int r = 0; r < wexbench::rounds(); ++r) {
    msgbench::registerRound("BM_BaselinePaced", BM_BaselinePaced);
    msgbench::registerRound("BM_StoredPaced", BM_StoredPaced);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  const double real = msgbench::medianOf(gReal, &Result::perSecond);
  const double base = msgbench::medianOf(gBaseline, &Result::perSecond);
  std::printf("\nOne-to-one delivery, %d pairs, 64-byte bodies, median of %d rounds, database commits %s\n", kPairs,
              wexbench::rounds(), durable() ? "durable (log flushed at each commit)" : "relaxed (log flushed each second)");
  std::printf("%-44s %12s %10s %10s\n", "", "delivered/s", "p50 ms", "p99 ms");
  auto line = [](const char* name, const std::vector<Result>& v) {
    if (v.empty()) return;
    std::printf("%-44s %12.0f %10.2f %10.2f\n", name, msgbench::medianOf(v, &Result::perSecond),
                msgbench::medianOf(v, &Result::p50) / 1000, msgbench::medianOf(v, &Result::p99) / 1000);
  };
  char paced[64];
  std::snprintf(paced, sizeof paced, "paced at %.0f/s: ", pacedRate());
  line("closed loop, 10 in flight: message server", gReal);
  line("closed loop, 10 in flight: baseline", gBaseline);
  line((std::string(paced) + "message server").c_str(), gRealPaced);
  line((std::string(paced) + "baseline").c_str(), gBaselinePaced);
  std::printf("ratio %.3f (target at least 0.5); paced p99 target at most 10 ms\n", base > 0 ? real / base : 0.0);
  benchmark::Shutdown();
  return 0;
}
