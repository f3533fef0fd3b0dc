// The queues: runs of twenty at most, a period apart; what waits while the
// gateway cannot be reached; the bound on a queue; the gateway's
// certificate; and the main pool while a gateway keeps a run waiting.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "PushFixture.h"
#include "core/SilentListener.h"
#include "core/TempDir.h"

namespace e2e {
namespace push {
namespace {

// Sends n pushes for the tenant's bundle id and reads their replies.
void pushMany(FrameClient& status, int n, const std::string& bundle = "A", int first = 0) {
  for (int i = 0; i < n; ++i)
    status.send(push900({token(first + i), bundle, "0"}, "n" + std::to_string(first + i),
                        static_cast<uint32_t>(first + i)));
  for (int i = 0; i < n; ++i) ASSERT_TRUE(status.read()) << i;
}

using wextest::occurrences;

TEST_F(PushTest, FortyFivePushesLeaveInRunsOfTwentyTwentyAndFiveFourSecondsApart) {
  PushRigOptions o;
  o.queueMs = 0;
  START_RIG(o);
  auto status = rig().status();
  pushMany(*status, 45);
  ASSERT_TRUE(rig().gateway->waitForFrames(45, Millis(30000)));
  const auto runs = rig().gateway->connections();
  ASSERT_EQ(3u, runs.size());
  EXPECT_EQ(20u, runs[0].frames.size());
  EXPECT_EQ(20u, runs[1].frames.size());
  EXPECT_EQ(5u, runs[2].frames.size());
  EXPECT_GE(runs[1].opened - runs[0].opened, std::chrono::milliseconds(3990));
  EXPECT_GE(runs[2].opened - runs[1].opened, std::chrono::milliseconds(3990));
  std::set<std::string> tokens;
  for (const auto& f : rig().gateway->frames()) tokens.insert(wextest::toHex(f.token));
  EXPECT_EQ(45u, tokens.size()) << "each push once";
}

TEST_F(PushTest, WithoutACertificateRootNothingIsSent) {
  PushRigOptions o;
  o.rootPair = false;
  START_RIG(o);
  auto status = rig().status();
  pushMany(*status, 3);
  // Twenty periods without a connection.
  EXPECT_FALSE(rig().gateway->waitForFrames(1, Millis(1000)));
  EXPECT_EQ(0u, rig().gateway->connections().size());
  EXPECT_EQ(0u, rig().gateway->failedHandshakes());
}

TEST_F(PushTest, AnEmptyRootKeepsThePushesAndSaysWhyAtEveryRun) {
  PushRigOptions o;
  o.rootPair = false;
  START_RIG(o);
  // The root exists but holds no pair: made before a restart.
  rig().tree.write("im_common/conf/certs/readme.txt", "no pair here");
  ASSERT_TRUE(rig().restart());
  auto status = rig().status();
  pushMany(*status, 2);
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return occurrences(rig().logText(), "Cannot use Certificate File...") >= 3; }));
  EXPECT_EQ(0u, rig().gateway->frameCount());
}

TEST_F(PushTest, WhileTheGatewayIsDownThePushesWaitAndLeaveWhenItReturns) {
  START_RIG();
  rig().gateway->stop();
  auto status = rig().status();
  pushMany(*status, 25);
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return occurrences(rig().logText(), "Could not connect...") >= 2; }));
  rig().gateway->start();
  ASSERT_TRUE(rig().gateway->waitForFrames(25, Millis(20000)));
  const auto runs = rig().gateway->connections();
  ASSERT_EQ(2u, runs.size());
  EXPECT_EQ(20u, runs[0].frames.size());
  EXPECT_EQ(5u, runs[1].frames.size());
}

TEST_F(PushTest, AFullQueueLetsItsOldestGoAndSaysHowMany) {
  PushRigOptions o;
  o.queueMs = 1;
  o.logLevel = "4";
  START_RIG(o);
  rig().gateway->stop();
  auto status = rig().status();
  pushMany(*status, 10005);
  std::size_t dropped = 0;
  ASSERT_TRUE(wextest::waitUntil([&] {
    const std::string log = rig().logText();
    const std::regex line("queue CERTS was full; ([0-9]+) notifications were dropped");
    dropped = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
      dropped += std::stoul((*it)[1]);
    return dropped >= 5;
  }));
  EXPECT_EQ(5u, dropped);
  rig().gateway->start();
  ASSERT_TRUE(rig().gateway->waitForFrames(10000, Millis(120000)));
  EXPECT_FALSE(rig().gateway->waitForFrames(10001, Millis(200)));
  // Requests run on several threads, so the order they were queued in is
  // near, not quite, the order they were sent in: the ones that went are
  // among the first sent.
  std::set<std::string> arrived;
  for (const auto& f : rig().gateway->frames()) arrived.insert(wextest::toHex(f.token));
  EXPECT_EQ(10000u, arrived.size());
  int missing = 0;
  for (int i = 0; i < 10005; ++i) {
    if (arrived.count(token(i))) continue;
    ++missing;
    EXPECT_LT(i, 1000) << "a late one went";
  }
  EXPECT_EQ(5, missing);
}

TEST_F(PushTest, AGatewayOfAnotherCaGetsNoFrame) {
  wextest::TestCa stranger;
  PushRigOptions o;
  o.settings = {{"ApnsCaFile", stranger.caFile()}};
  START_RIG(o);
  auto status = rig().status();
  pushMany(*status, 1);
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return occurrences(rig().logText(), "Could not connect to SSL Server...") >= 2; }));
  EXPECT_EQ(0u, rig().gateway->frameCount());
}

TEST_F(PushTest, AGatewayCertificateForAnotherNameGetsNoFrame) {
  PushRigOptions o;
  o.gatewayNames = {"push.example"};
  START_RIG(o);
  auto status = rig().status();
  pushMany(*status, 1);
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return occurrences(rig().logText(), "Could not connect to SSL Server...") >= 2; }));
  EXPECT_NE(std::string::npos, rig().logText().find("IP address mismatch"));
  EXPECT_EQ(0u, rig().gateway->frameCount());
}

// A gateway that takes the connection and never answers holds one sender
// for the time-out; requests are answered meanwhile.
TEST_F(PushTest, ASilentGatewayDoesNotHoldTheRequests) {
  wextest::SilentListener silent;
  PushRigOptions o;
  o.settings = {{"ApnsPort", std::to_string(silent.port())}};
  o.env = {"WEX_TEST_PUSH_IO_TIMEOUT_MS=3000"};
  START_RIG(o);
  auto status = rig().status();
  auto login = rig().login();
  pushMany(*status, 1);
  // A run is waiting on the handshake now (or soon); the requests go on.
  for (uint32_t i = 0; i < 20; ++i) {
    login->send(userCommand(903, {"q"}, i));
    ASSERT_TRUE(login->read(Millis(1000))) << i;
  }
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return occurrences(rig().logText(), "Could not connect to SSL Server...") >= 1; }));
}

}  // namespace
}  // namespace push
}  // namespace e2e
