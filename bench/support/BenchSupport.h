// What the benchmarks share: the measuring loop with its failure count, and
// a console reporter that keeps the rates for the ratio table a benchmark
// prints after its runs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "wexdbio/DBIO.h"

namespace wexbench {

// How many rounds a benchmark that compares pairs registers each pair for
// (WEX_BENCH_ROUNDS, 3 by default): a machine shared with other work swings
// more between runs than some of the differences measured, and the median
// of the rounds counts.
inline int rounds() {
  const char* v = std::getenv("WEX_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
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
    if (t == f->second.end() || t->second.empty()) return 0;
    std::vector<double> v = t->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::map<int, std::vector<double>>> rates_;
};

}  // namespace wexbench
