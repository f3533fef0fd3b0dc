// The group server behind a real login server: its three links log in as a
// login server's, and the notices of the API server's group operations
// reach the members' clients on every platform the mask names.
#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

// The group server behind its login server, failing the test with what
// went wrong when it does not come up (use with ASSERT_NO_FATAL_FAILURE).
void startFront(std::unique_ptr<GroupFront>& suite) {
  try {
    suite = std::make_unique<GroupFront>();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

TEST(GroupLoginFrontTest, NoticesReachTheMembersOnPcAndMob) {
  std::unique_ptr<GroupFront> suite;
  ASSERT_NO_FATAL_FAILURE(startFront(suite));
  GroupServerRig& rig = suite->group;
  rig.addGroup("G1", "Team");
  rig.addMembers("G1", {"alice", "bob", "carol"});  // carol is not online
  auto alicePc = suite->client("alice", "1");
  auto aliceMob = suite->client("alice", "5");
  auto bob = suite->client("bob", "1");
  auto api = rig.api();

  api->send(frame(1040, {"T1", "G1", "0"}, {}, {}, 11));
  auto answer = next(*api, 1040);
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->flag_);
  for (FrameClient* c : {alicePc.get(), aliceMob.get(), bob.get()}) {
    auto n = next(*c, 803);
    ASSERT_TRUE(n) << rig.report();
    EXPECT_EQ((std::vector<std::string>{"EGM", "G1", "Team"}),
              std::vector<std::string>(n->params_.begin(), n->params_.begin() + 3));
    EXPECT_EQ("1", header(*n, "status"));
    EXPECT_EQ("200", header(*n, "usercount"));
  }
  EXPECT_TRUE(none(*bob, 803)) << "one notice for each receiver";

  // The group created: EGC to the users named, on both of alice's devices.
  api->send(frame(1040, {"T1", "G9", "4", "New", "100", "alice", "T1", "Alice", "777", "200", "2"},
                  {{"Users", "alice,bob"}, {"type", "1"}}, {}, 12));
  ASSERT_TRUE(next(*api, 1040));
  for (FrameClient* c : {alicePc.get(), aliceMob.get(), bob.get()}) {
    auto n = next(*c, 803);
    ASSERT_TRUE(n);
    EXPECT_EQ("EGC", n->params_.at(0));
    EXPECT_EQ("G9", n->params_.at(1));
  }
}

// Clients use groups through the login server: a group made by one of them
// reaches the others, and a group message reaches every member's devices,
// the sender's other one included.
TEST(GroupLoginFrontTest, ClientsCreateAGroupAndSendToIt) {
  std::unique_ptr<GroupFront> suite;
  ASSERT_NO_FATAL_FAILURE(startFront(suite));
  GroupServerRig& rig = suite->group;
  auto alicePc = suite->client("alice", "1");
  auto aliceMob = suite->client("alice", "5");
  auto bobPc = suite->client("bob", "1");
  auto bobMob = suite->client("bob", "5");

  // What a client claims of itself is not what the group server hears.
  alicePc->send(frame(401, {"1", "Team"},
                      {{"ssids", "T1"}, {"ssid1_userinfos", "bob;Bob|carol;Carol"}, {"_userid_", "mallory"}}, {}, 21));
  auto created = next(*alicePc, 401);
  ASSERT_TRUE(created) << rig.report();
  ASSERT_EQ(0, created->flag_);
  const std::string gid = created->params_.at(2);
  // The login server gives user ids upper-cased.
  EXPECT_EQ((std::vector<std::string>{"ALICE"}),
            rig.rows("SELECT GROUP_CREATE_ID FROM hs_group WHERE GROUP_ID = " + SqlQuoted(gid)));
  for (FrameClient* c : {aliceMob.get(), bobPc.get(), bobMob.get()}) {
    auto n = next(*c, 803);
    ASSERT_TRUE(n) << rig.report();
    EXPECT_EQ("EGC", n->params_.at(0));
    EXPECT_EQ(gid, n->params_.at(1));
  }

  alicePc->send(frame(419, {gid}, {{"MsgID", "FRONT1"}, {"Subject", "s"}}, "hello", 22));
  auto sent = next(*alicePc, 419);
  ASSERT_TRUE(sent);
  EXPECT_EQ(0, sent->flag_);
  EXPECT_EQ("FRONT1", sent->params_.at(0));
  for (FrameClient* c : {aliceMob.get(), bobPc.get(), bobMob.get()}) {
    auto n = next(*c, 804);
    ASSERT_TRUE(n) << rig.report();
    EXPECT_EQ("FRONT1", n->params_.at(2));
    EXPECT_EQ("ALICE", n->params_.at(3));
  }
  bobMob->send(frame(420, {gid, "FRONT1"}, {{"DataPath", header(*sent, "datapath")}}, {}, 23));
  auto fetched = next(*bobMob, 420);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(0, fetched->flag_);
  EXPECT_EQ("hello", fetched->content_);

  // The sender takes it back: every member's devices hear of it.
  alicePc->send(frame(640, {}, {{"msgid", "FRONT1"}, {"groupid", gid}}, {}, 24));
  auto revoked = next(*alicePc, 640);
  ASSERT_TRUE(revoked);
  EXPECT_EQ("0", revoked->params_.at(0));
  for (FrameClient* c : {aliceMob.get(), bobPc.get(), bobMob.get()}) {
    auto n = next(*c, 820);
    ASSERT_TRUE(n) << rig.report();
    EXPECT_EQ("FRONT1", header(*n, "msgid"));
  }
}

}  // namespace
}  // namespace groupe2e
