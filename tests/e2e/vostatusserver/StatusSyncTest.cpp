// The registry lives in memory only: a restarted status server is refilled
// by the login servers' lists, and a restarted login server's list ends
// the sessions it held before.
#include <gtest/gtest.h>

#include "StatusRigFixture.h"

namespace e2e {
namespace {

TEST_F(StatusTest, ARestartedStatusServerIsRefilledByBothLoginServers) {
  START_RIG();
  rig().addUsers("T1", {"a", "b"});
  rig().addUsers("T2", {"c"});
  auto a = rig().client(rig().l1, "a", "T1");
  auto b = rig().client(rig().l2, "b", "T1", "5", {{"ipushid", "reg-b"}, {"ibundleid", "bb"}});
  auto c = rig().client(rig().l2, "c", "T2", "6");
  ASSERT_TRUE(rig().waitStatuses("A", "T1", "1\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("B", "T1", "5\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("C", "T2", "6\" s3=\"1"));

  ASSERT_NO_THROW(rig().restartStatus());
  EXPECT_TRUE(rig().waitStatuses("A", "T1", "1\" s3=\"1"));
  EXPECT_TRUE(rig().waitStatuses("B", "T1", "5\" s3=\"1"));
  EXPECT_TRUE(rig().waitStatuses("C", "T2", "6\" s3=\"1"));
  EXPECT_EQ((std::vector<std::string>{"3", "0"}), rig().count(102));
  EXPECT_EQ((std::vector<std::string>{"L2", "2"}), rig().count(101, {"L2"}));

  // The list carried b's push registration: away, b is pushed.
  b.reset();
  ASSERT_TRUE(rig().waitStatuses("B", "T1", ""));
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L2",
                             frame(800, {"m", "a", "x", "p3"},
                                   {{"_ssid_", "T1"}, {"_userid_", "B"}, {"_resource_type_", "2"}})));
  ASSERT_TRUE(wextest::waitUntil([&] { return rig().huawei->requestCount() >= 2; }));
  EXPECT_NE(std::string::npos, rig().huawei->requests().back().body.find("reg-b"));
}

// A login server that comes back after a crash holds none of its earlier
// sessions: its first link asks for its list again, and the list ends them.
TEST_F(StatusTest, ARestartedLoginServerTakesItsUsersAlong) {
  START_RIG();
  rig().addUsers("T1", {"w", "s"});
  auto w = rig().client(rig().l1, "w", "T1");
  auto s = rig().client(rig().l2, "s", "T1");
  ASSERT_TRUE(rig().waitStatuses("W", "T1", "1\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("S", "T1", "1\" s3=\"1"));
  s->send(frame(768, {}, {}, "w", 5));
  ASSERT_TRUE(readCommand(*s, 768));
  auto now = readCommand(*s, 802);
  ASSERT_TRUE(now);
  EXPECT_EQ("1", now->params_.at(0));

  rig().killLogin(rig().l1);
  w.reset();
  ASSERT_NO_THROW(rig().startLogin(rig().l1));
  auto gone = readCommand(*s, 802, Millis(10000));
  ASSERT_TRUE(gone) << "subscribers hear that w left with L1";
  EXPECT_EQ("0", gone->params_.at(0));
  EXPECT_EQ("W", gone->params_.at(1));
  EXPECT_TRUE(rig().waitStatuses("W", "T1", ""));
  EXPECT_EQ((std::vector<std::string>{"L1", "0"}), rig().count(101, {"L1"}));
  EXPECT_EQ("1\" s3=\"1", rig().statusesOf("S", "T1")) << "L2's users stay";

  // Users of the new L1 are online as usual.
  auto back = rig().client(rig().l1, "w", "T1");
  EXPECT_TRUE(rig().waitStatuses("W", "T1", "1\" s3=\"1"));
  auto again = readCommand(*s, 802);
  ASSERT_TRUE(again);
  EXPECT_EQ("1", again->params_.at(0));
}

}  // namespace
}  // namespace e2e
