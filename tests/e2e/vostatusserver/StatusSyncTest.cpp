// The registry lives in memory only: a restarted status server is refilled
// by the login servers' lists, and a restarted login server's list ends
// the sessions it held before.
#include <chrono>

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

// A login server's list, as it sends it: the time of the list, the
// document, compressed when zipped (DataZip "1").
nio::ResponseBuffer syncList(const std::string& document, bool zipped = false, uint32_t sequence = 7) {
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string body = document;
  std::map<std::string, std::string> h;
  if (zipped) {
    TorvikServer::WexUtils::Utils::instance().Compress(document, body);
    h["DataZip"] = "1";
  }
  return frame(773, {std::to_string(now)}, h, body, sequence);
}

// The document is read as far as it has the shape a login server writes:
// any root, tenants "s" with s1, users "u" with s1, sessions "p" with s1.
// Each link stands for a login server of its own, whose list replaces only
// its own sessions.
TEST_F(StatusTest, OddSyncDocumentsAreReadAsFarAsTheyHaveTheShape) {
  StatusRigOptions o;
  o.loginServers = false;
  START_RIG(o);
  const struct {
    const char* link;
    const char* document;
    bool zipped;
    std::vector<std::pair<const char*, const char*>> statuses;  // user, statuses
  } cases[] = {
      {"LA", "<x><s s1=\"T1\"><u s1=\"RA\" s2=\"Ann\"><p s1=\"1\" s2=\"1\"/></u></s></x>", false,
       {{"RA", "1\" s3=\"1"}}},
      {"LB",
       "<l><u s1=\"RB\"><p s1=\"1\" s2=\"1\"/></u>"
       "<s s1=\"T1\"><u s1=\"MB\"><p s1=\"6\" s2=\"1\"/></u></s></l>",
       false, {{"MB", "6\" s3=\"1"}, {"RB", ""}}},
      {"LC",
       "<l><s><u s1=\"RC\"><p s1=\"1\" s2=\"1\"/></u></s>"
       "<s s1=\"T1\"><u><p s1=\"1\" s2=\"1\"/></u>"
       "<u s1=\"MC\"><p s2=\"1\"/><p s1=\"5\" s2=\"2\"/></u></s></l>",
       false, {{"MC", "5\" s3=\"2"}, {"RC", ""}}},
      {"LD", "<l><s s1=\"T1\"><u s1=\"RD\"><p s1=\"1\" s2=\"3\"/></u></s></l>", true,
       {{"RD", "1\" s3=\"3"}}},
  };
  std::vector<std::unique_ptr<Client>> links;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    links.push_back(rig().peer(c.link, "2"));
    links.back()->send(syncList(c.document, c.zipped));
    auto answer = readCommand(*links.back(), 773);
    ASSERT_TRUE(answer);
    EXPECT_EQ(0, answer->flag_);
    EXPECT_EQ(7u, answer->sequence_);
    EXPECT_TRUE(answer->params_.empty());
    // The first user is the one the list makes online: once it is, the
    // whole list was read.
    for (const auto& u : c.statuses) EXPECT_TRUE(rig().waitStatuses(u.first, "T1", u.second)) << u.first;
  }

  // A list without a root, or one that does not unzip, ends nothing.
  const struct {
    std::string body;
    bool zipped;
    const char* logged;
  } broken[] = {{"no document", false, "SyncUserStatusHandler::SyncUserStatus() - xml=no document"},
                {"not zipped", true, "SyncUserStatusHandler::HandlerSyncUserStatus() - SyncUserStatus"}};
  for (const auto& b : broken) {
    SCOPED_TRACE(b.body);
    nio::ResponseBuffer f = syncList(b.body);
    if (b.zipped) f.headers_["datazip"] = "1";
    links[0]->send(f);
    ASSERT_TRUE(readCommand(*links[0], 773));
    EXPECT_TRUE(wextest::waitUntil([&] { return rig().statusLog().find(b.logged) != std::string::npos; }));
    EXPECT_EQ("1\" s3=\"1", rig().statusesOf("RA", "T1"));
  }
}

// A login server holding many users sends its list compressed.
TEST_F(StatusTest, ALongListComesBackCompressed) {
  START_RIG();
  std::vector<std::string> ids;
  std::string list;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("compressed-list-user-" + std::to_string(100 + i));
    list += ids.back() + ";";
    rig().org->addUser(rig().org->tenant, {ids.back(), ids.back(), kUserPassword});
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& id : ids) clients.push_back(rig().client(rig().l1, id, "T1"));
  ASSERT_TRUE(rig().waitStatuses(ids.back(), "T1", "1\" s3=\"1"));

  ASSERT_NO_THROW(rig().restartStatus());
  const std::vector<std::string> all = {"L1", std::to_string(ids.size())};
  EXPECT_TRUE(wextest::waitUntil([&] { return rig().count(101, {"L1"}) == all; }));
  EXPECT_EQ(ids.size(), wextest::occurrences(rig().usersStatus("T1", list), "s3=\"1\""));
}

}  // namespace
}  // namespace e2e
