// Backends that fail the gateway: silence, no server of the type, a second
// reply, and many calls on one connection.
#include "ApiRig.h"

namespace apie2e {
namespace {

TEST_F(ApiTest, ASilentBackendIsAnswered929AfterTheTimeOut) {
  ApiRigOptions o = listing({"4"}, {"4"});
  // Requests carry their time in whole seconds: one may time out up to a
  // second early.
  o.requestTimeoutMs = 1500;
  prepare(o);
  rig().backends.org->on(1028, FakePeer::silent());
  START_API();
  auto c = rig().connect();
  const auto begun = std::chrono::steady_clock::now();
  c->send(wextest::httpPost(Call("1028").document()));
  auto r = c->read(Millis(10000));
  ASSERT_TRUE(r);
  EXPECT_EQ("HTTP/1.1 929", r->firstLine);
  EXPECT_EQ("0", r->header("content-length"));
  EXPECT_TRUE(r->body.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, Millis(500));
  // A reply that comes after the time-out goes nowhere.
  auto late = rig().backends.org->take(1028);
  ASSERT_TRUE(late);
  rig().backends.org->reply(*late, {"0"});
  EXPECT_FALSE(c->read(Millis(300)));
  EXPECT_EQ("200", status(post(*c, Call("1063"))));
}

TEST_F(ApiTest, NoServerOfTheTypeIs929AtOnceAndAWatchdogNotListed220) {
  // No push server "7"; the watchdog's stand-in at 127.0.0.1 only.
  ApiRigOptions o = listing({"9"});
  o.requestTimeoutMs = 60000;
  START_API(o);
  auto c = rig().connect();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ("929", status(post(*c, Call("1222", {{"param", "T1|a|b|c"}}))));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, Millis(5000));
  EXPECT_EQ("220", status(post(*c, Call("945", {{"prop", "voservercode=VoLoginServer|serverip=10.9.9.9"}}))));
  EXPECT_EQ("220", status(post(*c, Call("945", {{"prop", "voservercode=VoLoginServer"}}))))
      << "no serverip";
  EXPECT_FALSE(rig().backends.watchdog->take(945, Millis(200)));
}

TEST_F(ApiTest, ASecondReplyIsDropped) {
  prepare(listing({"4"}, {"4"}));
  FakePeer* org = rig().backends.org.get();
  org->on(1028, FakePeer::silent());
  START_API();
  auto c = rig().connect();
  c->send(wextest::httpPost(Call("1028").document()));
  auto frame = org->take(1028);
  ASSERT_TRUE(frame);
  org->reply(*frame, {"0"});
  // Frames of one link may be handled on different threads: the second
  // goes out once the first was relayed, or it could overtake it.
  auto first = c->read();
  ASSERT_TRUE(first);
  EXPECT_EQ("0", element(first->body, "result"));
  org->reply(*frame, {"220"}, {}, {}, 1);
  EXPECT_FALSE(c->read(Millis(400))) << "no second answer";
}

TEST_F(ApiTest, ManyCallsOnOneConnectionAreEachAnsweredWhole) {
  START_API(listing({"5"}));
  auto c = rig().connect();
  constexpr int kCalls = 60;
  std::string batch;
  for (int i = 0; i < kCalls; ++i)
    batch += wextest::httpPost(Call("601", {{"param", "U2@T1|x"},
                                            {"ssid", "T1"},
                                            {"senderid", "U1"},
                                            {"sendername", "Ann"},
                                            {"prop", "MsgType=1|MsgID=M" + std::to_string(i)}})
                                   .document());
  c->send(batch);
  std::set<std::string> ids;
  for (int i = 0; i < kCalls; ++i) {
    auto r = c->read();
    ASSERT_TRUE(r) << "answer " << i;
    ASSERT_EQ("200", status(r));
    ASSERT_EQ(std::to_string(r->body.size()), r->header("Content-Length"));
    ASSERT_EQ(0u, r->body.rfind("<response>", 0)) << r->body;
    ASSERT_EQ("0", element(r->body, "result")) << r->body;
    ids.insert(element(r->body, "msgid"));
  }
  EXPECT_EQ(static_cast<std::size_t>(kCalls), ids.size());
}

TEST_F(ApiTest, AClosedCallerLeavesNothingBehind) {
  prepare(listing({"4"}, {"4"}));
  rig().backends.org->on(1028, FakePeer::silent());
  START_API();
  {
    auto c = rig().connect();
    c->send(wextest::httpPost(Call("1028").document()));
    ASSERT_TRUE(rig().backends.org->waitCount(1028, 1));
  }
  auto frame = rig().backends.org->take(1028);
  ASSERT_TRUE(frame);
  std::this_thread::sleep_for(Millis(100));
  rig().backends.org->reply(*frame, {"0"});
  auto d = rig().connect();
  EXPECT_EQ("200", status(post(*d, Call("1063"))));
  EXPECT_TRUE(rig().server->running());
}

}  // namespace
}  // namespace apie2e
