// Notices a login server could not deliver, on to the login server holding
// the receiver or into a mobile push; the broadcasts (806, 774, 776, 831);
// and the users-status notice 817 an organisation server asks for.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StatusRigFixture.h"

namespace e2e {
namespace {

nio::ResponseBuffer notice(uint16_t command, const std::string& user, const std::string& mask,
                           std::map<std::string, std::string> more = {},
                           std::vector<std::string> params = {"m1", "SENDER", "x", "p3", "x", "p5"},
                           std::string body = "the message") {
  std::map<std::string, std::string> h = {{"_ssid_", "T1"}, {"_userid_", user}};
  if (!mask.empty()) h["_resource_type_"] = mask;
  for (auto& m : more) h[m.first] = m.second;
  return frame(command, std::move(params), h, std::move(body));
}

TEST_F(StatusTest, ANoticeGoesOnToTheLoginServerHoldingTheReceiver) {
  START_RIG();
  rig().addUsers("T1", {"r"});
  auto r = rig().client(rig().l2, "r", "T1");
  ASSERT_TRUE(rig().waitStatuses("R", "T1", "1\" s3=\"1"));
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(800, "R", "1", {{"Subject", "hi"}})));
  auto got = readCommand(*r, 800);
  ASSERT_TRUE(got) << "L1 passed it on, the status server sent it to L2";
  EXPECT_EQ((std::vector<std::string>{"m1", "SENDER", "x", "p3", "x", "p5"}), got->params_);
  EXPECT_EQ("the message", got->content_);
  EXPECT_EQ("hi", header(*got, "subject"));
  EXPECT_TRUE(internalHeaders(*got).empty());

  // As a login server sees it: the same frame with _direct_trans_ "1".
  auto lf = rig().peer("LF", "2");
  lf->send(frame(771, {"1"}, {{"_ssid_", "T1"}, {"_userid_", "R2"}, {"_platform_", "1"}}, {}, 3));
  ASSERT_TRUE(readCommand(*lf, 771));
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(804, "R2", "1", {{"extra", "e"}})));
  auto raw = readCommand(*lf, 804);
  ASSERT_TRUE(raw);
  EXPECT_EQ("1", header(*raw, "_direct_trans_"));
  EXPECT_EQ("1", header(*raw, "_resource_type_"));
  EXPECT_EQ("e", header(*raw, "extra"));
  EXPECT_EQ("the message", raw->content_);

  // Online only on a platform the notice does not name: dropped.
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(800, "R2", "4")));
  EXPECT_TRUE(noCommand(*lf, 800));
  EXPECT_EQ(0u, rig().push->count(900));
}

// A connected phone at the other login server is reached through that
// server; only a phone kept online for pushes is pushed. A login server
// hands each platform it could not serve over on its own.
TEST_F(StatusTest, ANoticeForAConnectedPhoneGoesOnToItsLoginServer) {
  START_RIG();
  rig().addUsers("T1", {"i", "a", "both"});
  auto i = rig().client(rig().l2, "i", "T1", "4", {{"ipushid", "tok-i"}, {"ibundleid", "b"}});
  auto a = rig().client(rig().l2, "a", "T1", "5", {{"ipushid", "reg-a"}, {"ibundleid", "b"}});
  ASSERT_TRUE(rig().waitStatuses("I", "T1", "4\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("A", "T1", "5\" s3=\"1"));
  const struct {
    const char* user;
    Client* phone;
  } phones[] = {{"I", i.get()}, {"A", a.get()}};
  for (const auto& p : phones) {
    SCOPED_TRACE(p.user);
    ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(800, p.user, "3", {{"Subject", "hi"}})));
    auto got = readCommand(*p.phone, 800);
    ASSERT_TRUE(got) << "L1 passed the mobile platform on, the status server sent it to L2";
    EXPECT_EQ((std::vector<std::string>{"m1", "SENDER", "x", "p3", "x", "p5"}), got->params_);
    EXPECT_EQ("the message", got->content_);
    EXPECT_TRUE(internalHeaders(*got).empty());
    ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(822, p.user, "2")));
    EXPECT_TRUE(readCommand(*p.phone, 822)) << "a call notice too";
  }
  EXPECT_EQ(0u, rig().push->count(900));
  EXPECT_EQ(0u, rig().huawei->requestCount() + rig().jpush->requestCount());

  // Desktop and phone at L2: each gets its copy once, also when one notice
  // names both platforms.
  auto pc = rig().client(rig().l2, "both", "T1", "1");
  auto phone = rig().client(rig().l2, "both", "T1", "4");
  ASSERT_TRUE(rig().waitStatuses("BOTH", "T1", "1;4\" s3=\"1;1"));
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(800, "BOTH", "3")));
  auto lf = rig().peer("LF", "2");
  lf->send(notice(800, "BOTH", "7", {}, {"m2"}));
  for (Client* c : {pc.get(), phone.get()}) {
    for (const char* id : {"m1", "m2"})
      EXPECT_TRUE(c->next(800, Millis(5000), [&](const nio::RequestBuffer& r) { return r.params_.at(0) == id; }))
          << id;
    EXPECT_TRUE(noCommand(*c, 800)) << "one copy each";
  }
}

// Nobody's phone is pushed about his own message, through the push server
// or through Huawei push and JPush.
TEST_F(StatusTest, NobodysAndroidIsPushedAboutHisOwnMessage) {
  START_RIG();
  rig().addUsers("T1", {"h"});
  {
    auto h = rig().client(rig().l1, "h", "T1", "5", {{"ipushid", "hw-reg-h"}, {"ibundleid", "b"}});
    ASSERT_TRUE(rig().waitStatuses("H", "T1", "5\" s3=\"1"));
  }
  ASSERT_TRUE(rig().waitStatuses("H", "T1", ""));
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(800, "H", "2", {}, {"m1", "h", "x", "own"})));
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(804, "H", "2", {}, {"g1", "x", "x", "H", "x", "own"})));
  ASSERT_TRUE(
      rig().sendFrom(*rig().msg, "L1", notice(800, "H", "2", {{"Subject", "s"}}, {"m2", "G", "x", "other"})));
  auto bodies = [&] {
    std::vector<std::string> out;
    for (const wextest::FakeHttp* server : {rig().huawei.get(), rig().jpush.get()})
      for (const auto& r : server->requests())
        if (r.path != "/oauth2/token") out.push_back(r.body);
    return out;
  };
  ASSERT_TRUE(wextest::waitUntil([&] { return !bodies().empty(); }));
  EXPECT_FALSE(wextest::waitUntil([&] { return bodies().size() > 1; }, Millis(500)));
  ASSERT_EQ(1u, bodies().size());
  EXPECT_EQ(std::string::npos, bodies()[0].find("own"));
  EXPECT_NE(std::string::npos, bodies()[0].find("other"));
}

// The push request names the device's registration, its development flag
// among it.
TEST_F(StatusTest, APushRequestCarriesTheRegistration) {
  START_RIG();
  rig().addUsers("T1", {"d", "p", "w"});
  auto w = rig().client(rig().l2, "w", "T1");
  ASSERT_TRUE(StatusRig::subscribe(*w, "d;p"));
  {
    auto d = rig().client(rig().l1, "d", "T1", "4",
                          {{"ipushid", "tok-d"}, {"ibundleid", "com.d"}, {"idevpush", "1"}}, "4096");
    auto p = rig().client(rig().l2, "p", "T1", "4", {{"ipushid", "tok-p"}, {"ibundleid", "com.p"}}, "4096");
    for (const char* u : {"D", "P"}) ASSERT_TRUE(StatusRig::nextStatusNotice(*w, u, "4", "1")) << u << " logged in";
  }
  for (const char* u : {"D", "P"}) ASSERT_TRUE(StatusRig::nextStatusNotice(*w, u, "4", "1")) << u << " kept online";
  const struct {
    const char* user;
    const char* server;
    std::vector<std::string> params;
    const char* devPush;
  } cases[] = {{"D", "L2", {"tok-d", "com.d", "+1"}, "1"}, {"P", "L1", {"tok-p", "com.p", "+1"}, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const std::size_t before = rig().push->count(900);
    // Kept online, so no login server holds the phone: the one that got the
    // notice hands it over.
    ASSERT_TRUE(rig().sendFrom(*rig().msg, c.server, notice(800, c.user, "2", {{"Subject", "hi"}})));
    ASSERT_TRUE(rig().push->waitCount(900, before + 1));
    const auto r = rig().push->frames(900)[before].request;
    EXPECT_EQ(c.params, r->params_);
    EXPECT_EQ(c.devPush, header(*r, "idevpush"));
    EXPECT_EQ("T1", header(*r, "_ssid_"));
    EXPECT_EQ(c.user, header(*r, "_userid_"));
    EXPECT_EQ("p3:hi", r->content_);
    EXPECT_EQ("5", header(*r, "content-length"));
  }
}

// Device "5": Huawei push while a token can be had, JPush while not.
TEST_F(StatusTest, AndroidDevicesArePushedThroughHuaweiOrJPush) {
  START_RIG();
  rig().setTokenReply("{\"error\":\"not now\"}");
  rig().addUsers("T1", {"h"});
  {
    auto h = rig().client(rig().l1, "h", "T1", "5", {{"ipushid", "hw-reg-h"}, {"ibundleid", "b"}});
    ASSERT_TRUE(rig().waitStatuses("H", "T1", "5\" s3=\"1"));
  }
  ASSERT_TRUE(rig().waitStatuses("H", "T1", "")) << "the \"5\" session is kept at \"0\"";
  const std::string longSubject(3000, '"');
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(800, "H", "2", {{"Subject", longSubject}})));
  ASSERT_TRUE(rig().jpush->waitForRequests(1, Millis(10000)));
  const auto j = rig().jpush->requests()[0];
  EXPECT_LE(j.body.size(), 2047u);
  const auto json = nlohmann::json::parse(j.body);
  EXPECT_EQ("hw-reg-h", json["audience"]["registration_id"][0]);
  EXPECT_EQ(0u, std::string(json["notification"]["android"]["alert"]).find("p3:\"\"\""));
  EXPECT_EQ(0u, rig().httpCalls(*rig().huawei, "/pushsend.do"));

  rig().setTokenReply("{\"access_token\":\"e2e-hw-token-2\",\"expires_in\":3600}");
  // The retry timer asks again; until a good answer is in, pushes go on
  // going to JPush.
  auto pushed = [&] { return rig().httpCalls(*rig().huawei, "/pushsend.do") + rig().jpush->requestCount(); };
  auto tokenCalls = [&] { return rig().httpCalls(*rig().huawei, "/oauth2/token"); };
  for (int i = 0; i < 50 && rig().httpCalls(*rig().huawei, "/pushsend.do") == 0; ++i) {
    const std::size_t before = pushed();
    const std::size_t asked = tokenCalls();
    ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(800, "H", "2", {{"Subject", "s"}})));
    ASSERT_TRUE(wextest::waitUntil([&] { return pushed() > before; }));
    // Went to JPush: the answer was not in yet; try after the next retry
    // (or at once, when the retry that was under way brought the token).
    if (rig().httpCalls(*rig().huawei, "/pushsend.do") == 0)
      (void)wextest::waitUntil([&] { return tokenCalls() > asked; }, Millis(1000));
  }
  ASSERT_EQ(1u, rig().httpCalls(*rig().huawei, "/pushsend.do"));
  const std::size_t viaJPush = rig().jpush->requestCount();
  ASSERT_TRUE(rig().sendFrom(*rig().msg, "L1", notice(800, "H", "2", {{"Subject", "s"}})));
  ASSERT_TRUE(wextest::waitUntil([&] { return rig().httpCalls(*rig().huawei, "/pushsend.do") == 2; }));
  EXPECT_EQ(viaJPush, rig().jpush->requestCount()) << "with a token, Huawei push only";
  const std::size_t tokens = rig().httpCalls(*rig().huawei, "/oauth2/token");
  for (const auto& r : rig().huawei->requests()) {
    if (r.path != "/pushsend.do") continue;
    EXPECT_NE(std::string::npos, r.body.find("access_token=e2e-hw-token-2&"));
  }
  EXPECT_EQ(tokens, rig().httpCalls(*rig().huawei, "/oauth2/token")) << "a token of 3600 s is kept";

  // No secret reaches the log.
  const std::string log = rig().statusLog();
  for (const char* secret : {StatusRig::kHwSecret, StatusRig::kJPushSecret, "e2e-hw-token-2", kEdgeKey})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
}

TEST_F(StatusTest, BroadcastsReachTheOnlineSessions) {
  START_RIG();
  rig().addUsers("T1", {"a", "b"});
  rig().addUsers("T2", {"o"});
  auto a = rig().client(rig().l1, "a", "T1");
  auto b = rig().client(rig().l2, "b", "T1");
  auto other = rig().client(rig().l2, "o", "T2");
  ASSERT_TRUE(rig().waitStatuses("A", "T1", "1\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("B", "T1", "1\" s3=\"1"));
  ASSERT_TRUE(rig().waitStatuses("O", "T2", "1\" s3=\"1"));
  auto api = rig().peer("Api2", "10");

  // 774: an extended notice to a list of users (the push to an offline one
  // is a case of the push server's tests).
  api->send(frame(774, {"T1", "1", "2", "push text", "4", "5", "6", "7", "a;G@T9;nobody"}, {},
                  "ext body", 31));
  auto done = readCommand(*api, 774);
  ASSERT_TRUE(done);
  EXPECT_EQ("0", header(*done, "status"));
  auto ext = readCommand(*a, 818);
  ASSERT_TRUE(ext);
  EXPECT_EQ(8u, ext->params_.size()) << "the receiver list stays behind";
  EXPECT_EQ("ext body", ext->content_);
  api->send(frame(774, {"T1", "1", "2", "3", "4", "5", "6", "7"}, {}, {}, 32));
  auto refused = readCommand(*api, 774);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector<std::string>{"201"}, refused->params_);

  // 776: a community notice to every online user of the tenant.
  api->send(frame(776, {"T1"}, {}, "community", 33));
  ASSERT_TRUE(readCommand(*api, 776));
  for (Client* c : {a.get(), b.get()}) {
    auto n = readCommand(*c, 833);
    ASSERT_TRUE(n);
    EXPECT_EQ("community", n->content_);
  }
  EXPECT_TRUE(noCommand(*other, 833));

  // 831 arrives on a link the status server opened to an organisation
  // server and goes to every online session of the tenant.
  ASSERT_TRUE(rig().sendFrom(*rig().orgNews, kStatusName, frame(831, {}, {{"_ssid_", "T1"}})));
  ASSERT_TRUE(readCommand(*a, 831));
  ASSERT_TRUE(readCommand(*b, 831));
  EXPECT_TRUE(noCommand(*other, 831));

  // 806: a user changed his note; the organisation server tells his login
  // server, the status server his subscribers.
  b->send(frame(768, {}, {}, "a", 34));
  ASSERT_TRUE(readCommand(*b, 768));
  // The answer goes out before the subscription is stored; a's current
  // status comes after it.
  ASSERT_TRUE(readCommand(*b, 802));
  const std::string note = "<u><i s1=\"NOTE\"><![CDATA[new phone number]]></i></u>";
  a->send(frame(206, {"a"}, {}, note, 35));
  auto changed = readCommand(*a, 206);
  ASSERT_TRUE(changed);
  EXPECT_EQ(0, changed->flag_);
  // The organisation server handles b's 768 apart from the status server:
  // on a busy machine it may do so after the change and then tell b the
  // new note too. Either notice names the user as the directory holds him.
  auto info = b->next(807, Millis(5000), [&](const nio::RequestBuffer& r) { return r.content_ == note; });
  ASSERT_TRUE(info) << "through the organisation server, L1, the status server and L2";
  EXPECT_EQ(std::vector<std::string>{"a"}, info->params_);
  EXPECT_TRUE(noCommand(*a, 807));
}

// A subscription to a user with a note, naming him in several ways: the
// status server tells his status once, the organisation server his note
// once, naming him as the directory holds him.
TEST_F(StatusTest, ASubscriptionIsToldEachUserOnceNamedAsStored) {
  START_RIG();
  rig().addUsers("T1", {"a", "b"});
  auto a = rig().client(rig().l1, "a", "T1");
  const std::string note = "<u><i s1=\"NOTE\"><![CDATA[call me]]></i></u>";
  a->send(frame(206, {"a"}, {}, note, 40));
  auto changed = readCommand(*a, 206);
  ASSERT_TRUE(changed);
  ASSERT_EQ(0, changed->flag_);
  auto b = rig().client(rig().l2, "b", "T1");
  ASSERT_TRUE(rig().waitStatuses("B", "T1", "1\" s3=\"1"));
  b->send(frame(768, {}, {}, "a;A;a@T9;a", 41));
  ASSERT_TRUE(readCommand(*b, 768));
  auto status = readCommand(*b, 802);
  ASSERT_TRUE(status);
  EXPECT_EQ("A", status->params_.at(1));
  auto info = b->next(807, Millis(5000), [&](const nio::RequestBuffer& r) { return r.content_ == note; });
  ASSERT_TRUE(info);
  EXPECT_EQ(std::vector<std::string>{"a"}, info->params_);
  EXPECT_TRUE(noCommand(*b, 807, Millis(1000))) << "one note for one user";
  EXPECT_TRUE(noCommand(*b, 802)) << "one status for one user";
}

// A client asks for the user records of its tenant's directory: the
// organisation server asks the status server for the statuses of the
// users it sent, and the long list reaches the client compressed.
TEST_F(StatusTest, ALongUsersStatusListReachesTheClientCompressed) {
  StatusRigOptions o;
  o.rows = [](orgrig::OrgLoginRig& org) {
    std::string users, members;
    for (int i = 0; i < 150; ++i) {
      const std::string id = "USER" + std::to_string(1000 + i);
      users += std::string(users.empty() ? "" : ", ") + "('" + id + "', '" + id + "', 'Name " + id + "', 'x', 0, 1)";
      members += std::string(members.empty() ? "" : ", ") + "('D1', '" + id + "', 'Name " + id + "')";
    }
    org.tenant.exec(
        "INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_ORDER_ID, DEPT_PARENT_ID) "
        "VALUES ('D1', 'D1', 'Head office', 1, '')");
    org.tenant.exec("INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_STATUS) "
                    "VALUES " + users);
    org.tenant.exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME) VALUES " + members);
  };
  START_RIG(o);
  auto lf = rig().peer("LF", "2");
  for (int i = 0; i < 150; ++i) {
    const std::string id = "USER" + std::to_string(1000 + i);
    lf->send(frame(771, {"1"}, {{"_ssid_", "T1"}, {"_userid_", id}, {"_platform_", "1"}}, {}, i));
  }
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(readCommand(*lf, 771));
  rig().addUsers("T1", {"q"});
  auto q = rig().client(rig().l1, "q", "T1");
  ASSERT_TRUE(rig().waitStatuses("Q", "T1", "1\" s3=\"1"));
  q->send(frame(203, {"0", "1"}, {}, {}, 50));
  ASSERT_TRUE(readCommand(*q, 203));
  auto list = readCommand(*q, 817);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::vector<std::string>{"T1"}, list->params_);
  EXPECT_EQ("1", header(*list, "datazip"));
  std::string plain;
  ASSERT_TRUE(TorvikServer::WexUtils::Utils::instance().UnCompress(list->content_, plain));
  EXPECT_EQ(150u, wextest::occurrences(plain, "<u s1 ="));
  EXPECT_EQ(0u, plain.find("<l>"));
}

}  // namespace
}  // namespace e2e
