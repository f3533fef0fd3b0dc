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

// Device "5": Huawei push while a token can be had, JPush while not.
TEST_F(StatusTest, AndroidDevicesArePushedThroughHuaweiOrJPush) {
  START_RIG();
  rig().setTokenReply("{\"error\":\"not now\"}");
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

  // 831 arrives on the link the status server opened to the organisation
  // server and goes to every online session of the tenant.
  ASSERT_TRUE(rig().sendFrom(*rig().org, kStatusName, frame(831, {}, {{"_ssid_", "T1"}})));
  ASSERT_TRUE(readCommand(*a, 831));
  ASSERT_TRUE(readCommand(*b, 831));
  EXPECT_TRUE(noCommand(*other, 831));

  // 806: a user's changed information, to the user's subscribers.
  b->send(frame(768, {}, {}, "a", 34));
  ASSERT_TRUE(readCommand(*b, 768));
  ASSERT_TRUE(rig().sendFrom(*rig().org, "L1",
                             frame(806, {"info"}, {{"_ssid_", "T1"}, {"_userid_", "a"}, {"_resource_type_", "1"}},
                                   "new phone number")));
  auto info = readCommand(*b, 807);
  ASSERT_TRUE(info) << "through L1, the status server and L2";
  EXPECT_EQ(std::vector<std::string>{"info"}, info->params_);
  EXPECT_EQ("new phone number", info->content_);
  EXPECT_TRUE(noCommand(*a, 807));
}

// An organisation server asks for the statuses of the users it sent a
// client; a long list reaches the client compressed.
TEST_F(StatusTest, ALongUsersStatusListReachesTheClientCompressed) {
  START_RIG();
  auto lf = rig().peer("LF", "2");
  std::string ids;
  for (int i = 0; i < 150; ++i) {
    const std::string id = "USER" + std::to_string(1000 + i);
    lf->send(frame(771, {"1"}, {{"_ssid_", "T1"}, {"_userid_", id}, {"_platform_", "1"}}, {}, i));
    ids += (ids.empty() ? "" : ";") + id;
  }
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(readCommand(*lf, 771));
  auto q = rig().client(rig().l1, "q", "T1");
  ASSERT_TRUE(rig().waitStatuses("Q", "T1", "1\" s3=\"1"));
  q->send(frame(203, {"0", "1"}, {{"syncid", "x_1_0"}}, {}, 50));
  auto asked = rig().org->take(203);
  ASSERT_TRUE(asked);
  rig().org->reply(*asked, {"0", "1", "x_1_0"}, {{"IsChange", "0"}});
  ASSERT_TRUE(readCommand(*q, 203));
  ASSERT_TRUE(rig().sendFrom(*rig().org, kStatusName,
                             frame(772, {"T1"},
                                   {{"_ssid_", header(*asked->request, "_ssid_")},
                                    {"_userid_", header(*asked->request, "_userid_")},
                                    {"_platform_", header(*asked->request, "_platform_")}},
                                   ids)));
  auto list = readCommand(*q, 817);
  ASSERT_TRUE(list);
  EXPECT_EQ(std::vector<std::string>{"T1"}, list->params_);
  EXPECT_EQ("1", header(*list, "datazip"));
  std::string plain;
  ASSERT_TRUE(TorvikServer::WexUtils::Utils::instance().UnCompress(list->content_, plain));
  std::size_t users = 0;
  for (auto at = plain.find("<u s1 ="); at != std::string::npos; at = plain.find("<u s1 =", at + 1)) ++users;
  EXPECT_EQ(150u, users);
  EXPECT_EQ(0u, plain.find("<l>"));
}

}  // namespace
}  // namespace e2e
