/*
 * Checks the functions that turn cached users and their sessions into the lists and elements sent
 * to clients. Sessions sit in a map keyed by device type, so its key order decides the order of
 * the output and which entry wins a tie. The tests build the records by hand and compare the
 * returned texts; no registry is involved.
 */
#include "StatusLists.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace TorvikServer::VOStatusServer;

namespace {

PlatformSession session(const std::string& status, int64_t time, const std::string& server = "L1") {
  PlatformSession s;
  s.status = status;
  s.time = time;
  s.loginServer = server;
  return s;
}

// The asker's device type selects the rule. A desktop gets the single newest mobile session, a
// mobile gets the desktop entries, and type 6 gets everything but its own type. The three result
// texts are parallel lists: the n-th device type, status and time belong together.
TEST(CollectLoginInfo, Table) {
  // The "6" entry has the newest time on purpose: asker "1" must still get "5" at 200, because "6"
  // is no mobile.
  const std::map<std::string, PlatformSession> mixed = {
      {"1", session("1", 50)}, {"2", session("2", 60)}, {"4", session("1", 100)},
      {"5", session("3", 200)}, {"6", session("1", 300)}};
  const struct {
    const char* what;
    std::map<std::string, PlatformSession> sessions;
    const char* asker;
    LoginSummary want;
  } cases[] = {
      {"pc: the newest mobile", mixed, "1", {"5", "3", "200"}},
      {"pc: equal times, the first", {{"4", session("1", 7)}, {"5", session("2", 7)}}, "1", {"4", "1", "7"}},
      {"pc: times of 0 do not count", {{"4", session("1", 0)}}, "1", {"", "", ""}},
      {"pc: only desktops", {{"1", session("1", 5)}, {"2", session("1", 6)}}, "3", {"", "", ""}},
      {"mob: every pc entry", mixed, "4", {"1;2", "1;2", "50;60"}},
      {"web: everything but web", mixed, "6", {"1;2;4;5", "1;2;1;3", "50;60;100;200"}},
      {"web: only a web session", {{"6", session("1", 9)}}, "6", {"", "", ""}},
      {"mob: one entry", {{"1", session("0", 8)}}, "5", {"1", "0", "8"}},
  };
  for (const auto& c : cases) {
    const LoginSummary got = collectLoginInfo(c.sessions, c.asker);
    EXPECT_EQ(c.want.deviceTypes, got.deviceTypes) << c.what;
    EXPECT_EQ(c.want.statuses, got.statuses) << c.what;
    EXPECT_EQ(c.want.times, got.times) << c.what;
  }
}

// Only sessions whose status is not "0" are listed, with s2 and s3 in step: "4" is offline, which
// leaves types 1;5 with statuses 1;2. When no session remains, the user is null, or the tenant or
// user id is empty, there is no element at all. The text is compared exactly, including the space
// after s1.
TEST(UserStatusElement, Table) {
  UserDataCache user;
  user.sessions = {{"1", session("1", 1)}, {"4", session("0", 1)}, {"5", session("2", 1)}};
  UserDataCache offline;
  offline.sessions = {{"5", session("0", 1)}};
  EXPECT_EQ("<u s1 =\"u1\" s2=\"1;5\" s3=\"1;2\"></u>", userStatusElement("T1", "u1", &user));
  EXPECT_EQ("<u s1 =\"a&quot;&gt;&lt;x&amp;\" s2=\"1;5\" s3=\"1;2\"></u>",
            userStatusElement("T1", "a\"><x&", &user))
      << "the id as given, attribute-escaped";
  EXPECT_EQ("", userStatusElement("T1", "u1", &offline));
  EXPECT_EQ("", userStatusElement("T1", "u1", nullptr));
  EXPECT_EQ("", userStatusElement("", "u1", &user));
  EXPECT_EQ("", userStatusElement("T1", "", &user));
}

// Platform names match in any letter case. For "MOB" both "4" and "5" qualify, and "4" comes first
// in the map, hence LB.
TEST(LoginServerOfPlatform, FirstSessionOfThePlatform) {
  UserDataCache user;
  user.sessions = {{"2", session("1", 1, "LA")}, {"4", session("1", 1, "LB")},
                   {"5", session("1", 1, "LC")}};
  EXPECT_EQ("LA", loginServerOfPlatform(&user, "pc"));
  EXPECT_EQ("LB", loginServerOfPlatform(&user, "MOB"));
  EXPECT_EQ("", loginServerOfPlatform(&user, "web"));
  EXPECT_EQ("", loginServerOfPlatform(nullptr, "pc"));
}

// Client texts are JSON strings: quotes, backslashes and control
// characters escaped, the version a string (a number format would misread
// a version given as text).
TEST(OnlineUserList, ItemsAreJsonWithEscapedTexts) {
  UserDataCache a;
  a.userId = "u\"1";
  a.userName = "Na\\me\n";
  a.time = 1234;
  PlatformSession s = session("1", 1);
  s.mac = "00:11";
  s.ip = "10.0.0.1";
  s.clientVersion = "5.0.1 \"beta\"";
  a.sessions = {{"1", s}};
  UserDataCache b;
  // A byte that is not valid UTF-8. One such id must not spoil the list, which still has to parse
  // with both users in it.
  b.userId = "bad\xff";
  const std::string list = onlineUserList({a, b});
  const auto json = nlohmann::json::parse(list);
  ASSERT_EQ(2u, json.size());
  EXPECT_EQ("Na\\me\n", json[0]["s1"]);
  EXPECT_EQ("u\"1", json[0]["s2"]);
  EXPECT_EQ("00:11", json[0]["s3"]);
  EXPECT_EQ("10.0.0.1", json[0]["s4"]);
  EXPECT_EQ("5.0.1 \"beta\"", json[0]["s5"]);
  // The number 1234 is sent as a string, like the other members.
  EXPECT_EQ("1234", json[0]["s6"]);
  EXPECT_EQ("", json[1]["s3"]) << "a user without sessions has empty device texts";
  // Looks at the raw text because a parsed nlohmann object sorts its keys and no longer shows the
  // order written.
  EXPECT_EQ(0u, list.find("[{\"s1\":")) << "members in their order";
  EXPECT_EQ("[]", onlineUserList({}));
}

// Tenants are compared without regard to case, so "t1" and "T1" both match and "T2" drops out.
// Entries are id;name, with a bar between them and none at the end.
TEST(MassReceiverList, UsersOfTheTenant) {
  UserDataCache a, b, c;
  a.userId = "a";
  a.userName = "A";
  a.tenantId = "t1";
  b.userId = "b";
  b.userName = "B";
  b.tenantId = "T1";
  c.userId = "c";
  c.tenantId = "T2";
  EXPECT_EQ("a;A|b;B", massReceiverList({a, b, c}, "T1"));
  EXPECT_EQ("", massReceiverList({}, "T1"));
}

}  // namespace
