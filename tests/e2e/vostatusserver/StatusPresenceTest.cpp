// Presence through two real login servers: logins, counts, a second login
// elsewhere, subscriptions, status changes, login summaries and the
// lay-out of a mobile session.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "StatusRigFixture.h"

namespace e2e {
namespace {

// The answer of a forwarded status command, relayed to the client.
RequestPtr ask(Client& c, uint16_t command, std::vector<std::string> params,
               uint32_t sequence, std::string body = {}) {
  c.send(frame(command, std::move(params), {}, std::move(body), sequence));
  return readCommand(c, command);
}

TEST_F(StatusTest, CountsOverBothLoginServersAndOneSessionPerDeviceType) {
  START_RIG();
  rig().addUsers("T1", {"alice", "bob"});
  rig().addUsers("T2", {"carol"});
  auto a = rig().client(rig().l1, "alice", "T1");
  auto b = rig().client(rig().l2, "bob", "T1");
  auto c = rig().client(rig().l2, "carol", "T2");
  ASSERT_TRUE(rig().waitStatuses("ALICE", "T1", "1\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("CAROL", "T2", "1\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("BOB", "T1", "1\" s3=\"1"));

  auto r = ask(*a, 100, {"T1"}, 71);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::vector<std::string>{"T1", "2", "0"}), r->params_);
  EXPECT_EQ(71u, r->sequence_);
  r = ask(*b, 101, {"L2"}, 72);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::vector<std::string>{"L2", "2"}), r->params_);
  r = ask(*c, 102, {}, 73);
  ASSERT_TRUE(r);
  EXPECT_EQ((std::vector<std::string>{"3", "0"}), r->params_);
  // A user asks about its own tenant only.
  r = ask(*c, 100, {"T1"}, 74);
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"201"}, r->params_);

  // alice logs in on L2 with the same device type: L1 is told to sign her
  // off (810), L2 is not.
  auto again = rig().client(rig().l2, "alice", "T1");
  auto out = readCommand(*a, 810);
  ASSERT_TRUE(out) << "L1 signs the first session off";
  EXPECT_EQ(std::vector<std::string>{"1"}, out->params_);
  EXPECT_TRUE(noCommand(*again, 810));
  EXPECT_TRUE(noCommand(*b, 810));
  EXPECT_EQ((std::vector<std::string>{"L1", "0"}), rig().count(101, {"L1"}));
  EXPECT_EQ((std::vector<std::string>{"L2", "3"}), rig().count(101, {"L2"}));
}

// A login server's report, sent by a link that logged in as one.
void report(Client& login, uint16_t command, const std::string& user,
            const std::string& device, const std::string& status, int64_t time,
            std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> h = {{"_ssid_", "T1"},
                                          {"_userid_", user},
                                          {"_platform_", device},
                                          {"_username_", "Name " + user},
                                          {"_opertime_", std::to_string(time)}};
  for (auto& m : more) h[m.first] = m.second;
  login.send(frame(command, command == 11 ? std::vector<std::string>{} : std::vector<std::string>{status},
                   h, {}, static_cast<uint32_t>(time % 100000)));
}

// The next 802 on a fake login server's link, for the receiver session.
RequestPtr statusNotice(Client& login, const std::string& receiver, const std::string& device,
                        Millis time = Millis(5000)) {
  return login.next(802, time, [&](const nio::RequestBuffer& r) {
    return header(r, "_userid_") == receiver && header(r, "_platform_") == device;
  });
}

TEST_F(StatusTest, SubscribersGetCurrentStatusesAndEveryChange) {
  START_RIG();
  rig().addUsers("T1", {"w", "s"});
  auto w = rig().client(rig().l1, "w", "T1");
  auto s = rig().client(rig().l2, "s", "T1");
  ASSERT_TRUE(rig().waitStatuses("W", "T1", "1\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("S", "T1", "1\" s3=\"1"));

  // The subscription is answered first, then the current status follows.
  s->send(frame(768, {}, {}, "w;nobody;w@T2", 90));
  auto reply = readCommand(*s, 768);
  ASSERT_TRUE(reply);
  EXPECT_EQ(90u, reply->sequence_);
  auto now = readCommand(*s, 802);
  ASSERT_TRUE(now);
  EXPECT_EQ("1", now->params_.at(0));
  EXPECT_EQ("W", now->params_.at(1));
  EXPECT_EQ("T1", now->params_.at(2));
  EXPECT_EQ("Name w", now->params_.at(3));
  EXPECT_EQ("1", now->params_.at(4));
  EXPECT_TRUE(noCommand(*s, 802)) << "w is named twice, and told once";
  s->send(frame(768, {}, {}, "w@T2", 92));
  ASSERT_TRUE(readCommand(*s, 768));
  auto second = readCommand(*s, 802);
  ASSERT_TRUE(second) << "\"w@T2\" names w of the subscriber's own tenant";
  EXPECT_EQ("W", second->params_.at(1));
  EXPECT_EQ("T1", second->params_.at(2));

  // Every change reaches the subscriber's session through its login server.
  w->send(frame(769, {"2"}, {{"StatusDesc", "in a meeting"}}, {}, 91));
  auto answered = readCommand(*w, 769);
  ASSERT_TRUE(answered);
  EXPECT_EQ(std::vector<std::string>{"2"}, answered->params_);
  auto change = readCommand(*s, 802);
  ASSERT_TRUE(change);
  EXPECT_EQ("2", change->params_.at(0));
  EXPECT_EQ("W", change->params_.at(1));
  EXPECT_EQ("in a meeting", header(*change, "statusdesc"));
}

// Subscriber sessions seen raw on a login server's link: a status change
// reaches every session of a subscriber, a logout only the online ones; a
// subscription that came before the subscriber's own login still counts.
TEST_F(StatusTest, ChangesReachOfflineSessionsLogoutsOnlyOnlineOnes) {
  START_RIG();
  auto lf = rig().peer("LF", "2");
  report(*lf, 768, "S3", "1", "", 1);  // ahead of S3's login
  lf->send(frame(768, {}, {{"_ssid_", "T1"}, {"_userid_", "S3"}, {"_platform_", "1"}}, "W", 5));
  report(*lf, 771, "S2", "1", "1", 100);
  report(*lf, 771, "S2", "5", "1", 100, {{"_pushid_", "p-s2"}, {"_bundle_id_", "b"}});
  report(*lf, 769, "S2", "5", "0", 110);
  lf->send(frame(768, {}, {{"_ssid_", "T1"}, {"_userid_", "S2"}, {"_platform_", "1"}}, "W", 6));
  report(*lf, 771, "S3", "1", "1", 100);
  ASSERT_TRUE(rig().waitStatuses("S3", "T1", "1\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("S2", "T1", "1\" s3=\"1")) << "the \"5\" session is kept offline";

  rig().addUsers("T1", {"w"});
  auto w = rig().client(rig().l1, "w", "T1");
  ASSERT_TRUE(statusNotice(*lf, "S2", "1")) << "the login is announced to online sessions";
  ASSERT_TRUE(statusNotice(*lf, "S3", "1")) << "the early subscription was kept";
  w->send(frame(769, {"0"}, {}, {}, 7));
  auto toOffline = statusNotice(*lf, "S2", "5");
  ASSERT_TRUE(toOffline) << "a status change reaches the offline \"5\" session too";
  EXPECT_EQ("0", toOffline->params_.at(0));
  auto toOnline = statusNotice(*lf, "S2", "1");
  ASSERT_TRUE(toOnline) << "and the online one";
  EXPECT_EQ("0", toOnline->params_.at(0));

  auto again = rig().client(rig().l2, "w", "T1");
  auto back = statusNotice(*lf, "S2", "1");
  ASSERT_TRUE(back);
  EXPECT_EQ("1", back->params_.at(0));
  again->send(frame(11, {}, {}, {}, 8));
  auto loggedOut = statusNotice(*lf, "S2", "1");
  ASSERT_TRUE(loggedOut);
  EXPECT_EQ("0", loggedOut->params_.at(0));
  EXPECT_FALSE(statusNotice(*lf, "S2", "5", Millis(400))) << "a logout skips offline sessions";
}

// Reports of one login server handled out of order, and a late "0" from
// the server a user left, change nothing.
TEST_F(StatusTest, LateReportsChangeNothing) {
  START_RIG();
  auto lf = rig().peer("LF", "2");
  auto lg = rig().peer("LG", "2");
  const std::size_t before = std::stoul(rig().count(102).at(0));
  report(*lf, 11, "u1", "1", "", 200);
  report(*lf, 771, "u1", "1", "1", 100);  // the login the logout ended
  report(*lf, 11, "ghost", "1", "", 100);  // nobody to log out
  report(*lf, 771, "u2", "1", "1", 100);
  ASSERT_TRUE(readCommand(*lf, 771));
  ASSERT_TRUE(readCommand(*lf, 771));
  report(*lg, 771, "u2", "1", "1", 200);  // u2 moved to LG
  ASSERT_TRUE(readCommand(*lg, 771)) << "applied before LF's news";
  report(*lf, 769, "u2", "1", "0", 300);  // LF's late news of the dropped client
  report(*lf, 771, "probe", "1", "1", 400);
  ASSERT_TRUE(rig().waitStatuses("probe", "T1", "1\" s3=\"1"));
  EXPECT_EQ("", rig().statusesOf("u1", "T1"));
  EXPECT_EQ("1\" s3=\"1", rig().statusesOf("u2", "T1"));
  EXPECT_EQ(std::to_string(before + 2), rig().count(102).at(0)) << "u2 and probe only";
  EXPECT_EQ((std::vector<std::string>{"LF", "1"}), rig().count(101, {"LF"}));
}

TEST_F(StatusTest, LoginSummaryAndMobileLayOut) {
  START_RIG();
  rig().addUsers("T1", {"x"});
  auto mob = rig().client(rig().l2, "x", "T1", "5", {{"ipushid", "reg-x"}, {"ibundleid", "b"}});
  auto pc = rig().client(rig().l1, "x", "T1", "1");
  ASSERT_TRUE(rig().waitStatuses("X", "T1", "1;5\" s3=\"1;1"));

  pc->send(frame(775, {}, {}, {}, 60));
  auto summary = readCommand(*pc, 775);
  ASSERT_TRUE(summary);
  EXPECT_EQ("5", header(*summary, "platform"));
  EXPECT_EQ("1", header(*summary, "userstatus"));
  EXPECT_GT(std::atoll(header(*summary, "lastlogin").c_str()), 0);
  mob->send(frame(775, {}, {}, {}, 61));
  summary = readCommand(*mob, 775);
  ASSERT_TRUE(summary);
  EXPECT_EQ("1", header(*summary, "platform")) << "a mobile asker sees the desktop";

  // The lay-out of the mobile: L2 is told to sign it off (810, "desc" 12).
  pc->send(frame(12, {"x"}, {}, {}, 62));
  auto laidOut = readCommand(*pc, 12);
  ASSERT_TRUE(laidOut);
  EXPECT_EQ(std::vector<std::string>{"1"}, laidOut->params_);
  auto out = readCommand(*mob, 810);
  ASSERT_TRUE(out) << "the mobile session is signed off at its login server";
  EXPECT_TRUE(noCommand(*pc, 810));
  ASSERT_TRUE(rig().waitStatuses("X", "T1", "1\" s3=\"1")) << "the mobile is offline";
  pc->send(frame(12, {}, {}, {}, 63));
  auto refused = readCommand(*pc, 12);
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"201"}, refused->params_);
}

// A subscription as a login server passes it on.
void subscribe(Client& login, const std::string& subscriber, const std::string& body, uint32_t sequence) {
  login.send(frame(768, {}, {{"_ssid_", "T1"}, {"_userid_", subscriber}, {"_platform_", "1"}}, body, sequence));
}

// A 768 is client text of up to a frame's size: naming one online user
// some five million times, it is one subscription and one status notice,
// and his next change one notice more.
TEST_F(StatusTest, ASubscriptionNamingOneUserMillionsOfTimesIsOneSubscriptionAndOneNotice) {
  StatusRigOptions o;
  o.loginServers = false;
  START_RIG(o);
  auto lf = rig().peer("LF", "2");
  report(*lf, 771, "W", "1", "1", 100);
  report(*lf, 771, "S", "1", "1", 100);
  ASSERT_TRUE(readCommand(*lf, 771));
  ASSERT_TRUE(readCommand(*lf, 771));
  std::string body;
  body.reserve(10u << 20);
  // All a frame holds, less its headers.
  while (body.size() + 4 < (10u << 20) - 1024) body += "w;W;";
  subscribe(*lf, "S", body, 9);
  ASSERT_TRUE(readCommand(*lf, 768, Millis(20000)));
  auto now = statusNotice(*lf, "S", "1", Millis(20000));
  ASSERT_TRUE(now);
  EXPECT_EQ("W", now->params_.at(1));
  EXPECT_FALSE(statusNotice(*lf, "S", "1", Millis(1000))) << "one notice for one user";
  report(*lf, 769, "W", "1", "2", 200);
  ASSERT_TRUE(readCommand(*lf, 769));
  auto change = statusNotice(*lf, "S", "1");
  ASSERT_TRUE(change);
  EXPECT_EQ("2", change->params_.at(0));
  EXPECT_FALSE(statusNotice(*lf, "S", "1", Millis(1000))) << "one subscription";
}

// A subscriber holds at most its limit of subscriptions, and they go when
// it leaves: after a new login it hears of nobody until it subscribes again.
TEST_F(StatusTest, SubscriptionsStayWithinTheLimitAndGoWithTheSubscriber) {
  StatusRigOptions o;
  o.loginServers = false;
  o.statusSettings = {{"SubscriptionLimit", "3"}};
  START_RIG(o);
  auto lf = rig().peer("LF", "2");
  for (const char* w : {"W1", "W2", "W3", "W4", "S"}) {
    report(*lf, 771, w, "1", "1", 100);
    ASSERT_TRUE(readCommand(*lf, 771)) << w;
  }
  subscribe(*lf, "S", "W1;W2;W3;W4", 10);
  ASSERT_TRUE(readCommand(*lf, 768));
  // A watched user's login is announced to subscribers after its report
  // is answered, so one may come to S a second time, beside its current
  // status: the watched users are told apart by name.
  std::set<std::string> told;
  while (told.size() < 3) {
    auto n = statusNotice(*lf, "S", "1");
    ASSERT_TRUE(n) << told.size();
    told.insert(n->params_.at(1));
  }
  EXPECT_EQ((std::set<std::string>{"W1", "W2", "W3"}), told);
  // S's notice of the watched user (of that status, where one is named).
  auto about = [&](const std::string& watched, const std::string& status) {
    return lf->next(802, Millis(5000), [&](const nio::RequestBuffer& r) {
      return header(r, "_userid_") == "S" && header(r, "_platform_") == "1" && r.params_.size() > 1 &&
             r.params_[1] == watched && (status.empty() || r.params_[0] == status);
    });
  };
  EXPECT_FALSE(about("W4", "")) << "W4 is past the limit";
  report(*lf, 769, "W4", "1", "2", 200);
  ASSERT_TRUE(readCommand(*lf, 769));
  EXPECT_FALSE(about("W4", "")) << "nor kept";
  report(*lf, 769, "W1", "1", "2", 210);
  ASSERT_TRUE(readCommand(*lf, 769));
  EXPECT_TRUE(about("W1", "2")) << "W1's change is told";

  // S logs out and in again.
  report(*lf, 11, "S", "1", "", 300);
  report(*lf, 771, "S", "1", "1", 310);
  ASSERT_TRUE(readCommand(*lf, 771));
  ASSERT_TRUE(rig().waitStatuses("S", "T1", "1\" s3=\"1"));
  report(*lf, 769, "W1", "1", "3", 320);
  ASSERT_TRUE(readCommand(*lf, 769));
  EXPECT_FALSE(about("W1", "3")) << "the subscriptions went with the logout";
  subscribe(*lf, "S", "W4", 11);
  ASSERT_TRUE(readCommand(*lf, 768));
  EXPECT_TRUE(about("W4", "2")) << "room for a new one";
}

}  // namespace
}  // namespace e2e
