// The blocking handlers of connections in strand mode: each connection's
// strand is its own, so the blocking work of two connections never waits
// for each other, however many connections there are.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "NetTestHelpers.h"
#include "core/Gate.h"

namespace {

using namespace wextest;

constexpr uint16_t kBlocking = 23;

// More connections than io_context::strand has implementations (193), so
// strands that shared them would make some two of these wait for each other.
constexpr int kConnections = 200;

TEST(HandlerTableTest, BlockingJobsOfConnectionsInStrandModeRunSideBySide) {
  // Enough threads for every connection's job at once.
  startIoPools(kConnections + 8);
  Router::install({kBlocking}, nio::kHandlerTypePassive, nio::kHandlerBlocking);
  std::atomic<int> running{0};
  std::atomic<int> sawAll{0};
  Route route([&](const nio::RequestBufferPtr&) {
    ++running;
    // Each waits until all are running: only jobs that run side by side get
    // past this.
    if (waitUntil([&] { return running.load() == kConnections; }, Millis(20000))) ++sawAll;
  });
  Listener listener(false, nullptr);
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (int i = 0; i < kConnections; ++i) clients.push_back(std::make_unique<FrameClient>(listener.port()));
  for (auto& c : clients) c->send(makeFrame(kBlocking));
  EXPECT_TRUE(waitUntil([&] { return sawAll.load() == kConnections; }, Millis(30000)))
      << running.load() << " ran at once, " << sawAll.load() << " saw all";
}

}  // namespace
