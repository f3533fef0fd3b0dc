// Memory per queued mass notice: 100,000 receivers of one mass message
// waiting in the paced queue (a 64-byte body, the headers a mass notice
// carries), in heap bytes per receiver. Baseline in the same run: the same
// notices kept as one full frame copy per receiver, the form in which a
// queue of reply copies would hold them. Also the rate of queuing 1,000
// notices, against making the same 1,000 frame copies.
#include <malloc.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "MassSendQueue.h"
#include "wexutils/Utils.h"

using TorvikServer::VOMessageServer::MassSendQueue;
using TorvikServer::WexNetIO::ResponseBuffer;

namespace {

constexpr std::size_t kHeld = 100000;

std::size_t heapInUse() { return mallinfo2().uordblks; }

// The mass notice 800 as the mass send builds it before its receivers.
MassSendQueue::NoticePtr notice() {
  auto n = std::make_shared<ResponseBuffer>();
  n->command_ = 800;
  n->sequence_ = 7;
  n->params_ = {"5F3C2A10-0000-4000-8000-00000000A1B2", "U000001", "T1", "Alice Sender", "1767225600000000"};
  n->headers_ = {{"Subject", "quarterly notice"}, {"MsgFlag", "0"}, {"MsgType", "1"},
                 {"SourceMsgID", "{00000000-0000-0000-0000-000000000000}"}, {"MsgExtType", ""},
                 {"FolderName", ""}, {"DataPath", "T1/message/20260101"},
                 {"Ack", "5F3C2A10-0000-4000-8000-00000000A1B2"}, {"AckParam", ""}, {"_ssid_", "T1"},
                 {"_platform_", ""}, {"_opertime_", ""}, {"_resource_type_", "3"}, {"content-length", "64"}};
  n->content_ = std::string(64, 'm');
  return n;
}

std::string receiverId(std::size_t i) { return "U" + std::to_string(100000 + i); }
std::string receiverName(std::size_t i) { return "Name " + std::to_string(i); }

ResponseBuffer copyFor(const ResponseBuffer& n, std::size_t i) {
  ResponseBuffer copy = n;
  copy.headers_["_userid_"] = receiverId(i);
  copy.headers_["_username_"] = receiverName(i);
  return copy;
}

boost::asio::io_context& io() {
  static boost::asio::io_context service;
  return service;
}

void BM_PacedQueue(benchmark::State& state) {
  const auto n = notice();
  for (auto _ : state) {
    state.PauseTiming();
    auto queue = std::make_unique<MassSendQueue>(io(), 1000, std::chrono::hours(1));
    state.ResumeTiming();
    for (std::size_t i = 0; i < 1000; ++i) queue->enqueue(n, receiverId(i), receiverName(i));
    benchmark::DoNotOptimize(queue->size());
    state.PauseTiming();
    queue.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_FrameCopies(benchmark::State& state) {
  const auto n = notice();
  for (auto _ : state) {
    state.PauseTiming();
    auto copies = std::make_unique<std::deque<ResponseBuffer>>();
    state.ResumeTiming();
    for (std::size_t i = 0; i < 1000; ++i) copies->push_back(copyFor(*n, i));
    benchmark::DoNotOptimize(copies->size());
    state.PauseTiming();
    copies.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("BM_FrameCopies", BM_FrameCopies)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PacedQueue", BM_PacedQueue)->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  TorvikServer::WexUtils::Utils::instance();
  const auto n = notice();

  std::size_t ours = 0, copies = 0;
  {
    const std::size_t before = heapInUse();
    auto queue = std::make_unique<MassSendQueue>(io(), kHeld, std::chrono::hours(1));
    for (std::size_t i = 0; i < kHeld; ++i) queue->enqueue(n, receiverId(i), receiverName(i));
    ours = (heapInUse() - before) / kHeld;
  }
  {
    const std::size_t before = heapInUse();
    auto list = std::make_unique<std::deque<ResponseBuffer>>();
    for (std::size_t i = 0; i < kHeld; ++i) list->push_back(copyFor(*n, i));
    copies = (heapInUse() - before) / kHeld;
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nMemory per queued mass notice, %zu receivers of one message (64-byte body)\n", kHeld);
  std::printf("  paced queue (notice once, id and name per receiver): %zu bytes\n", ours);
  std::printf("  baseline, a full frame copy per receiver:           %zu bytes\n", copies);
  std::printf("  ratio %.3f\n", copies > 0 ? static_cast<double>(ours) / static_cast<double>(copies) : 0.0);
  benchmark::Shutdown();
  return 0;
}
