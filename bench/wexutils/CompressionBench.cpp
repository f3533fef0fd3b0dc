// Compress and UnCompress on text-like data (reply bodies, message and notice
// files); throughput counts the uncompressed bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "wexutils/Utils.h"

namespace {

using TorvikServer::WexUtils::Utils;

// Strings together words picked by a generator with a fixed seed, then times Compress and
// UnCompress on the result from 4 KiB to 16 MiB. The seed makes the text the same in every run, so
// times and ratios can be compared. BM_UnCompress packs its input with Compress before timing
// starts.
std::string textData(size_t length) {
  static const char* kWords[] = {"{\"msgid\":", "\"userid\":", "\"tenant\":", "\"status\":1,",
                                 "\"content\":\"", "hello ",  "meeting at ", "10:30 ",
                                 "please review the file ", "\"},\r\n", "12345678", "OK "};
  std::mt19937 rng(42);
  std::string text;
  // The loop can overshoot by less than one word, and the longest has 23 characters, so 32 spare
  // bytes avoid a regrowth before the text is cut to length.
  text.reserve(length + 32);
  while (text.size() < length) text += kWords[rng() % 12];
  text.resize(length);
  return text;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(4096)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
}

void BM_Compress(benchmark::State& state) {
  const std::string data = textData(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    Utils::instance().Compress(data, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // Compressed size over original size, from the last pass: 0.25 means the output is a quarter of
  // the input.
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(data.size());
}
BENCHMARK(BM_Compress)->Apply(sizes);

void BM_UnCompress(benchmark::State& state) {
  const std::string data = textData(static_cast<size_t>(state.range(0)));
  std::string packed;
  Utils::instance().Compress(data, packed);
  for (auto _ : state) {
    // Made anew in each pass, so the cost of growing the output is timed here, whereas BM_Compress
    // keeps one string throughout.
    std::string out;
    Utils::instance().UnCompress(packed, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_UnCompress)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
