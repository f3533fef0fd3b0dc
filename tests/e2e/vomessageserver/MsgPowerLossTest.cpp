// A machine that loses its power: what the message and group servers
// answered "sent" is in their journals, which the next start after the
// restart (another boot id) replays, while a notice acknowledged before
// stays gone. The process is killed (SIGKILL), the message's files deleted
// as the lost page cache would have them, and the boot id changed through
// its test seam (the servers take the test's environment).
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include "SendLoad.h"
#include "SharedStoreRig.h"

namespace msge2e {
namespace {

// No checkpoint writes the files back before the "power loss".
const std::pair<std::string, std::string> kNoCheckpoint{"StoreJournalCheckpointSeconds", "3600"};

void bootAs(const char* id) { ::setenv("WEX_TEST_BOOT_ID", id, 1); }

// Removes every file of the store named after the message (its message
// file, its claim, its notices, in any case); how many went.
std::size_t removeFilesOf(const std::string& data, const std::string& msgId) {
  namespace fs = boost::filesystem;
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(data), end; it != end; ++it)
    if (fs::is_regular_file(it->path()) && lower(it->path().filename().string()).find(lower(msgId)) != std::string::npos)
      found.push_back(it->path());
  for (const fs::path& p : found) fs::remove(p);
  return found.size();
}

// The journal segments in the data folder.
std::size_t segmentsIn(const std::string& data) {
  namespace fs = boost::filesystem;
  std::size_t n = 0;
  if (fs::exists(data + "/journal"))
    for (fs::directory_iterator it(data + "/journal"), end; it != end; ++it) n += it->path().extension() == ".jnl";
  return n;
}

class MsgPowerLossTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    bootAs("first-boot");
    FlowOptions o;
    o.messages.extraSettings = {kNoCheckpoint};
    startRig(std::move(o));
  }
  static void TearDownTestSuite() {
    stopRig();
    ::unsetenv("WEX_TEST_BOOT_ID");
  }

  // The send date the reply gives.
  static void sendTo(KeepingClient& alice, const std::string& msgId, uint32_t sequence,
                     std::string* sendDate = nullptr) {
    alice.send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", msgId}}, "body " + msgId, sequence));
    auto reply = alice.next(601);
    ASSERT_TRUE(reply);
    ASSERT_EQ(0, reply->flag_) << "answered sent";
    if (sendDate) *sendDate = reply->params_.at(1);
  }

  static void killAndBootAgain(const char* boot) {
    rig->messages->server->signal(SIGKILL);
    ASSERT_TRUE(rig->messages->waitEnded());
    bootAs(boot);
    rig->messages->restart();
    EXPECT_TRUE(rig->messages->logged("StoreJournal: replayed"));
  }
};

// A read on pc marks bob's mob notice after the journal recorded it: the
// replay after the restart keeps the mark.
TEST_F(MsgPowerLossTest, AReadMarkHoldsAfterAMachineRestart) {
  ASSERT_TRUE(rig) << startError;
  auto alice = rig->client("alice");
  std::string sendDate;
  sendTo(*alice, "READ-1", 901, &sendDate);
  ASSERT_TRUE(rig->waitNotice("bob", "mob", "READ-1"));
  {
    auto bob = rig->client("bob", "1");
    bob->send(frame(603, {"READ-1", "", sendDate}, {{"SenderID", "ALICE"}, {"Subject", "s"}}, {}, 902));
    auto read = bob->next(603);
    ASSERT_TRUE(read);
    ASSERT_EQ(0, read->flag_);
    ASSERT_TRUE(wextest::waitUntil(
        [&] { return rig->noticeText("bob", "mob", "READ-1").find("isreaded: 1\n") != std::string::npos; },
        Millis(5000)));
  }
  killAndBootAgain("read-mark-boot");
  EXPECT_NE(std::string::npos, rig->noticeText("bob", "mob", "READ-1").find("isreaded: 1\n"))
      << "the replay wrote the notice's first record over its read mark";
}

TEST_F(MsgPowerLossTest, AMessageAnsweredSentIsDeliveredAfterAMachineRestartAndAnAcknowledgedNoticeStaysGone) {
  ASSERT_TRUE(rig) << startError;
  auto alice = rig->client("alice");
  sendTo(*alice, "ACKED-1", 701);
  {
    auto bob = rig->client("bob", "1");
    std::set<std::string> fetched;
    ASSERT_TRUE(fetchNoticeIds(*bob, 702, fetched));
    ASSERT_EQ(1u, fetched.count("ACKED-1"));
    bob->send(frame(604, {"ACKED-1"}, {}, {}, 703));
    ASSERT_TRUE(rig->waitNotice("bob", "pc", "ACKED-1", false));
  }
  // Sent while bob is away: it waits as notices.
  sendTo(*alice, "KEPT-1", 704);
  ASSERT_TRUE(rig->waitNotice("bob", "pc", "KEPT-1"));

  rig->messages->server->signal(SIGKILL);
  ASSERT_TRUE(rig->messages->waitEnded());
  EXPECT_GE(removeFilesOf(rig->messages->dataPath(), "KEPT-1"), 3u) << "its message file and its notices";
  bootAs("second-boot");
  rig->messages->restart();
  EXPECT_TRUE(rig->messages->logged("StoreJournal: replayed"));
  EXPECT_TRUE(rig->hasNotice("bob", "pc", "KEPT-1")) << "written again before the server took requests";

  auto bob = rig->client("bob", "1");
  std::set<std::string> fetched;
  uint32_t sequence = 800;
  // Retried while the login server has no link to the new process yet.
  ASSERT_TRUE(wextest::waitUntil([&] {
    fetched.clear();
    return fetchNoticeIds(*bob, ++sequence, fetched);
  }, Millis(30000)));
  EXPECT_EQ(1u, fetched.count("KEPT-1")) << "the message answered sent is delivered";
  EXPECT_EQ(0u, fetched.count("ACKED-1")) << "the acknowledged notice does not come back";

  // A clean stop checkpoints everything: a clean machine restart replays
  // nothing.
  rig->messages->server->stop();
  EXPECT_EQ(0u, segmentsIn(rig->messages->dataPath())) << "the journal is cut at the stop";
}

// The group server keeps its own journal through the same stage: a group
// message answered 419 is back, file and notices, for its members' 600.
TEST(GroupPowerLossTest, AGroupMessageAnsweredSentIsDeliveredAfterAMachineRestart) {
  bootAs("first-boot");
  SharedStoreOptions o;
  o.group.extraSettings = {kNoCheckpoint};
  o.users = {"alice", "m0"};
  std::unique_ptr<SharedStoreRig> shared;
  try {
    shared = std::make_unique<SharedStoreRig>(o);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  shared->addGroup("G1", {"alice", "m0"});
  auto alice = shared->client("alice", "1");
  alice->send(frame(419, {"G1"}, {{"MsgID", "GKEPT-1"}, {"MsgType", "0"}}, "body GKEPT-1", 1));
  auto answer = alice->next(419, Millis(10000));
  ASSERT_TRUE(answer);
  ASSERT_EQ(0, answer->flag_) << "answered sent";
  ASSERT_TRUE(wextest::waitUntil([&] { return boost::filesystem::exists(shared->noticePath("m0", "mob", "GKEPT-1")); },
                                 Millis(5000)));

  e2e::BackendServerRig& group = shared->group;
  group.server->signal(SIGKILL);
  ASSERT_TRUE(wextest::waitUntil([&] { return !group.server->running(); }, Millis(10000)));
  EXPECT_GE(removeFilesOf(shared->messages.dataPath(), "GKEPT-1"), 3u) << "its message file and its notices";
  bootAs("second-boot");
  const std::string linked = "(type 2) logged in";
  const std::size_t links = wextest::occurrences(group.logText(), linked);
  group.launch();
  ASSERT_TRUE(group.server->waitPort(group.port) && group.waitOutput("start OK")) << group.report();
  EXPECT_TRUE(boost::filesystem::exists(shared->messagePath("GKEPT-1")));
  for (const char* platform : {"pc", "mob"})
    EXPECT_TRUE(boost::filesystem::exists(shared->noticePath("m0", platform, "GKEPT-1"))) << platform;
  ASSERT_TRUE(wextest::waitUntil([&] { return wextest::occurrences(group.logText(), linked) >= links + 3; },
                                 Millis(20000)));

  // m0 fetches it from the message server.
  auto m0 = shared->client("m0", "5");
  m0->send(frame(600, {}, {}, {}, 2));
  auto total = m0->next(600, Millis(10000));
  ASSERT_TRUE(total);
  ASSERT_EQ(0, total->flag_);
  std::set<std::string> fetched;
  for (int i = 0; i < std::stoi(total->params_.at(0)); ++i) {
    auto n = m0->next(804, Millis(10000));
    ASSERT_TRUE(n);
    fetched.insert(n->params_.at(2));
  }
  EXPECT_EQ(1u, fetched.count("GKEPT-1"));
  ::unsetenv("WEX_TEST_BOOT_ID");
}

}  // namespace
}  // namespace msge2e
