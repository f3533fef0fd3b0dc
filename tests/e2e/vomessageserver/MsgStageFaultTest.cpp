// Faults of the storing stage seen through the real message server: two
// sends of one sender whose handlers finish out of order are answered in
// the order they came, and a flush the disk fails (EIO, at the stage's
// test seam) answers 501 and leaves nothing of the message behind.
#include <gtest/gtest.h>

#include <fstream>

#include "FlowRig.h"
#include "core/TempDir.h"

namespace msge2e {
namespace {

class MsgStageFaultTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    gate = new wextest::TempDir("submitgate");
    FlowOptions o;
    o.loginServer = false;
    // The first send's handler is held where it hands the message to the
    // stage; every flush of a path naming FLUSH-FAILS fails.
    o.messages.env = {"WEX_TEST_SUBMIT_KEY_GATE=" + gatePath() + "|ORDER-FIRST", "WEX_TEST_FLUSH_FAIL=FLUSH-FAILS"};
    startRig(std::move(o));
  }
  static void TearDownTestSuite() {
    std::ofstream(gatePath()) << "open";
    stopRig();
    delete gate;
  }
  static std::string gatePath() { return gate->path() + "/open"; }

  static void send(KeepingClient& link, const std::string& msgId, uint32_t sequence) {
    link.send(frame(601, {"bob@T1", "Name bob"}, identity("alice", "1", {{"MsgID", msgId}, {"MsgType", "0"}}),
                    "body " + msgId, sequence));
  }
  static RequestPtr noticeTo(KeepingClient& link, const std::string& user, const std::string& msgId,
                             Millis limit = Millis(5000)) {
    return link.next(800, limit, [user, msgId](const nio::RequestBuffer& r) {
      return !r.params_.empty() && r.params_[0] == msgId &&
             TorvikServer::WexCommon::CompareNoCase(header(r, "_userid_"), user) == 0;
    });
  }

  inline static wextest::TempDir* gate = nullptr;
};

TEST_F(MsgStageFaultTest, TwoSendsOfOneSenderAreAnsweredInTheOrderTheyCame) {
  auto link = rig->loginLink();
  send(*link, "ORDER-FIRST", 1);
  ASSERT_TRUE(rig->messages->logged("a message of the gated key handed in waits at the test gate", Millis(10000)));
  // The second send's handler finishes first, and its message is stored
  // (its rows are there) while the first's handler is still held.
  send(*link, "ORDER-SECOND", 2);
  ASSERT_FALSE(
      rig->rowsOnceThere("SELECT GID FROM im_msg_" + FlowRig::thisMonth() + " WHERE GID = 'ORDER-SECOND'").empty());
  EXPECT_FALSE(link->next(601, Millis(300))) << "no answer overtakes the first send's";
  std::ofstream(gatePath()) << "open";
  auto first = link->next(601, Millis(10000));
  auto second = link->next(601, Millis(10000));
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(1u, first->sequence_);
  EXPECT_EQ(2u, second->sequence_);
  EXPECT_EQ(0, first->flag_);
  EXPECT_EQ(0, second->flag_);
  EXPECT_TRUE(noticeTo(*link, "bob", "ORDER-FIRST"));
  EXPECT_TRUE(noticeTo(*link, "bob", "ORDER-SECOND"));
}

TEST_F(MsgStageFaultTest, AFailedFlushIsAnswered501AndLeavesNothingOfTheMessage) {
  auto link = rig->loginLink();
  send(*link, "FLUSH-FAILS-1", 10);
  auto reply = link->next(601, Millis(10000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(1, reply->flag_);
  EXPECT_EQ(std::vector<std::string>{"501"}, reply->params_) << "never answered as sent";
  EXPECT_FALSE(noticeTo(*link, "bob", "FLUSH-FAILS-1", Millis(300))) << "nothing delivered";
  EXPECT_FALSE(rig->anyFileOf("FLUSH-FAILS-1")) << "its message file and notices are taken back";
  try {
    EXPECT_TRUE(rig->messages->tenant.query("SELECT GID FROM im_msg_" + FlowRig::thisMonth() +
                                            " WHERE GID = 'FLUSH-FAILS-1'")
                    .empty());
  } catch (const std::exception&) {
    // No table of the month yet: no row either.
  }
  // The next send flushes and is stored.
  send(*link, "FLUSH-GOOD-1", 11);
  auto good = link->next(601, Millis(10000));
  ASSERT_TRUE(good);
  EXPECT_EQ(0, good->flag_);
  EXPECT_TRUE(noticeTo(*link, "bob", "FLUSH-GOOD-1"));
}

}  // namespace
}  // namespace msge2e
