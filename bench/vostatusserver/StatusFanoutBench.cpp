// The status server as a process: presence fan-out (10,000 users on two
// login servers, each user watched by 20, a closed loop of status changes)
// against the login server relaying requests to a fake backend, measured in
// the same run; and the server's memory per online user and per
// subscription.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "ProcessBench.h"
#include "StatusRig.h"

namespace {

using namespace e2e;
using Clock = std::chrono::steady_clock;

constexpr int kUsers = 10000;
constexpr int kWatchers = 20;

using bench::raiseFileLimit;
using bench::window;

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

std::string userId(int i) { return "U" + std::to_string(100000 + i); }

std::map<std::string, std::string> session(const std::string& id, int64_t time = 0) {
  std::map<std::string, std::string> h = {{"_ssid_", "T1"}, {"_userid_", id}, {"_platform_", "1"},
                                          {"_username_", "Name " + id}, {"_clientver_", "5.0.1"},
                                          {"_ip_", "10.1.2.3"}, {"_mac_", "00:11:22:33:44:55"}};
  if (time) h["_opertime_"] = std::to_string(time);
  return h;
}

// Sends the frames and then reads as many answers of the command; other
// frames (the sign-off notices of the other server's logins) are dropped.
void pipeline(Client& c, const std::vector<nio::ResponseBuffer>& frames, uint16_t command) {
  const std::size_t batch = 500;
  for (std::size_t i = 0; i < frames.size(); i += batch) {
    const std::size_t end = std::min(frames.size(), i + batch);
    for (std::size_t j = i; j < end; ++j) c.send(frames[j]);
    for (std::size_t answered = i; answered < end;) {
      auto r = c.read(Millis(30000));
      if (!r) throw std::runtime_error("no answer");
      answered += r->command_ == command;
    }
  }
}

// Reads until nothing more comes: the sign-off notices one server's logins
// send to the other must not wait in the status server's send queues.
void drain(Client& c) {
  while (c.read(Millis(300))) {
  }
}

// ---- baseline: the login server relaying to a fake backend ------------------------

void BM_LoginRelayBaseline(benchmark::State& state) {
  raiseFileLimit();
  const int n = static_cast<int>(state.range(0));
  RigOptions o;
  o.requestTimeoutMs = 60000;
  LoginServerRig rig(o);
  const auto atOnce = FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r, {"0"}); });
  rig.msg->on(129, atOnce);
  rig.status->on(771, atOnce);
  rig.start();
  std::vector<std::unique_ptr<FrameClient>> cs;
  for (int i = 0; i < n; ++i) cs.push_back(rig.loggedIn("B" + std::to_string(100000 + i), "T1"));
  std::atomic<long> done{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto end = Clock::now() + window();
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        uint32_t seq = 1;
        while (Clock::now() < end) {
          cs[i]->send(frame(129, {"ping"}, {}, {}, ++seq));
          auto r = cs[i]->read(Millis(10000));
          if (!r) return;
          ++done;
        }
      });
    }
    for (auto& t : threads) t.join();
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  state.counters["req_per_s"] = done.load() / seconds;
}

BENCHMARK(BM_LoginRelayBaseline)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- fan-out -------------------------------------------------------------------------

// Two links that logged in as login servers; user i is online at server
// i % 2 and watched by the 20 users after it, half on each server.
class FanoutRig {
 public:
  FanoutRig() {
    StatusRigOptions o;
    o.loginServers = false;
    o.noPushSettings = true;
    rig_ = std::make_unique<StatusRig>(o);
    rig_->start();
    for (int s = 0; s < 2; ++s) links_.push_back(rig_->peer("FL" + std::to_string(s), "2"));
    std::vector<std::vector<nio::ResponseBuffer>> logins(2), subscriptions(2);
    for (int i = 0; i < kUsers; ++i)
      logins[i % 2].push_back(frame(771, {"1"}, session(userId(i), 1), {}, static_cast<uint32_t>(i)));
    for (int s = 0; s < 2; ++s) pipeline(*links_[s], logins[s], 771);
    // Subscriber j watches the 20 users before it: every user gets 20.
    for (int j = 0; j < kUsers; ++j) {
      std::string body;
      for (int k = 1; k <= kWatchers; ++k) body += (k > 1 ? ";" : "") + userId((j - k + kUsers) % kUsers);
      subscriptions[j % 2].push_back(frame(768, {}, session(userId(j)), body, static_cast<uint32_t>(j)));
    }
    // The current statuses (802) that follow each subscription are read
    // and dropped by the readers.
    for (int s = 0; s < 2; ++s) readers_.emplace_back([this, s] { read(s); });
    for (int s = 0; s < 2; ++s)
      for (const auto& f : subscriptions[s]) links_[s]->send(f);
    const std::size_t expected = static_cast<std::size_t>(kUsers) * kWatchers;
    if (!wextest::waitUntil([&] { return received_.load() >= expected; }, std::chrono::seconds(120)))
      throw std::runtime_error("the current statuses did not all arrive");
  }

  ~FanoutRig() {
    stop_ = true;
    for (auto& l : links_) l->close();
    for (auto& t : readers_) t.join();
  }

  // One change in flight per slot, each slot with users of its own (so a
  // user never has two changes in flight); the next change of a slot
  // leaves when the 20th notice of its last one is in.
  void run(int slots, std::chrono::milliseconds length, benchmark::State& state) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      latencies_.clear();
      pending_.clear();
      completed_ = 0;
    }
    const long notices0 = notices_.load();
    const auto t0 = Clock::now();
    end_ = t0 + length;
    running_ = true;
    for (int s = 0; s < slots; ++s) issue(s, s);
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait_until(lock, end_ + std::chrono::seconds(10), [&] {
      return Clock::now() >= end_ && pending_.empty();
    });
    running_ = false;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["changes_per_s"] = completed_ / seconds;
    state.counters["notices802_per_s"] = (notices_.load() - notices0) / seconds;
    state.counters["p50_us"] = percentile(latencies_, 0.50);
    state.counters["p99_us"] = percentile(latencies_, 0.99);
    state.counters["lost_changes"] = static_cast<double>(pending_.size());
  }

 private:
  struct Change {
    int slot;
    int user;
    int left;
    Clock::time_point sent;
  };

  // The next change of the slot, for user index `user`.
  void issue(int slot, int user) {
    const int64_t id = ++changeId_;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_[id] = {slot, user, kWatchers, Clock::now()};
    }
    std::lock_guard<std::mutex> send(sendMutex_[user % 2]);
    links_[user % 2]->send(frame(769, {id % 2 ? "2" : "1"}, session(userId(user), id), {},
                                 static_cast<uint32_t>(id)));
  }

  void read(int s) {
    while (!stop_) {
      auto r = links_[s]->read(Millis(200));
      if (!r || r->command_ != 802) continue;
      ++received_;
      if (!running_ || r->params_.size() < 6) continue;
      ++notices_;
      const int64_t id = std::atoll(r->params_[5].c_str());
      int slot = -1, user = -1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(id);
        if (it == pending_.end() || --it->second.left > 0) continue;
        latencies_.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - it->second.sent).count());
        ++completed_;
        slot = it->second.slot;
        user = it->second.user;
        pending_.erase(it);
      }
      const int slots = slotCount();
      if (Clock::now() < end_) {
        issue(slot, (user + slots) % kUsers);
      } else {
        done_.notify_all();
      }
    }
  }

  int slotCount() const { return slots_; }

 public:
  int slots_ = 0;

 private:
  std::unique_ptr<StatusRig> rig_;
  std::vector<std::unique_ptr<Client>> links_;
  std::vector<std::thread> readers_;
  std::mutex sendMutex_[2];
  std::mutex mutex_;
  std::condition_variable done_;
  std::unordered_map<int64_t, Change> pending_;
  std::vector<double> latencies_;
  long completed_ = 0;
  std::atomic<long> notices_{0};
  std::atomic<std::size_t> received_{0};
  std::atomic<int64_t> changeId_{1000000};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  Clock::time_point end_;
};

void BM_PresenceFanout(benchmark::State& state) {
  raiseFileLimit();
  static std::unique_ptr<FanoutRig> rig = std::make_unique<FanoutRig>();
  rig->slots_ = static_cast<int>(state.range(0));
  for (auto _ : state) rig->run(rig->slots_, window(), state);
}

// Changes in flight at once.
BENCHMARK(BM_PresenceFanout)->Arg(1)->Arg(16)->Arg(100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- memory ----------------------------------------------------------------------------

// Resident size per online user (100,000 on two login servers) and per
// subscription (20 for each user).
void BM_RegistryMemory(benchmark::State& state) {
  raiseFileLimit();
  const int users = static_cast<int>(state.range(0));
  StatusRigOptions o;
  o.loginServers = false;
  o.noPushSettings = true;
  StatusRig rig(o);
  rig.start();
  std::vector<std::unique_ptr<Client>> links;
  for (int s = 0; s < 2; ++s) links.push_back(rig.peer("ML" + std::to_string(s), "2"));
  const long empty = rig.status->residentKb();
  for (auto _ : state) {
    std::vector<std::vector<nio::ResponseBuffer>> logins(2), subscriptions(2);
    for (int i = 0; i < users; ++i)
      logins[i % 2].push_back(frame(771, {"1"}, session(userId(i), 1), {}, static_cast<uint32_t>(i)));
    for (int s = 0; s < 2; ++s) pipeline(*links[s], logins[s], 771);
    for (int s = 0; s < 2; ++s) drain(*links[s]);
    if (rig.count(102).at(0) != std::to_string(users)) state.SkipWithError("users missing");
    // Subscribers that are not online themselves store their subscriptions
    // and get no current statuses: what is measured is the store alone.
    for (int j = 0; j < users; ++j) {
      std::string body;
      for (int k = 1; k <= kWatchers; ++k) body += (k > 1 ? ";" : "") + userId((j + k) % users);
      subscriptions[j % 2].push_back(
          frame(768, {}, session("W" + std::to_string(100000 + j)), body, static_cast<uint32_t>(j)));
    }
    const long online = rig.status->residentKb();
    for (int s = 0; s < 2; ++s) pipeline(*links[s], subscriptions[s], 768);
    const long subscribed = rig.status->residentKb();
    state.counters["rss_empty_kb"] = static_cast<double>(empty);
    state.counters["rss_users_kb"] = static_cast<double>(online);
    state.counters["rss_subscribed_kb"] = static_cast<double>(subscribed);
    state.counters["bytes_per_user"] = (online - empty) * 1024.0 / users;
    state.counters["bytes_per_subscription"] =
        (subscribed - online) * 1024.0 / (static_cast<double>(users) * kWatchers);
  }
}

BENCHMARK(BM_RegistryMemory)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
