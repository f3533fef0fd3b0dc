// A steady load held for minutes, as a deployment meets it: 60 sender and
// receiver pairs logged in at the real login server (the real organisation
// and status servers behind it, the real message server storing every
// message on a MariaDB of the bench's own with durable commits and
// MariaDB's defaults otherwise, as ./run.sh's), each sender pacing 25 601s a
// second (1,500 a second in all) whatever is in flight, each receiver
// acknowledging every 800 with 604, for 10 minutes.
//
// Printed per minute: sent, answered, refused (501) and other errors,
// delivered (the receiver's 800), p50/p99/max from the 601 leaving to its 800
// arriving, the longest wait for a 501, the resident memory of the login,
// message, status and organisation servers and of mariadbd (the largest seen
// in the minute), and the storing stage's counters from the message server's
// log ("StoreStage: counters ..." lines, summed over the minute; the
// journal's fdatasync percentiles sync_p50_us/sync_p99_us/sync_max_us, the
// worst 10 s line's). Baseline in
// the same run: the first minute, the stream on a fresh store (each
// minute's p99 against it). At the end: every answered message delivered?
// every refusal at once? memory flat after the first minute?
//
// WEX_BENCH_SOAK_S sets the duration (600 s), WEX_BENCH_SOAK_RATE the rate
// over all pairs (1,500/s), WEX_BENCH_SOAK_PERIOD_S the reporting period
// (60 s), WEX_BENCH_SOAK_DB_OPTS further mariadbd options separated by blanks
// ("--innodb-log-file-size=8M": a small redo log), WEX_BENCH_MSG_SETTINGS
// further settings of the message server, WEX_BENCH_LOG_LEVEL the servers'
// LogLevel (3).
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "../support/BenchSupport.h"
#include "LoginFront.h"
#include "MessageServerRig.h"
#include "MsgLoginFront.h"
#include "ProcessBench.h"
#include "StreamBench.h"
#include "db/MariaDbFixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
namespace fs = boost::filesystem;

constexpr int kPairs = 60;

double envNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  const double n = v ? std::atof(v) : 0;
  return n > 0 ? n : fallback;
}
double soakSeconds() { return envNumber("WEX_BENCH_SOAK_S", 600); }
double soakRate() { return envNumber("WEX_BENCH_SOAK_RATE", 1500); }
double periodSeconds() { return envNumber("WEX_BENCH_SOAK_PERIOD_S", 60); }
std::string logLevel() {
  const char* v = std::getenv("WEX_BENCH_LOG_LEVEL");
  return v && *v ? v : "3";
}
std::vector<std::string> databaseOptions() {
  std::vector<std::string> options;
  const char* v = std::getenv("WEX_BENCH_SOAK_DB_OPTS");
  std::istringstream in(v ? v : "");
  for (std::string o; in >> o;) options.push_back(o);
  return options;
}

// The id of a pair's n-th message: a GUID, random in its leading part as
// clients make them (the tables' keys see what real ids cost), that names
// the pair and the number in its last part.
std::string messageId(int pair, std::size_t n) {
  const uint64_t mixed = (static_cast<uint64_t>(pair) << 32 | n) * 0x9E3779B97F4A7C15ULL;
  char id[64];
  std::snprintf(id, sizeof id, "%08llX-%04llX-4%03llX-8%03llX-%04X%08llX", static_cast<unsigned long long>(mixed >> 32),
                static_cast<unsigned long long>((mixed >> 16) & 0xFFFF), static_cast<unsigned long long>(mixed & 0xFFF),
                static_cast<unsigned long long>((mixed >> 12) & 0xFFF), static_cast<unsigned>(pair),
                static_cast<unsigned long long>(n));
  return id;
}

// The pair and number a soak message's id names; false for another id.
bool pairAndNumber(const std::string& id, int& pair, std::size_t& n) {
  if (id.size() != 36) return false;
  pair = static_cast<int>(std::strtol(id.substr(24, 4).c_str(), nullptr, 16));
  n = static_cast<std::size_t>(std::strtoull(id.substr(28).c_str(), nullptr, 16));
  return messageId(pair, n) == id;
}

std::string sender(int i) { return "s" + std::to_string(1000 + i); }
std::string receiver(int i) { return "r" + std::to_string(1000 + i); }

// The servers: the message server under test with the login server in
// front of the real organisation server, and the real status server.
struct Servers {
  std::unique_ptr<msge2e::MessageServerRig> messages;
  std::unique_ptr<e2e::LoginFront> front;
  // Named processes whose memory is watched.
  std::vector<std::pair<std::string, pid_t>> watched() const {
    return {{"login", front->org->logins.at(0)->pid()},
            {"message", messages->server->pid()},
            {"status", front->status ? front->status->pid() : 0},
            {"org", front->org->org->pid()},
            {"mariadbd", wextest::MariaDbFixture::instance().ownServer()
                             ? wextest::MariaDbFixture::instance().ownServer()->pid()
                             : 0}};
  }
};

Servers& servers() {
  static Servers s = [] {
    bench::raiseFileLimit();
    const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    msge2e::MsgRigOptions o;
    // What ./run.sh leaves to the defaults, written out: a thread per
    // processor and as many database connections.
    o.extraSettings = {{"ThreadNumber", cores}, {"ConnPoolSize", cores}, {"LogLevel", logLevel()}};
    for (auto& setting : msgbench::settingsFromEnv()) o.extraSettings.push_back(std::move(setting));
    Servers s;
    s.messages = std::make_unique<msge2e::MessageServerRig>(o);
    s.messages->start();
    msge2e::FakeDirectory directory;
    for (int i = 0; i < kPairs; ++i) {
      directory.addUser(sender(i));
      directory.addUser(receiver(i));
    }
    msge2e::LoginFront::writeUsers(*s.messages, directory);
    e2e::LoginFrontOptions lo;
    lo.listed = {{"5", s.messages->port}};
    lo.realStatus = true;
    lo.threads = 0;  // the servers' own defaults
    for (const auto& u : directory.users()) lo.users.push_back({u.second.id, u.second.login, u.second.name});
    s.front = std::make_unique<e2e::LoginFront>(lo);
    for (const auto& w : s.watched()) std::fprintf(stderr, "%s pid %d\n", w.first.c_str(), static_cast<int>(w.second));
    return s;
  }();
  return s;
}

// The stage's counters of one period: the sums of the counts, the largest
// of the levels (in_stage, bytes).
struct StageCounters {
  bool seen = false;
  std::map<std::string, double> values;
};

// Reads what the message server's log files gained since the last call and
// takes the counters of its "StoreStage: counters" lines.
class StageLog {
 public:
  explicit StageLog(std::string folder) : folder_(std::move(folder)) {}

  StageCounters take() {
    StageCounters out;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      if (!fs::is_regular_file(it->path(), ec)) continue;
      const std::string path = it->path().string();
      std::FILE* f = std::fopen(path.c_str(), "rb");
      if (!f) continue;
      long& offset = offsets_[path];
      std::fseek(f, 0, SEEK_END);
      const long size = std::ftell(f);
      // Only whole lines: the rest waits for the next call.
      std::string text;
      if (size > offset) {
        text.resize(static_cast<std::size_t>(size - offset));
        std::fseek(f, offset, SEEK_SET);
        text.resize(std::fread(&text[0], 1, text.size(), f));
        const std::size_t last = text.rfind('\n');
        text.resize(last == std::string::npos ? 0 : last + 1);
        offset += static_cast<long>(text.size());
      }
      std::fclose(f);
      parse(text, out);
    }
    return out;
  }

 private:
  static void parse(const std::string& text, StageCounters& out) {
    static const std::string kTag = "StoreStage: counters ";
    for (std::size_t at = text.find(kTag); at != std::string::npos; at = text.find(kTag, at + 1)) {
      const std::size_t end = text.find('\n', at);
      std::istringstream fields(text.substr(at + kTag.size(), end - at - kTag.size()));
      out.seen = true;
      for (std::string field; fields >> field;) {
        const std::size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = field.substr(0, eq);
        const double value = std::atof(field.c_str() + eq + 1);
        double& v = out.values[name];
        // Levels and the journal's fdatasync percentiles (of each 10 s
        // line: the period's figure is the worst line's) are not summed.
        const bool level = name == "in_stage" || name == "bytes" || name == "period_ms" ||
                           name.compare(0, 5, "sync_") == 0;
        v = level ? std::max(v, value) : v + value;
      }
    }
  }

  std::string folder_;
  std::map<std::string, long> offsets_;
};

// What happened to each message, by pair and number.
enum : uint8_t { kAnswered = 1, kRefused = 2, kFailed = 4, kDelivered = 8 };

struct Pair {
  std::unique_ptr<wextest::KeepingClient> from, to;
  std::vector<Clock::time_point> sentAt;
  std::vector<uint8_t> state;
  std::mutex mutex;
};

// One reporting period.
struct Period {
  long sent = 0, answered = 0, refused = 0, failed = 0, delivered = 0;
  std::vector<double> latencies;  // 601 sent to 800 arrived, ms
  double longestRefusal = 0;      // 601 sent to its 501, ms
  std::map<std::string, double> peakRss;
  StageCounters stage;
};

class Soak {
 public:
  Soak() : periods_(static_cast<std::size_t>(soakSeconds() / periodSeconds()) + 4) {}

  void run() {
    Servers& s = servers();
    const double seconds = soakSeconds();
    const double rate = soakRate();
    const std::size_t perPair = static_cast<std::size_t>(rate / kPairs * seconds) + 64;
    for (int i = 0; i < kPairs; ++i) {
      auto p = std::make_unique<Pair>();
      p->from = s.front->client(sender(i));
      p->to = s.front->client(receiver(i));
      p->sentAt.resize(perPair);
      p->state.resize(perPair);
      pairs_.push_back(std::move(p));
    }
    StageLog stageLog(s.messages->tree.file("bin/log"));
    stageLog.take();  // what start-up wrote
    std::vector<std::thread> threads;
    start_ = Clock::now();
    for (int i = 0; i < kPairs; ++i) {
      threads.emplace_back([this, i, perPair, rate, seconds] { sendLoop(i, perPair, rate, seconds); });
      threads.emplace_back([this, i] { replyLoop(i); });
      threads.emplace_back([this, i] { noticeLoop(i); });
    }
    // The watch: memory every second, the stage's lines and a report line
    // at each period's end.
    const auto watched = s.watched();
    std::printf("\nSoak: %d pairs, %.0f messages a second for %.0f s, period %.0f s%s\n", kPairs, rate, seconds,
                periodSeconds(), databaseOptions().empty() ? "" : ", database options given");
    printHeader(watched);
    std::size_t reported = 0;
    while (!stopReading_.load()) {
      std::this_thread::sleep_for(Millis(1000));
      const std::size_t now = periodOf(Clock::now());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : watched)
          if (w.second > 0) {
            double& peak = periods_[now].peakRss[w.first];
            peak = std::max(peak, 1024.0 * static_cast<double>(wextest::residentKbOf(w.second)));
          }
      }
      if (now > reported) {
        StageCounters stage = stageLog.take();
        std::lock_guard<std::mutex> lock(mutex_);
        periods_[reported].stage = std::move(stage);
        printPeriod(reported, watched);
        reported = now;
      }
      if (Clock::now() - start_ > std::chrono::duration<double>(seconds) && !stopSending_.load()) {
        stopSending_ = true;
        drainFrom_ = Clock::now();
      }
      if (stopSending_.load() && (settled() || Clock::now() - drainFrom_ > std::chrono::seconds(120)))
        stopReading_ = true;
    }
    for (auto& t : threads) t.join();
    {
      StageCounters stage = stageLog.take();
      std::lock_guard<std::mutex> lock(mutex_);
      periods_[reported].stage = std::move(stage);
      printPeriod(reported, watched);
    }
    summary(watched);
  }

  // For the benchmark's counters.
  double deliveredPerSecond = 0, worstP99 = 0;
  long undelivered = 0, refused = 0;

 private:
  std::size_t periodOf(Clock::time_point t) const {
    const double at = std::chrono::duration<double>(t - start_).count();
    return std::min(periods_.size() - 1, static_cast<std::size_t>(std::max(0.0, at) / periodSeconds()));
  }

  void sendLoop(int i, std::size_t perPair, double rate, double seconds) {
    Pair& p = *pairs_[i];
    const auto interval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kPairs / rate));
    // The pairs' sends spread evenly over each interval.
    auto due = start_ + interval * i / kPairs;
    const std::string body(64, 'm');
    for (std::size_t n = 0; n < perPair && !stopSending_.load(); ++n) {
      std::this_thread::sleep_until(due);
      due += interval;
      if (Clock::now() - start_ > std::chrono::duration<double>(seconds)) break;
      const auto now = Clock::now();
      {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.sentAt[n] = now;
      }
      p.from->send(msge2e::frame(601, {receiver(i) + "@T1", "Name"},
                                 {{"MsgType", "0"}, {"MsgID", messageId(i, n)}}, body,
                                 static_cast<uint32_t>(n + 1)));
      sent_[i] = n + 1;
      std::lock_guard<std::mutex> lock(mutex_);
      ++periods_[periodOf(now)].sent;
    }
  }

  // The sender's replies: 601 with flag 0 is answered, 501 refused, any
  // other error failed; the sequence names the message.
  void replyLoop(int i) {
    Pair& p = *pairs_[i];
    while (!stopReading_.load()) {
      auto r = p.from->read(Millis(200));
      if (!r || r->command_ != 601 || r->sequence_ == 0) continue;
      const std::size_t n = r->sequence_ - 1;
      const auto now = Clock::now();
      const bool ok = r->flag_ == 0;
      const std::string code = r->params_.empty() ? "" : r->params_.back();
      Clock::time_point sentAt;
      {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (n >= p.state.size()) continue;
        p.state[n] |= ok ? kAnswered : code == "501" ? kRefused : kFailed;
        sentAt = p.sentAt[n];
      }
      ++replies_;
      std::lock_guard<std::mutex> lock(mutex_);
      Period& period = periods_[periodOf(now)];
      if (ok) {
        ++period.answered;
      } else if (code == "501") {
        ++period.refused;
        period.longestRefusal =
            std::max(period.longestRefusal, std::chrono::duration<double, std::milli>(now - sentAt).count());
      } else {
        ++period.failed;
        if (++errorCodes_[code] == 1) std::fprintf(stderr, "first 601 answered with error %s\n", code.c_str());
      }
    }
  }

  // The receiver's notices: each 800 of the soak is timed and acknowledged.
  void noticeLoop(int i) {
    Pair& p = *pairs_[i];
    uint32_t sequence = 1;
    while (!stopReading_.load()) {
      auto r = p.to->read(Millis(200));
      int pair = 0;
      std::size_t n = 0;
      if (!r || r->command_ != 800 || r->params_.empty() || !pairAndNumber(r->params_[0], pair, n) || pair != i)
        continue;
      p.to->send(msge2e::frame(604, {r->params_[0], ""}, {}, {}, ++sequence));
      const auto now = Clock::now();
      double latency = 0;
      {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (n >= p.state.size() || (p.state[n] & kDelivered)) continue;
        p.state[n] |= kDelivered;
        latency = std::chrono::duration<double, std::milli>(now - p.sentAt[n]).count();
      }
      ++delivered_;
      std::lock_guard<std::mutex> lock(mutex_);
      Period& period = periods_[periodOf(now)];
      ++period.delivered;
      period.latencies.push_back(latency);
    }
  }

  // Every send replied to and every answered message delivered.
  bool settled() {
    long sent = 0;
    for (int i = 0; i < kPairs; ++i) sent += static_cast<long>(sent_[i].load());
    if (replies_.load() < sent) return false;
    long answered = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Period& period : periods_) answered += period.answered;
    return delivered_.load() >= answered;
  }

  void printHeader(const std::vector<std::pair<std::string, pid_t>>& watched) {
    std::printf("%6s %8s %8s %7s %6s %9s %8s %8s %8s %6s %8s", "period", "sent", "answered", "refused", "errors",
                "delivered", "p50 ms", "p99 ms", "max ms", "p99/1st", "501 ms");
    for (const auto& w : watched) std::printf(" %9s", (w.first + " MiB").c_str());
    std::printf("  stage counters\n");
    std::fflush(stdout);
  }

  // Under mutex_.
  void printPeriod(std::size_t index, const std::vector<std::pair<std::string, pid_t>>& watched) {
    Period& period = periods_[index];
    std::sort(period.latencies.begin(), period.latencies.end());
    const double p99 = msgbench::percentile(period.latencies, 0.99);
    if (index == 0) firstP99_ = p99;
    std::printf("%6zu %8ld %8ld %7ld %6ld %9ld %8.1f %8.1f %8.1f %6.2f %8.1f", index + 1, period.sent,
                period.answered, period.refused, period.failed, period.delivered,
                msgbench::percentile(period.latencies, 0.5), p99,
                period.latencies.empty() ? 0.0 : period.latencies.back(), firstP99_ > 0 ? p99 / firstP99_ : 0.0,
                period.longestRefusal);
    for (const auto& w : watched) std::printf(" %9.1f", period.peakRss[w.first] / (1 << 20));
    if (!period.stage.seen) std::printf("  none");
    for (const auto& v : period.stage.values) std::printf(" %s=%.0f", v.first.c_str(), v.second);
    std::printf("\n");
    std::fflush(stdout);
  }

  void summary(const std::vector<std::pair<std::string, pid_t>>& watched) {
    long sent = 0, answered = 0, refusedCount = 0, failed = 0, delivered = 0, lost = 0, refusedDelivered = 0,
         unanswered = 0;
    for (auto& pp : pairs_) {
      std::lock_guard<std::mutex> lock(pp->mutex);
      for (std::size_t n = 0; n < pp->state.size(); ++n) {
        if (pp->sentAt[n] == Clock::time_point()) continue;
        const uint8_t st = pp->state[n];
        ++sent;
        if (st & kAnswered) ++answered;
        if (st & kRefused) ++refusedCount;
        if (st & kFailed) ++failed;
        if (st & kDelivered) ++delivered;
        if ((st & kAnswered) && !(st & kDelivered)) ++lost;
        if ((st & (kRefused | kFailed)) && (st & kDelivered)) ++refusedDelivered;
        if (!(st & (kAnswered | kRefused | kFailed))) ++unanswered;
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    double longestRefusal = 0, worst = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < periods_.size(); ++i) {
      const Period& period = periods_[i];
      longestRefusal = std::max(longestRefusal, period.longestRefusal);
      if (period.sent > 0) used = i + 1;
      if (period.sent > 0) worst = std::max(worst, msgbench::percentile(period.latencies, 0.99));
    }
    std::printf("\nsent %ld, answered %ld, refused (501) %ld, other errors %ld, never answered %ld\n", sent, answered,
                refusedCount, failed, unanswered);
    for (const auto& e : errorCodes_) std::printf("  error %s: %ld\n", e.first.c_str(), e.second);
    std::printf("delivered %ld; answered but not delivered %ld%s; refused yet delivered %ld\n", delivered, lost,
                lost == 0 ? " (every answered message delivered)" : "", refusedDelivered);
    std::printf("refusals: the longest wait for a 501 %.1f ms%s\n", longestRefusal,
                refusedCount == 0 ? " (none refused)" : "");
    std::printf("worst period's p99 %.1f ms (target at most 100 ms in every minute); first period's %.1f ms\n",
                worst, firstP99_);
    // Memory after the first period: its peak against the last sending
    // period's, and the rise per minute between them.
    if (used >= 2) {
      const double minutes = (used - 1) * periodSeconds() / 60;
      std::printf("resident memory, end of period 1 -> period %zu (MiB, rise per minute):\n", used);
      for (const auto& w : watched) {
        const double a = periods_[0].peakRss.count(w.first) ? periods_[0].peakRss.at(w.first) : 0;
        const double b = periods_[used - 1].peakRss.count(w.first) ? periods_[used - 1].peakRss.at(w.first) : 0;
        std::printf("  %-9s %8.1f -> %8.1f  %+7.2f/min\n", w.first.c_str(), a / (1 << 20), b / (1 << 20),
                    (b - a) / (1 << 20) / minutes);
      }
    }
    const double seconds = std::chrono::duration<double>(drainFrom_ - start_).count();
    deliveredPerSecond = seconds > 0 ? delivered / seconds : 0;
    worstP99 = worst;
    undelivered = lost;
    refused = refusedCount;
  }

  std::vector<std::unique_ptr<Pair>> pairs_;
  std::atomic<std::size_t> sent_[kPairs] = {};
  std::atomic<long> replies_{0}, delivered_{0};
  std::atomic<bool> stopSending_{false}, stopReading_{false};
  Clock::time_point start_, drainFrom_;
  std::mutex mutex_;
  std::vector<Period> periods_;
  std::map<std::string, long> errorCodes_;
  double firstP99_ = 0;
};

// Stops the servers before the database goes, saying how long each took.
void stopServers() {
  Servers& s = servers();
  auto timed = [](const char* what, auto&& stop) {
    const auto t0 = Clock::now();
    stop();
    std::fprintf(stderr, "%s stopped in %.1f s\n", what, std::chrono::duration<double>(Clock::now() - t0).count());
  };
  timed("login, organisation and status servers", [&] { s.front.reset(); });
  timed("message server", [&] { s.messages->server->stop(); });
  // A soak leaves millions of message and notice files (about 8 GB for 10
  // minutes), which take a busy disk many minutes to remove: they are moved
  // aside and removed by a process of their own at the lowest priority of
  // the best-effort class (the idle class starves behind other writers
  // while the disk fills).
  timed("message server's data folder moved aside", [&] {
    const std::string aside = s.messages->tree.path() + "-data";
    boost::system::error_code ec;
    fs::rename(s.messages->dataPath(), aside, ec);
    if (ec) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::execlp("ionice", "ionice", "-c2", "-n7", "nice", "rm", "-rf", aside.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::fprintf(stderr, "removing %s in the background (pid %d)\n", aside.c_str(), static_cast<int>(pid));
  });
  timed("message server's tree and databases", [&] { s.messages.reset(); });
}

void BM_Soak(benchmark::State& state) {
  Soak soak;
  for (auto _ : state) soak.run();
  state.counters["delivered_per_s"] = soak.deliveredPerSecond;
  state.counters["worst_p99_ms"] = soak.worstP99;
  state.counters["undelivered"] = static_cast<double>(soak.undelivered);
  state.counters["refused"] = static_cast<double>(soak.refused);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything asks for the database: a server of the bench's own,
  // durable, with the options given.
  wextest::MariaDbFixture::preferOwnServer(true);
  wextest::MariaDbFixture::serverOptions(databaseOptions());
  msgbench::registerRound("BM_Soak", BM_Soak);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  stopServers();
  benchmark::Shutdown();
  return 0;
}
