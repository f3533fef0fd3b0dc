// Acknowledged means kept, under load, through the real login and
// organisation servers: the message server killed (SIGKILL) mid-stream and
// started again, round after round, every message whose answer the sender
// saw has its rows and reaches its receiver by 600; the database killed and
// started again mid-stream, the answers meanwhile are refusals, the
// server's pools come back by themselves, again nothing acknowledged is
// lost, and no message the sender was told failed (501) ever reaches its
// receiver.
#include <gtest/gtest.h>

#include <csignal>

#include "SendLoad.h"

namespace msge2e {
namespace {

// Twenty senders, each with a receiver of its own.
std::vector<std::pair<std::string, std::string>> pairs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 20; ++i) out.emplace_back("s" + std::to_string(i), "r" + std::to_string(i));
  return out;
}
const std::vector<std::pair<std::string, std::string>> kPairs = pairs();

FlowOptions loadOptions() {
  FlowOptions o;
  for (const auto& p : kPairs) {
    o.moreUsers.push_back(p.first);
    o.moreUsers.push_back(p.second);
  }
  // The load's log lines would cost more than the messages.
  o.messages.extraSettings = {{"LogLevel", "3"}};
  return o;
}

// Every receiver logs in and fetches what waits for it (retried while the
// login server has no link to the message server yet); every acknowledged
// message must be among it and have its rows, and no message answered 501
// may be.
void expectEveryAcknowledgedMessageKept(FlowRig& rig, const SendLoad& load) {
  const auto acknowledged = load.acknowledgedByReceiver();
  const auto refused = load.refusedByReceiver();
  uint32_t sequence = 90000;
  for (const auto& p : kPairs) {
    SCOPED_TRACE(p.second);
    auto receiver = rig.client(p.second, "1");
    std::set<std::string> fetched;
    ASSERT_TRUE(wextest::waitUntil([&] {
      fetched.clear();
      return fetchNoticeIds(*receiver, ++sequence, fetched);
    }, Millis(30000))) << "the receiver's 600 was never answered";
    if (const auto it = refused.find(p.second); it != refused.end()) {
      std::vector<std::string> delivered;
      for (const std::string& id : it->second)
        if (fetched.count(id)) delivered.push_back(id);
      EXPECT_TRUE(delivered.empty()) << delivered.size() << " answered 501 and delivered, the first "
                                     << delivered.front();
    }
    const auto it = acknowledged.find(p.second);
    if (it == acknowledged.end()) continue;
    std::vector<std::string> undelivered;
    for (const std::string& id : it->second)
      if (!fetched.count(id)) undelivered.push_back(id);
    EXPECT_TRUE(undelivered.empty()) << undelivered.size() << " acknowledged, never delivered, the first "
                                     << undelivered.front();
    const std::vector<std::string> missing = withoutRows(rig, it->second, FlowRig::thisMonth());
    EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged without rows, the first " << missing.front();
  }
}

class MsgCrashTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() { startRig(loadOptions()); }
  static void TearDownTestSuite() { stopRig(); }
};

TEST_F(MsgCrashTest, AServerKilledRoundAfterRoundLosesNoAcknowledgedMessage) {
  // Every send is answered within a second of each kill, the ones the killed
  // server had taken too: the login server answers them 929 as soon as
  // their link closes, and the later ones at once while no link is up (its
  // request time-out is 180 s). How long storing takes before a kill and
  // after a restart, on a busy machine, is the benchmarks' matter.
  SendLoad load(*rig, kPairs, "KILL", Millis(1000));
  load.start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = load.acknowledged();
    const std::size_t refusedBefore = load.refusals()["929"];
    ASSERT_TRUE(wextest::waitUntil([&] { return load.acknowledged() >= before + 600; }, Millis(60000)))
        << load.acknowledged() - before << " acknowledged since the last start";
    load.fault();
    rig->messages->server->signal(SIGKILL);
    ASSERT_TRUE(wextest::waitUntil([&] { return load.refusals()["929"] >= refusedBefore + 2 * kPairs.size(); },
                                   Millis(10000)))
        << load.refusals()["929"] - refusedBefore << " answered 929, " << load.unanswered() << " unanswered";
    rig->messages->restart();
    load.recovered();
  }
  ASSERT_TRUE(wextest::waitUntil([&] { return load.acknowledged() >= 3 * 600 + 100; }, Millis(60000)));
  load.stop();
  EXPECT_EQ(0u, load.unanswered()) << "a send waited more than a second after a kill for its answer";
  expectEveryAcknowledgedMessageKept(*rig, load);
}

// This test's own MariaDB, which it kills.
class MsgDatabaseOutageTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    wextest::MariaDbFixture::preferOwnServer();
    startRig(loadOptions());
  }
  static void TearDownTestSuite() { stopRig(); }
};

TEST_F(MsgDatabaseOutageTest, AnswersDuringTheOutageAreRefusalsAndNothingAcknowledgedIsLost) {
  wextest::MariaDbServer* database = wextest::MariaDbFixture::instance().ownServer();
  ASSERT_TRUE(database);
  SendLoad load(*rig, kPairs, "DOWN");
  load.start();
  ASSERT_TRUE(wextest::waitUntil([&] { return load.acknowledged() >= 300; }, Millis(30000)));
  load.fault();
  database->kill();
  const std::size_t atKill = load.acknowledged();
  // The refusals come at once, not after a time-out.
  ASSERT_TRUE(wextest::waitUntil([&] { return load.refused() >= 50; }, Millis(20000)))
      << load.refused() << " refused, " << load.unanswered() << " unanswered";
  const std::size_t beforeStart = load.acknowledged();
  database->start();
  // The pools come back by themselves: the load is kept again.
  ASSERT_TRUE(wextest::waitUntil([&] { return load.acknowledged() >= beforeStart + 300; }, Millis(30000)))
      << "no message kept since the database came back";
  load.stop();
  // At most the messages on their way at the kill (one per sender) were
  // kept meanwhile.
  EXPECT_LE(beforeStart - atKill, kPairs.size());
  EXPECT_GT(load.refusals().count("501"), 0u);
  expectEveryAcknowledgedMessageKept(*rig, load);
}

}  // namespace
}  // namespace msge2e
