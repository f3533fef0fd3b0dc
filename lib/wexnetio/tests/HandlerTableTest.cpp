// The blocking handlers of connections in strand mode: each connection's
// strand is its own, so the blocking work of two connections never waits
// for each other, however many connections there are. In async mode, a
// connection that closes takes its requests still waiting for their
// tenant's share with it, and its end is reported once those already
// running have ended.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "NetTestHelpers.h"
#include "core/Gate.h"

namespace {

using namespace wextest;

constexpr uint16_t kBlocking = 23;
constexpr uint16_t kTenantBlocking = 25;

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

std::string tenantOf(const nio::RequestBuffer& r) {
  auto it = r.headers_.find("_ssid_");
  return it == r.headers_.end() ? std::string() : it->second;
}

TEST(HandlerTableTest, AClosedConnectionsWaitingRequestsGoWithItAndItsEndWaitsOnlyForTheRunningOne) {
  startIoPools(4);
  Router::install({kTenantBlocking}, nio::kHandlerTypePassive, nio::kHandlerBlocking);
  nio::PartitionLimits limits;
  limits.sharePercent = 0;  // one thread for the tenant
  limits.waitJobs = 100;
  nio::NetIO::instance().setHandlerPartitions(tenantOf, limits);
  Gate held;
  std::atomic<int> entered{0};
  Route route([&](const nio::RequestBufferPtr&) {
    ++entered;
    held.wait();
  });
  std::atomic<bool> ended{false};
  Listener listener(true, [&](const nio::TcpConnectionPtr& c) {
    c->setExceptionCallBack([&](const std::string&, const std::string&, const std::string&, const std::string&) {
      ended = true;
    });
  });
  {
    FrameClient client(listener.port());
    for (uint32_t seq = 1; seq <= 5; ++seq)
      client.send(makeFrame(kTenantBlocking, {"p"}, {{"_ssid_", "T1"}}, {}, nio::kCipherNone, seq));
    ASSERT_TRUE(waitUntil([&] { return entered.load() == 1; }));
  }
  nio::TcpConnectionPtr connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(waitUntil([&] { return connection->isClosed(); }));
  EXPECT_FALSE(ended.load()) << "the running request has not ended";
  held.open();
  ASSERT_TRUE(waitUntil([&] { return ended.load(); }));
  EXPECT_EQ(1, entered.load()) << "the four waiting requests of the closed connection never ran";
}

}  // namespace
