// Edge requests through one edge session (three verified links, as the login
// server opens to each backend) to a FakePeer that answers every request at
// once. Each caller thread sends a request and waits for its reply, matched
// by request id as a server matches it, before sending the next. Reports
// requests per second and the median and 99th-percentile round trip, with
// 1, 8 and 64 caller threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/FakePeer.h"
#include "core/IoPools.h"
#include "wexnetio/EdgeLogin.h"
#include "wexnetio/EdgeRequest.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO;
using Clock = std::chrono::steady_clock;

// Times request round trips over state that setUp builds once for the whole process: one Caller
// slot per thread, the IO pools, the handlers, the peer and the edge session. Each worker in
// BM_EdgeRequest sends a frame whose sequence carries its own index, then sleeps on its slot.
// onFrame takes the reply, divides the sequence to find the slot and wakes that worker. The slot
// list has no lock of its own, so it must be filled before the first request leaves and must not
// change afterwards.
constexpr uint64_t kPoolThreads = 4;
constexpr int kLinks = 3;
constexpr uint16_t kCommand = 200;
// Caller 3 with counter 5 gets 3 * 16777216 + 5 = 50331653, and dividing by the stride gives 3
// again. 64 callers use sequences below 2^30, so the product fits 32 bits.
constexpr uint32_t kStride = 1u << 24;  // sequence = caller * stride + counter
constexpr const char* kEdgeKey = "bench-edge-key";
constexpr const char* kType = "bench";

// One caller's wait for its reply.
struct Caller {
  std::mutex mutex;
  std::condition_variable cv;
  // Starts above every sequence the 64 callers can form, so a fresh slot cannot look answered.
  uint32_t answered = UINT32_MAX;
};

// Allocated once and not freed, so handler threads can still use it while the process ends. The
// pointers keep each Caller at a fixed address; its mutex could not be moved.
std::vector<std::unique_ptr<Caller>>& callers() {
  static auto* c = new std::vector<std::unique_ptr<Caller>>();
  return *c;
}

void onFrame(const RequestBufferPtr& r) {
  NetIO& netio = NetIO::instance();
  // The login answer counts only when accepted; the link then joins the verified ones, which setUp
  // polls for before any request is sent.
  if (r->command_ == 16) {
    if (edgeLoginAccepted(*r)) netio.AddVerifiedEdgeConnection(r->connection_);
    return;
  }
  // A reply goes on only if its sequence is still registered and this call is the one that removes
  // it, so a repeated reply wakes nobody.
  if (!netio.GetEdgeRequest(r->sequence_) || !netio.RemoveEdgeRequest(r->sequence_)) return;
  const uint32_t index = r->sequence_ / kStride;
  if (index >= callers().size()) return;
  Caller& c = *callers()[index];
  // Stored under the mutex the caller waits with, so the change cannot slip in between its check
  // of the predicate and its sleep.
  std::lock_guard<std::mutex> lock(c.mutex);
  c.answered = r->sequence_;
  c.cv.notify_one();
}

// Called at the start of each benchmark run, but only the first call does the work; later thread
// counts reuse the same links and peer.
void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  // 64 matches the largest Arg below and the counters array in the worker; a larger Arg needs all
  // three raised.
  for (int i = 0; i < 64; ++i) callers().push_back(std::make_unique<Caller>());
  wextest::startIoPools(kPoolThreads);
  NetIO& netio = NetIO::instance();
  // Both handlers are registered before the session opens, so the login answers already find
  // onFrame in place.
  netio.InitHandler(16, onFrame, kHandlerTypeActive);
  netio.InitHandler(kCommand, onFrame, kHandlerTypeActive);
  wextest::FakePeer::Options options;
  options.edgeKey = kEdgeKey;
  auto* peer = new wextest::FakePeer(options);  // for the process's life
  peer->on(kCommand, wextest::FakePeer::echo());
  netio.StartNewEdgeSessions(
      kType, "peer", kLinks, "127.0.0.1", peer->port(),
      [](const TcpConnectionPtr& link, const std::string&) {
        link->sendBundleMessage(std::make_shared<ResponseBuffer>(
            wextest::makeEdgeLogin("BenchServer", "2", link->id(), kEdgeKey)));
      },
      nullptr, true);
  if (!peer->waitLogins(kLinks, std::chrono::milliseconds(10000)))
    std::fprintf(stderr, "edge logins did not complete\n");
  // The last answer may still be on its way to the handler.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!netio.GetEdgeConnection(kType) && Clock::now() < deadline) std::this_thread::yield();
}

EdgeRequestPtr makeRequest(uint32_t sequence) {
  auto frame = std::make_shared<ResponseBuffer>();
  frame->command_ = kCommand;
  frame->sequence_ = sequence;
  frame->params_ = {"user01@tenant01", "hello world", "1"};
  frame->headers_ = {{"type", "5"}, {"serverid", "msg-01"}, {"_opertime_", "1700000000123456"}};
  auto r = std::make_shared<EdgeRequest>();
  r->response_ = frame;
  // Must equal the sequence in the frame: onFrame looks up the pending request by the number that
  // came back in the reply.
  r->sequence_ = sequence;
  r->time_ = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return r;
}

void BM_EdgeRequest(benchmark::State& state) {
  setUp();
  const int threads = static_cast<int>(state.range(0));
  const auto duration = std::chrono::milliseconds(2000);
  std::vector<std::vector<double>> latencies(threads);
  uint64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Holds the workers back until all of them exist, so thread creation stays outside the
    // measured time.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        Caller& c = *callers()[t];
        const auto until = Clock::now() + duration;
        // Static, so counting continues across runs. Restarting at 0 could repeat the sequence a
        // slot still holds from an earlier run, and the wait would end before the reply came.
        static std::atomic<uint32_t> counters[64];
        auto& samples = latencies[t];
        while (Clock::now() < until) {
          // The remainder keeps a wrapped counter inside this caller's own range of sequences.
          const uint32_t seq = static_cast<uint32_t>(t) * kStride + (counters[t]++ % kStride);
          const auto sent = Clock::now();
          NetIO::instance().SendEdgeRequest(kType, makeRequest(seq), false);
          // The reply may arrive before this lock is taken. The wait tests the predicate first, so
          // such a reply is still seen although its notify found no waiter.
          std::unique_lock<std::mutex> lock(c.mutex);
          if (!c.cv.wait_for(lock, std::chrono::seconds(5), [&] { return c.answered == seq; })) {
            std::fprintf(stderr, "request %u unanswered\n", seq);
            return;
          }
          samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
      });
    }
    const auto start = Clock::now();
    go = true;
    for (auto& w : workers) w.join();
    // Runs until the last worker has joined, so requests in flight at the two-second mark count in
    // both the time and the total.
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  total = all.size();
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    // Picks a sample by rank: with 200 samples, 0.99 gives index 198. The cap keeps the index
    // inside the list, and an empty list gives 0.
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
  };
  state.counters["requests_per_s"] = seconds > 0 ? total / seconds : 0;
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  std::printf("callers %2d: %8.0f requests/s, median %7.1f us, p99 %8.1f us (%llu requests)\n",
              threads, seconds > 0 ? total / seconds : 0, at(0.50), at(0.99),
              static_cast<unsigned long long>(total));
}

// One iteration is enough because the body itself runs for two seconds and takes many samples.
BENCHMARK(BM_EdgeRequest)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The pools and the peer run for the process's life; leave at once.
  std::fflush(stdout);
  // Skips static destructors and exit handlers, which could otherwise run under live pool threads;
  // buffered output has to be flushed before it.
  std::_Exit(0);
}
