#include "UserDataCacheMgr.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace TorvikServer::VOStatusServer;

namespace {

SessionReport report(const std::string& user, const std::string& device, const std::string& status,
                     int64_t time, const std::string& server = "L1",
                     const std::string& tenant = "T1") {
  SessionReport r;
  r.userId = user;
  r.userName = "Name " + user;
  r.tenantId = tenant;
  r.deviceType = device;
  r.session.status = status;
  r.session.loginServer = server;
  r.session.time = time;
  r.time = time;
  return r;
}

std::string statusOf(const UserDataCacheMgr& m, const std::string& key, const std::string& device) {
  const auto u = m.GetUserDataCache(key);
  if (!u) return "none";
  const auto s = u->sessions.find(device);
  return s == u->sessions.end() ? "-" : s->second.status;
}

class Registry : public ::testing::Test {
 protected:
  UserDataCacheMgr m;
};

// Login reports: "0" removes, others store; the "4"/"5" registrations go
// with their sessions; keys are upper-cased, records keep the ids.
TEST_F(Registry, LoginReportsStoreAndRemoveSessionsAndRegistrations) {
  SessionReport a = report("alice", "4", "1", 100);
  a.push = {"tok-a", "bundle", true};
  EXPECT_EQ(UpdateResult::kApplied, m.LoginUpdate(a));
  m.LoginUpdate(report("alice", "1", "1", 110));
  ASSERT_TRUE(m.GetUserDataCache("ALICE@t1"));
  EXPECT_EQ("alice", m.GetUserDataCache("Alice@T1")->userId);
  EXPECT_EQ(1u, m.CountAllUsers());
  EXPECT_EQ(1u, m.CountSSIDUsers("t1"));
  EXPECT_EQ(1u, m.CountLoginServerUsers("L1"));
  PushInfo p;
  ASSERT_TRUE(m.GetPushInfo("alice@T1@4", p));
  EXPECT_EQ("tok-a", p.pushId);
  EXPECT_TRUE(p.devPush);
  EXPECT_EQ(std::vector<std::string>{"ALICE@T1@4"}, m.GetUsersByPushId("tok-a"));
  EXPECT_TRUE(m.GetUsersByPushId("").empty());

  EXPECT_EQ(UpdateResult::kApplied, m.LoginUpdate(report("alice", "4", "0", 120)));
  EXPECT_EQ("-", statusOf(m, "alice@T1", "4"));
  EXPECT_FALSE(m.GetPushInfo("alice@T1@4", p)) << "the mobile's registration leaves with it";
  EXPECT_TRUE(m.GetUsersByPushId("tok-a").empty());
  m.LoginUpdate(report("alice", "1", "0", 130));
  EXPECT_EQ("none", statusOf(m, "alice@T1", "1"));
  EXPECT_EQ(0u, m.CountAllUsers());
  EXPECT_EQ(0u, m.CountSSIDUsers("T1"));
  EXPECT_EQ(0u, m.CountLoginServerUsers("L1"));
}

// A "0" for a user who is not online creates nobody (spec: a record with
// one offline session, counted and listed for mass messages).
TEST_F(Registry, AnOfflineReportForAnUnknownUserCreatesNobody) {
  EXPECT_EQ(UpdateResult::kApplied, m.LoginUpdate(report("bob", "1", "0", 100)));
  EXPECT_EQ(UpdateResult::kApplied, m.StatusUpdate(report("bob", "5", "0", 110)));
  EXPECT_EQ(UpdateResult::kApplied, m.SyncUpdate(report("bob", "6", "0", 120)));
  EXPECT_EQ(0u, m.CountAllUsers());
  EXPECT_TRUE(m.GetSSIDUsers("T1").empty());
  EXPECT_EQ(3u, m.GetLoginInfo("bob@T1").size()) << "the history is written all the same";
}

// Status changes: "0" keeps a "5" session at "0" and removes the others;
// another status changes status, description, server and flag only; a
// keep-online "4" session reported "0" stays online, push-kept.
TEST_F(Registry, StatusChangesByDeviceType) {
  SessionReport login = report("u", "1", "1", 100);
  login.session.clientVersion = "5.0";
  m.LoginUpdate(login);
  m.LoginUpdate(report("u", "5", "1", 100));
  SessionReport mobile = report("u", "4", "1", 100);
  mobile.session.keepOnline = 1;
  m.LoginUpdate(mobile);

  SessionReport busy = report("u", "1", "3", 200);
  busy.session.statusDesc = "busy";
  busy.session.clientVersion = "other";
  std::string recorded;
  EXPECT_EQ(UpdateResult::kApplied, m.StatusUpdate(busy, &recorded));
  EXPECT_EQ("3", recorded);
  auto u = m.GetUserDataCache("U@T1");
  EXPECT_EQ("busy", u->sessions["1"].statusDesc);
  EXPECT_EQ("5.0", u->sessions["1"].clientVersion) << "the version of the login stays";
  EXPECT_EQ(100, u->sessions["1"].time);

  m.StatusUpdate(report("u", "5", "0", 210), &recorded);
  EXPECT_EQ("0", recorded);
  EXPECT_EQ("0", statusOf(m, "u@T1", "5")) << "a \"5\" session is kept at \"0\"";
  m.StatusUpdate(report("u", "4", "0", 220), &recorded);
  EXPECT_EQ("1", recorded) << "a keep-online mobile keeps its status";
  EXPECT_EQ(1, m.GetUserDataCache("U@T1")->sessions["4"].pushKept);
  m.StatusUpdate(report("u", "1", "0", 230), &recorded);
  EXPECT_EQ("-", statusOf(m, "u@T1", "1"));
  EXPECT_EQ(1u, m.CountAllUsers()) << "the kept \"5\" session counts";
}

// A server's reports on one user and device type apply in the order of
// their times, whatever order they are handled in; another device type or
// another server is not held back (one time per user would drop a
// phone's change after a newer desktop change).
TEST_F(Registry, ReportsOutOfOrderAreIgnored) {
  const struct {
    const char* what;
    SessionReport r;
    int call;  // 0 login, 1 status, 2 sync
    UpdateResult result;
    const char* status1;  // desktop status afterwards
  } cases[] = {
      {"logout at 200 first", report("u", "1", "0", 200), 0, UpdateResult::kApplied, "none"},
      {"its login at 100 after it", report("u", "1", "1", 100), 0, UpdateResult::kIgnored, "none"},
      {"a status of 150 too", report("u", "1", "2", 150), 1, UpdateResult::kIgnored, "none"},
      {"a list of 150 too", report("u", "1", "1", 150), 2, UpdateResult::kIgnored, "none"},
      {"a login at 200 applies", report("u", "1", "1", 200), 0, UpdateResult::kApplied, "1"},
      {"another device at 50", report("u", "5", "1", 50), 0, UpdateResult::kApplied, "1"},
      {"another server at 10", report("u", "6", "1", 10, "L2"), 0, UpdateResult::kApplied, "1"},
      {"the desktop at 300", report("u", "1", "2", 300), 1, UpdateResult::kApplied, "2"},
      {"the phone at 60 after it", report("u", "5", "2", 60), 1, UpdateResult::kApplied, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UpdateResult got = c.call == 0   ? m.LoginUpdate(c.r)
                             : c.call == 1 ? m.StatusUpdate(c.r)
                                           : m.SyncUpdate(c.r);
    EXPECT_EQ(c.result, got);
    EXPECT_EQ(c.status1, statusOf(m, "u@T1", "1"));
  }
  EXPECT_EQ("2", statusOf(m, "u@T1", "5"));
  EXPECT_EQ("1", statusOf(m, "u@T1", "6"));
}

// A "0" about a session another login server holds is late news from the
// server the user left.
TEST_F(Registry, AnOfflineReportOfAnotherServersSessionIsIgnored) {
  m.LoginUpdate(report("u", "1", "1", 100, "L1"));
  m.LoginUpdate(report("u", "1", "1", 200, "L2"));
  EXPECT_EQ(UpdateResult::kIgnored, m.StatusUpdate(report("u", "1", "0", 300, "L1")));
  EXPECT_EQ(UpdateResult::kIgnored, m.LoginUpdate(report("u", "1", "0", 300, "L1")));
  EXPECT_EQ(UpdateResult::kIgnored, m.SyncUpdate(report("u", "1", "0", 300, "L1")));
  EXPECT_EQ("1", statusOf(m, "u@T1", "1"));
  EXPECT_EQ("L2", m.GetUserDataCache("u@T1")->sessions["1"].loginServer);
  EXPECT_EQ(0u, m.CountLoginServerUsers("L1"));
  EXPECT_EQ(1u, m.CountLoginServerUsers("L2"));
  // The status server's own removal is no report.
  SessionReport own = report("u", "1", "0", 50, "");
  own.report = false;
  EXPECT_EQ(UpdateResult::kApplied, m.LoginUpdate(own));
  EXPECT_EQ("none", statusOf(m, "u@T1", "1"));
}

// A user created by one server's session and left through another's counts
// for neither (it must not stay in the first server's count).
TEST_F(Registry, TheLoginServerIndexFollowsTheSessions) {
  m.LoginUpdate(report("u", "1", "1", 100, "A"));
  m.LoginUpdate(report("u", "5", "1", 100, "B"));
  EXPECT_EQ(1u, m.CountLoginServerUsers("A"));
  EXPECT_EQ(1u, m.CountLoginServerUsers("B"));
  m.LoginUpdate(report("u", "1", "1", 110, "B"));
  EXPECT_EQ(0u, m.CountLoginServerUsers("A"));
  m.LoginUpdate(report("u", "1", "0", 120, "B"));
  m.LoginUpdate(report("u", "5", "0", 120, "B"));
  EXPECT_EQ(0u, m.CountLoginServerUsers("B"));
  EXPECT_EQ(0u, m.CountAllUsers());
}

TEST_F(Registry, RangesOfATenant) {
  for (int i = 0; i < 10; ++i) m.LoginUpdate(report("u" + std::to_string(i), "1", "1", 100));
  m.LoginUpdate(report("x", "1", "1", 100, "L1", "T2"));
  const struct {
    int64_t start, end;
    std::vector<std::string> ids;
  } cases[] = {
      {0, 3, {"u0", "u1", "u2"}}, {5, 3, {}},  {8, 20, {"u8", "u9"}}, {10, 20, {}},
      {-1, 5, {}},                {2, -1, {}}, {11, 20, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& u : m.GetSSIDUserRange("t1", c.start, c.end)) ids.push_back(u.userId);
    EXPECT_EQ(c.ids, ids) << c.start << ".." << c.end;
  }
  EXPECT_TRUE(m.GetSSIDUserRange("T3", 0, 5).empty());
  EXPECT_EQ(10u, m.GetSSIDUserMap("T1").size());
  EXPECT_EQ("x", m.GetSSIDUserMap("T2").begin()->first);
}

TEST_F(Registry, SubscriptionsAreKeptOnceAndOutliveTheWatchedUser) {
  std::size_t refused = 0;
  m.AddSubscriptions("s1", "t1", {"w"}, 10, refused);
  m.AddSubscriptions("s1", "T1", {"W"}, 10, refused);
  m.AddSubscriptions("s2", "T1", {"W"}, 10, refused);
  EXPECT_EQ(0u, refused);
  EXPECT_EQ(1u, m.CountSubscriptions("s1", "T1")) << "named again in another letter case";
  EXPECT_EQ((std::set<std::string>{"s1", "s2"}), m.GetSubscribers("w", "t1"));
  // Sessions of registered subscribers, looked up in the watched tenant.
  m.LoginUpdate(report("s1", "1", "1", 100, "L1"));
  m.LoginUpdate(report("s1", "5", "1", 100, "L2"));
  m.StatusUpdate(report("s1", "5", "0", 110, "L2"));
  m.LoginUpdate(report("s2", "1", "1", 100, "L1", "T2"));
  const auto all = m.GetSubscriberSessions("w", "T1", false);
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("5", all[1].deviceType);
  EXPECT_EQ("L2", all[1].loginServer);
  ASSERT_EQ(1u, m.GetSubscriberSessions("w", "T1", true).size()) << "the kept \"5\" is offline";
  m.LoginUpdate(report("s1", "1", "0", 120));
  EXPECT_EQ(2u, m.GetSubscribers("W", "T1").size());
}

// A subscriber holds at most its limit of subscriptions, each once, and
// leaves them when it leaves the registry: its last session ends, or its
// logout comes before its login report did.
TEST_F(Registry, ASubscribersSubscriptionsAreBoundedAndGoWithIt) {
  m.LoginUpdate(report("s", "1", "1", 100));
  std::size_t refused = 0;
  EXPECT_EQ((std::vector<std::string>{"A", "B", "A"}),
            m.AddSubscriptions("s", "t1", {"A", "B", "A", "C", "D"}, 2, refused));
  EXPECT_EQ(2u, refused);
  EXPECT_EQ(2u, m.CountSubscriptions("S", "T1"));
  EXPECT_EQ((std::vector<std::string>{"b"}), m.AddSubscriptions("s", "T1", {"b", "c"}, 2, refused))
      << "a held one is named again; a new one finds no room";
  EXPECT_EQ((std::set<std::string>{"s"}), m.GetSubscribers("b", "T1"));
  m.AddSubscriptions("x", "T1", {"A"}, 2, refused);  // not registered yet
  EXPECT_EQ(3u, m.CountAllSubscriptions());

  m.LoginUpdate(report("s", "5", "1", 110));
  m.LoginUpdate(report("s", "1", "0", 120));
  EXPECT_EQ(2u, m.CountSubscriptions("s", "T1")) << "a session is left";
  m.StatusUpdate(report("s", "5", "0", 130));
  EXPECT_EQ(2u, m.CountSubscriptions("s", "T1")) << "the kept \"5\" is still registered";
  m.LoginUpdate(report("s", "5", "0", 140));
  EXPECT_EQ(0u, m.CountSubscriptions("s", "T1"));
  EXPECT_TRUE(m.GetSubscribers("B", "T1").empty());
  EXPECT_EQ((std::set<std::string>{"x"}), m.GetSubscribers("A", "T1"));
  m.LoginUpdate(report("x", "1", "0", 150));
  EXPECT_EQ(0u, m.CountAllSubscriptions()) << "a logout before the login report";
  EXPECT_TRUE(m.GetSubscribers("A", "T1").empty());
}

// A login server's list stands for all its sessions: what it left out and
// did not report after the list ends as a "0" would end it.
TEST_F(Registry, SessionsLeftOutOfAListEnd) {
  m.LoginUpdate(report("a", "1", "1", 100, "L1"));
  m.LoginUpdate(report("b", "1", "1", 100, "L1"));
  m.LoginUpdate(report("b", "5", "1", 100, "L1"));
  SessionReport kept = report("c", "4", "1", 100, "L1");
  kept.session.keepOnline = 1;
  m.LoginUpdate(kept);
  m.LoginUpdate(report("d", "1", "1", 900, "L1"));  // newer than the list
  m.LoginUpdate(report("e", "1", "1", 100, "L2"));

  const auto ended = m.EndLeftOutSessions("L1", 500, {"A@T1@1"});
  std::vector<std::string> got;
  for (const auto& e : ended) got.push_back(e.userId + "/" + e.deviceType + "=" + e.status);
  EXPECT_EQ((std::vector<std::string>{"b/1=0", "b/5=0", "c/4=1"}), got);
  EXPECT_EQ("1", statusOf(m, "a@T1", "1"));
  EXPECT_EQ("0", statusOf(m, "b@T1", "5"));
  EXPECT_EQ("-", statusOf(m, "b@T1", "1"));
  EXPECT_EQ(1, m.GetUserDataCache("c@T1")->sessions["4"].pushKept);
  EXPECT_EQ("1", statusOf(m, "d@T1", "1"));
  EXPECT_EQ("1", statusOf(m, "e@T1", "1"));
  EXPECT_TRUE(m.EndLeftOutSessions("L1", 600, {"A@T1@1", "C@T1@4", "D@T1@1"}).empty())
      << "a kept \"5\" at \"0\" has nothing left to end";
  EXPECT_EQ(UpdateResult::kIgnored, m.LoginUpdate(report("b", "1", "1", 400, "L1")))
      << "the list's time counts as the server's report";
}

TEST_F(Registry, HistoryKeepsTheLastSessionOfEveryDeviceType) {
  m.LoginUpdate(report("h", "1", "1", 100));
  m.LoginUpdate(report("h", "4", "1", 150));
  m.LoginUpdate(report("h", "1", "0", 200));
  const auto history = m.GetLoginInfo("H@t1");
  ASSERT_EQ(2u, history.size());
  EXPECT_EQ("0", history.at("1").status);
  EXPECT_EQ(200, history.at("1").time);
  EXPECT_EQ("1", history.at("4").status);
  EXPECT_TRUE(m.GetLoginInfo("nobody@T1").empty());
}

}  // namespace
