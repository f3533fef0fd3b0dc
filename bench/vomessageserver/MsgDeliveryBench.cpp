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
// The stored path runs twice, side by side in the same run: a message
// server that flushes each message's files before its commit (StoreFlush=1,
// the default) and one that does not (StoreFlush=0).
//
// Then the same paths paced: every sender sends at a fixed rate, the pairs
// together WEX_BENCH_PACED_RATE messages a second (10,000), and half of it
// (5,000), whatever is in flight; the p99 from the 601 leaving to its 800
// arriving is the latency a closed loop cannot show (its p99 is at least
// what is in flight divided by the throughput).
//
// WEX_BENCH_WINDOW_S sets the window (3 s), WEX_BENCH_ROUNDS the rounds (3).
// WEX_BENCH_DURABLE=1 runs the message servers on a MariaDB of the bench's
// own that flushes its log at every commit, as ./run.sh's does; by default
// they run on the tests' MariaDB, which flushes once a second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <map>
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

// The stored path with the file flush on or off.
RealPath& realPath(bool flush) {
  static std::map<bool, RealPath> paths;
  RealPath& p = paths[flush];
  if (!p.front) {
    bench::raiseFileLimit();
    msge2e::MsgRigOptions o;
    o.extraSettings = {{"ThreadNumber", "0"}, {"ConnPoolSize", "32"}, {"LogLevel", "4"},
                       {"StoreFlush", flush ? "1" : "0"}};
    // Further settings of the message server, "Name=value;Name=value" (to
    // try the storing stage's sizes).
    for (auto& setting : msgbench::settingsFromEnv()) o.extraSettings.push_back(std::move(setting));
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
  }
  return p;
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

void setCounters(benchmark::State& state, const Result& r) {
  msgbench::setStreamCounters(state, r.perSecond, r.p50, r.p99, "errors", r.errors);
}

// One measured case: a path (the baseline, or the stored path with the
// flush on or off) at a rate (0: the closed loop), and its rounds.
enum class Path { Baseline, Flush, NoFlush };
struct Case {
  Path path;
  double rate;
  std::vector<Result> results;
};
std::vector<Case> gCases;
int gRound = 0;

e2e::LoginServerRig& frontOf(Path path) {
  return path == Path::Baseline ? baselinePath() : *realPath(path == Path::Flush).front;
}

void runCase(benchmark::State& state, Case& c) {
  Result r;
  for (auto _ : state) r = runPairs(frontOf(c.path), ++gRound, c.rate);
  c.results.push_back(r);
  if (r.errors > 0 && c.path != Path::Baseline)
    std::fprintf(stderr, "%s\n", realPath(c.path == Path::Flush).messages->logText().c_str());
  setCounters(state, r);
}

std::string nameOf(const Case& c) {
  const char* path = c.path == Path::Baseline ? "baseline" : c.path == Path::Flush ? "message server, flush" : "message server, no flush";
  if (c.rate <= 0) return std::string("closed loop, 10 in flight: ") + path;
  char paced[32];
  std::snprintf(paced, sizeof paced, "paced at %.0f/s: ", c.rate);
  return paced + std::string(path);
}

double medianRate(Path path, double rate) {
  for (const Case& c : gCases)
    if (c.path == path && c.rate == rate) return msgbench::medianOf(c.results, &Result::perSecond);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything asks for the database.
  if (durable()) wextest::MariaDbFixture::preferOwnServer(true);
  for (double rate : {0.0, pacedRate(), pacedRate() / 2})
    for (Path path : {Path::Baseline, Path::Flush, Path::NoFlush}) gCases.push_back({path, rate, {}});
  // Rounds alternate the paths of one rate, so the runs compared follow
  // each other closely.
  for (double rate : {0.0, pacedRate(), pacedRate() / 2})
    for (int r = 0; r < wexbench::rounds(); ++r)
      for (Case& c : gCases)
        if (c.rate == rate)
          msgbench::registerRound(c.path == Path::Baseline ? "BM_Baseline" : c.path == Path::Flush ? "BM_StoredFlush" : "BM_StoredNoFlush",
                                  [&c](benchmark::State& state) { runCase(state, c); });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nOne-to-one delivery, %d pairs, 64-byte bodies, median of %d rounds, database commits %s\n", kPairs,
              wexbench::rounds(), durable() ? "durable (log flushed at each commit)" : "relaxed (log flushed each second)");
  std::printf("%-48s %12s %10s %10s %10s\n", "", "delivered/s", "p50 ms", "p99 ms", "/baseline");
  for (const Case& c : gCases) {
    if (c.results.empty()) continue;
    const double base = medianRate(Path::Baseline, c.rate);
    const double rate = msgbench::medianOf(c.results, &Result::perSecond);
    std::printf("%-48s %12.0f %10.2f %10.2f %10.3f\n", nameOf(c).c_str(), rate,
                msgbench::medianOf(c.results, &Result::p50) / 1000, msgbench::medianOf(c.results, &Result::p99) / 1000,
                base > 0 ? rate / base : 0.0);
  }
  const double flush = medianRate(Path::Flush, 0), noFlush = medianRate(Path::NoFlush, 0);
  std::printf("closed loop: flush / no flush %.3f (target at least 0.667); stored / baseline target at least 0.5;\n"
              "paced: p99 target at most 100 ms at %.0f/s, 20 ms at %.0f/s\n",
              noFlush > 0 ? flush / noFlush : 0.0, pacedRate(), pacedRate() / 2);
  benchmark::Shutdown();
  return 0;
}
