/*
 * Exercises the push queues at three levels: one PushMsgItem that is never started, the routing
 * done by the shared PushMsgMgr, and a started PushMsgItem that sends to a fake gateway. Records
 * enter by Push or PushMsg; they are counted in the queue in the first two tests and read back
 * from the gateway's connections in the last. The manager and the configuration are process-wide,
 * so what a test puts into them outlives it unless it is reset.
 */
#include "PushMsgMgr.h"

#include <gtest/gtest.h>

#include <thread>

#include "ApnsPayload.h"
#include "PushCerts.h"
#include "PushServerConfig.h"
#include "common/WorkerPool.h"
#include "core/FakeApnsGateway.h"
#include "core/Hex.h"
#include "core/TempDir.h"
#include "core/TestCa.h"

namespace TorvikServer {
namespace VoPushServer {
namespace {

const std::string kToken(64, 'a');

TEST(PushMsgItem, AFullQueueLetsTheOldestGo) {
  boost::asio::io_context io;
  WexCommon::WorkerPool senders("test", 1, 10);
  PushMsgItem queue(io, "T1", "A", senders);
  const std::size_t limit = PushServerConfig::kQueueLimit;
  // Five records more than the limit push out n0 to n4, which leaves n5 as the oldest. The queue
  // is not started, so nothing else takes records away and the size can be compared exactly.
  for (std::size_t i = 0; i < limit + 5; ++i)
    queue.Push(PushMsgRecord{kToken, "n" + std::to_string(i), 0});
  EXPECT_EQ(limit, queue.size());
  PushMsgRecord first;
  ASSERT_TRUE(queue.Pop(first));
  EXPECT_EQ("n5", first.alert);
}

TEST(PushMsgMgr, APushGoesToItsTenantsQueueOrTheRoots) {
  EXPECT_EQ("CERTS", PushMsgMgr::QueueKey("", ""));
  EXPECT_EQ("T1:com.App", PushMsgMgr::QueueKey("t1", "com.App"));
  PushMsgMgr& mgr = PushMsgMgr::instance();
  // Nothing is queued while there is no queue at all.
  mgr.PushMsg("T1", "A2", kToken, "lost", 1);
  // Holds only while no other test in the process has added a queue to the shared manager.
  EXPECT_EQ(0u, mgr.itemCount());

  mgr.AddItem("", "");
  mgr.AddItem("T1", "A1");
  mgr.AddItem("t1", "A2");  // a folder not upper-cased on disk
  mgr.AddItem("T1", "A2");  // the same key: left without a queue
  ASSERT_EQ(3u, mgr.itemCount());
  // The first of two equal keys stays: "t1" was added before "T1", so the item keeps the
  // lower-case spelling.
  EXPECT_EQ("t1", mgr.item("T1:A2")->tenant());

  mgr.PushMsg("T1", "A2", kToken, "a2", 1);
  mgr.PushMsg("t1", "A2", kToken, "a2 lower", 1);
  mgr.PushMsg("T1", "a2", kToken, "bundle ids keep their case", 1);
  mgr.PushMsg("T2", "A1", kToken, "other tenant", 1);
  mgr.PushMsg("T1", "A1", kToken, "a1", 1);
  EXPECT_EQ(2u, mgr.item("T1:A2")->size());
  EXPECT_EQ(1u, mgr.item("T1:A1")->size());
  // The push for bundle "a2" and the one for tenant T2 match no key and end up here.
  EXPECT_EQ(2u, mgr.item("CERTS")->size());
}

// A queue on a running service: runs of at most 20 on one connection each.
TEST(PushMsgItem, SendsInRunsOfTwentyOverAFreshConnection) {
  wextest::TempDir dir("pushqueue");
  wextest::TestCa clients;
  wextest::FakeApnsGateway gateway({nullptr, clients.caFile(), 0});
  PushServerConfig& config = PushServerConfig::instance();
  config.reset(dir.path());
  config.apnsHost = "127.0.0.1";
  config.apnsPort = gateway.port();
  config.apnsCaFile = gateway.caFile();
  config.queuePeriod = std::chrono::milliseconds(20);
  const auto pair = clients.issueClientCert("queue pair");
  dir.write("certs/T1/A/" + std::string(kCertFileName), wextest::readFile(pair.certFile));
  dir.write("certs/T1/A/" + std::string(kKeyFileName), wextest::readFile(pair.keyFile));

  boost::asio::io_context io;
  // Keeps run() from returning while the queue has nothing pending yet.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  WexCommon::WorkerPool senders("test", 2, 10);
  auto queue = std::make_shared<PushMsgItem>(io, "T1", "A", senders);
  // Filled before start(), so the first run already finds all 45 waiting and the split is 20, 20
  // and 5.
  for (int i = 0; i < 45; ++i) queue->Push(PushMsgRecord{kToken, "n" + std::to_string(i), i + 1});
  queue->start();
  EXPECT_TRUE(gateway.waitForFrames(45, std::chrono::seconds(20)));
  // The work guard is still held, so without stop() the join would never end.
  io.stop();
  runner.join();
  senders.stop();
  config.reset("");

  const auto connections = gateway.connections();
  ASSERT_EQ(3u, connections.size());
  EXPECT_EQ(20u, connections[0].frames.size());
  EXPECT_EQ(20u, connections[1].frames.size());
  EXPECT_EQ(5u, connections[2].frames.size());
  EXPECT_EQ(ApnsPayload("n0", 1, "open").json(), connections[0].frames[0].payload);
  // Two full runs carry n0 to n39, so the fifth frame of the third connection is n44 with badge
  // 45.
  EXPECT_EQ(ApnsPayload("n44", 45, "open").json(), connections[2].frames[4].payload);
  EXPECT_EQ("queue pair", connections[2].subject);
}

}  // namespace
}  // namespace VoPushServer
}  // namespace TorvikServer
