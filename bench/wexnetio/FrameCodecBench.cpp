// Parse and serialise of a typical frame (3 parameters, 6 headers, a
// 200-byte body), plain and AES-256 enciphered: frames per second on one core.
#include <benchmark/benchmark.h>

#include "wexnetio/ParseRequestData.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;

// Builds one fixed frame and times turning it into bytes, reading it back, or both, with the
// cipher passed in by each capture. The writer and parser are made before the timed loops, so
// their construction is not measured and each is reused for every pass. The parser's input comes
// from the serializer, so parse and roundTrip depend on the two agreeing on the format.
ResponseBufferPtr typicalFrame(uint8_t cipher) {
  auto r = std::make_shared<ResponseBuffer>();
  r->command_ = 1001;
  r->sequence_ = 123456;
  r->cipher_ = cipher;
  r->params_ = {"user01@tenant01", "hello world", "1"};
  r->headers_ = {{"type", "5"}, {"serverid", "msg-01"}, {"userid", "user01@tenant01"},
                 {"platform", "1"}, {"_opertime_", "1700000000123456"},
                 {"content-length", "200"}};
  r->content_ = std::string(200, 'm');
  return r;
}

void serialize(benchmark::State& state, uint8_t cipher) {
  auto frame = typicalFrame(cipher);
  ResponseSerializer writer(Utils::instance());
  for (auto _ : state) {
    std::string bytes = writer.serialize(frame);
    benchmark::DoNotOptimize(bytes.data());
  }
  // One item is one frame, so the reported item rate is frames per second.
  state.SetItemsProcessed(state.iterations());
}

void parse(benchmark::State& state, uint8_t cipher) {
  const std::string bytes = ResponseSerializer(Utils::instance()).serialize(typicalFrame(cipher));
  ParseRequestData parser(Utils::instance());
  for (auto _ : state) {
    parser.parse(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(parser.request().get());
  }
  // Looks at the last pass only, which is enough to speak for the run because every pass parses
  // the same bytes. A failure marks the benchmark as an error instead of reporting a rate.
  if (parser.request()->state_ != kRequestStateComplete) state.SkipWithError("frame did not parse");
  state.SetItemsProcessed(state.iterations());
}

// One frame in, one frame out: what a server does per request.
void roundTrip(benchmark::State& state, uint8_t cipher) {
  auto frame = typicalFrame(cipher);
  ResponseSerializer writer(Utils::instance());
  const std::string bytes = writer.serialize(frame);
  ParseRequestData parser(Utils::instance());
  for (auto _ : state) {
    parser.parse(bytes.data(), bytes.size());
    // Writes the prepared frame, not the one just parsed; one item here is a parse plus a
    // serialise.
    std::string out = writer.serialize(frame);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(parse, plain, kCipherNone);
BENCHMARK_CAPTURE(parse, aes256, kCipherAes256Ecb);
BENCHMARK_CAPTURE(serialize, plain, kCipherNone);
BENCHMARK_CAPTURE(serialize, aes256, kCipherAes256Ecb);
BENCHMARK_CAPTURE(roundTrip, plain, kCipherNone);
BENCHMARK_CAPTURE(roundTrip, aes256, kCipherAes256Ecb);

}  // namespace

BENCHMARK_MAIN();
