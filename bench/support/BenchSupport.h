// What the benchmarks share: the measuring loop with its failure count, and
// a console reporter that keeps the rates for the ratio table a benchmark
// prints after its runs.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "wexdbio/DBIO.h"
#include "wexutils/Utils.h"

namespace wexbench {

// Extra "key=value;key=value" settings for a server under test, from the
// environment variable named.
inline std::vector<std::pair<std::string, std::string>> settingsFromEnv(const char* variable) {
  std::vector<std::pair<std::string, std::string>> settings;
  const char* more = std::getenv(variable);
  if (!more) return settings;
  for (const std::string& pair : TorvikServer::WexUtils::Utils::instance().splitString(more, ";")) {
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) settings.push_back({pair.substr(0, eq), pair.substr(eq + 1)});
  }
  return settings;
}

// How many rounds a compared pair runs (WEX_BENCH_ROUNDS, 3 by default): a
// machine shared with other work swings more between runs than many of the
// differences measured, so the median of the rounds counts.
inline int rounds() {
  const char* v = std::getenv("WEX_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
}

// The median of the values; 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// step(i) once per iteration, i counting from a start of the thread's own
// (so threads spread over the keys); a false result counts as a failure.
// Sets the items processed and the named failure counter.
template <typename Step>
void countedLoop(benchmark::State& state, const char* counter, Step&& step) {
  uint64_t i = static_cast<uint64_t>(state.thread_index()) * 100003;
  int64_t failures = 0;
  for (auto _ : state) {
    if (!step(i++)) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters[counter] = static_cast<double>(failures);
}

// The n-th of a series of message ids as clients make them: upper-case GUIDs.
inline std::string messageIdOf(uint64_t n) {
  char id[64];
  std::snprintf(id, sizeof id, "%08llX-0000-4000-8000-%012llX", static_cast<unsigned long long>(n & 0xFFFFFFFFULL),
                static_cast<unsigned long long>((n * 2654435761ULL) & 0xFFFFFFFFFFFFULL));
  return id;
}

// The heap bytes malloc has handed out and not taken back.
inline std::size_t heapInUse() { return mallinfo2().uordblks; }

// The message caches' loops, one store and one lookup of the same id per
// item over `ids` ids: on the cache, and on a std::map of the same records
// under a mutex for reference.
template <typename Cache, typename RecordPtr>
void cacheStoreAndGet(benchmark::State& state, Cache& cache, const RecordPtr& record, std::size_t ids) {
  countedLoop(state, "failures", [&](uint64_t i) {
    const std::string id = messageIdOf(i % ids);
    cache.SetMsgDataCache(id, record);
    return static_cast<bool>(cache.GetMsgDataCache(record->tenantId, id));
  });
}
template <typename Record>
void mapStoreAndGet(benchmark::State& state, std::map<std::string, Record>& map, std::mutex& mutex,
                    const std::shared_ptr<Record>& record, std::size_t ids) {
  countedLoop(state, "failures", [&](uint64_t i) {
    const std::string id = messageIdOf(i % ids);
    std::lock_guard<std::mutex> lock(mutex);
    map[id] = *record;
    return static_cast<bool>(std::make_shared<Record>(map.find(id)->second));
  });
}

// Opens the pool's connections up front, so the runs measure statements,
// not connects.
inline void openPoolConnections(DBIO& dbio, int count) {
  std::vector<DBIO::ConnPtr> held;
  for (int i = 0; i < count; ++i) held.push_back(dbio.connection());
  for (auto& c : held) dbio.releaseConnection(c);
}

// Keeps items_per_second by benchmark family and thread count. A family
// registered several times (rounds) counts with the median of its runs; with
// repetitions, each registration counts with its mean.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end() || run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
      rates_[run.run_name.function_name][static_cast<int>(run.threads)].push_back(it->second.value);
    }
  }

  // 0 when the family did not run at that thread count.
  double rate(const std::string& family, int threads) const {
    auto f = rates_.find(family);
    if (f == rates_.end()) return 0;
    auto t = f->second.find(threads);
    return t == f->second.end() ? 0 : median(t->second);
  }

 private:
  std::map<std::string, std::map<int, std::vector<double>>> rates_;
};

// Registers the baseline and the measured family for each thread count,
// one after the other, rounds() times, so the runs compared follow each
// other closely and see the same machine load.
inline void registerPairs(const char* baseline, void (*baselineFn)(benchmark::State&), const char* measured,
                          void (*measuredFn)(benchmark::State&), const std::vector<int>& threads) {
  for (int t : threads) {
    for (int r = 0; r < rounds(); ++r) {
      benchmark::RegisterBenchmark(baseline, baselineFn)->Threads(t)->UseRealTime();
      benchmark::RegisterBenchmark(measured, measuredFn)->Threads(t)->UseRealTime();
    }
  }
}

// The table of both families' rates by thread count and their ratio
// (measured / baseline), under a title and above a note.
inline void printRatioTable(const RateReporter& reporter, const char* title, const char* measured,
                            const char* measuredLabel, const char* baseline, const char* baselineLabel,
                            const std::vector<int>& threads, const char* note) {
  std::printf("\n%s, median of %d rounds (higher is better)\n", title, rounds());
  std::printf("%8s %14s %14s %8s\n", "threads", measuredLabel, baselineLabel, "ratio");
  for (int t : threads) {
    const double m = reporter.rate(measured, t);
    const double b = reporter.rate(baseline, t);
    std::printf("%8d %14.0f %14.0f %8.3f\n", t, m, b, b > 0 ? m / b : 0.0);
  }
  std::printf("%s\n", note);
}

}  // namespace wexbench
