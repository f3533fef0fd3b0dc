// Throughput of the frame-text escaping on texts shaped like frame words and
// header values: mostly plain bytes, with blanks, line feeds, percent signs
// and some UTF-8.
#include <benchmark/benchmark.h>

#include <string>

#include "wexutils/Utils.h"

using TorvikServer::WexUtils::Utils;

namespace {

std::string frameText(std::size_t size) {
  static const char* const kPieces[] = {
      "Hello team, the build is green ",
      "\xE4\xBD\xA0\xE5\xA5\xBD \xE4\xB8\x96\xE7\x95\x8C ",
      "progress 100% done\n",
      "see https://example.invalid/a?b=1&c=2 ",
      "CPU at 93% ",
      "line one\nline two\n",
      "{user@TENANT} sent a file ",
  };
  std::string out;
  std::size_t i = 0;
  while (out.size() < size) out += kPieces[i++ % (sizeof kPieces / sizeof kPieces[0])];
  out.resize(size);
  return out;
}

void BM_EncodeURL(benchmark::State& state) {
  const std::string text = frameText(static_cast<std::size_t>(state.range(0)));
  const Utils& u = Utils::instance();
  for (auto _ : state) benchmark::DoNotOptimize(u.encodeURL(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_DecodeURL(benchmark::State& state) {
  const Utils& u = Utils::instance();
  const std::string plain = frameText(static_cast<std::size_t>(state.range(0)));
  const std::string text = u.encodeURL(plain);
  for (auto _ : state) benchmark::DoNotOptimize(u.decodeURL(text));
  // Counted in plain bytes, so both directions compare on the same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}

void BM_DecodeURLWithoutEscapes(benchmark::State& state) {
  const Utils& u = Utils::instance();
  const std::string text(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(u.decodeURL(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_EncodeURL)->Arg(200)->Arg(64 * 1024);
BENCHMARK(BM_DecodeURL)->Arg(200)->Arg(64 * 1024);
BENCHMARK(BM_DecodeURLWithoutEscapes)->Arg(200)->Arg(64 * 1024);

BENCHMARK_MAIN();
