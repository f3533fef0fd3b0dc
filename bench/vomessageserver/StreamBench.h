// What the message server's stream benches (delivery, isolation) share:
// the paced rate from the environment, percentiles of a round's
// latencies, medians over rounds and each round registered as one timed
// iteration.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "../support/BenchSupport.h"
#include "wexutils/Utils.h"

namespace msgbench {

// WEX_BENCH_PACED_RATE in messages a second, else fallback.
inline double pacedRate(double fallback) {
  const char* v = std::getenv("WEX_BENCH_PACED_RATE");
  const double rate = v ? std::atof(v) : 0;
  return rate > 0 ? rate : fallback;
}

// WEX_BENCH_MSG_SETTINGS: extra "key=value;key=value" settings for the
// message server.
inline std::vector<std::pair<std::string, std::string>> settingsFromEnv() {
  return wexbench::settingsFromEnv("WEX_BENCH_MSG_SETTINGS");
}

// The q-th quantile of sorted latencies, 0 for none.
inline double percentile(const std::vector<double>& sorted, double q) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

template <class Result>
double medianOf(const std::vector<Result>& v, double Result::*field) {
  std::vector<double> values;
  for (const auto& r : v) values.push_back(r.*field);
  return wexbench::median(values);
}

// A round is one run of the whole window, timed by the wall clock.
template <class Fn>
void registerRound(const std::string& name, Fn&& fn) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Fn>(fn))
      ->Iterations(1)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

inline void setStreamCounters(benchmark::State& state, double perSecond, double p50, double p99,
                              const char* failures, long failed) {
  state.counters["msg_per_s"] = perSecond;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters[failures] = static_cast<double>(failed);
}

}  // namespace msgbench
