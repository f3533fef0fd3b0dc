// A machine that loses its power: what the message server answered "sent"
// is in its journal, which the next start after the restart (another boot
// id) replays, while a notice acknowledged before stays gone. The process
// is killed (SIGKILL), the message's files deleted as the lost page cache
// would have them, and the boot id changed through its test seam.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <csignal>

#include "SendLoad.h"

namespace msge2e {
namespace {

class MsgPowerLossTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    FlowOptions o;
    o.messages.env = {"WEX_TEST_BOOT_ID=first-boot"};
    // No checkpoint flushes the files before the "power loss".
    o.messages.extraSettings = {{"StoreJournalCheckpointSeconds", "3600"}};
    startRig(std::move(o));
  }
  static void TearDownTestSuite() { stopRig(); }

  // Removes every file of the store named after the message (its message
  // file, its claim, its notices, in any case); how many went.
  static std::size_t removeFilesOf(const std::string& msgId) {
    namespace fs = boost::filesystem;
    std::string lower = msgId;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    std::vector<fs::path> found;
    for (fs::recursive_directory_iterator it(rig->messages->dataPath()), end; it != end; ++it) {
      std::string name = it->path().filename().string();
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      if (name.find(lower) != std::string::npos && fs::is_regular_file(it->path())) found.push_back(it->path());
    }
    for (const fs::path& p : found) fs::remove(p);
    return found.size();
  }

  static void sendTo(KeepingClient& alice, const std::string& msgId, uint32_t sequence) {
    alice.send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", msgId}}, "body " + msgId, sequence));
    auto reply = alice.next(601);
    ASSERT_TRUE(reply);
    ASSERT_EQ(0, reply->flag_) << "answered sent";
  }
};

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
  EXPECT_GE(removeFilesOf("KEPT-1"), 3u) << "its message file and its notices";
  auto& env = rig->messages->environment();
  std::replace(env.begin(), env.end(), std::string("WEX_TEST_BOOT_ID=first-boot"),
               std::string("WEX_TEST_BOOT_ID=second-boot"));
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
}

}  // namespace
}  // namespace msge2e
