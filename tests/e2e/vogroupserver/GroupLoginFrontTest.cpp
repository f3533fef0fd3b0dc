// The group server behind a real login server: its three links log in as a
// login server's, and the notices of the API server's group operations
// reach the members' clients on every platform the mask names.
#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

TEST(GroupLoginFrontTest, NoticesReachTheMembersOnPcAndMob) {
  std::unique_ptr<GroupFront> suite;
  try {
    suite = std::make_unique<GroupFront>();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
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

}  // namespace
}  // namespace groupe2e
