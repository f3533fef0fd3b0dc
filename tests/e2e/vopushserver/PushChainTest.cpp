// The push server behind the real status server, two real login servers
// and the real organisation server: a message, a call or a lay-out for an
// iOS user who is away becomes a frame at the gateway, and clients set their
// positions and badge through their login server. The message server is the
// status rig's fake, which hands the notices to a login server.
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PushRig.h"
#include "StatusRig.h"

namespace e2e {
namespace push {
namespace {

nio::ResponseBuffer notice(uint16_t command, const std::string& user,
                           std::map<std::string, std::string> more = {},
                           std::vector<std::string> params = {"m1", "SENDER", "x", "p3", "x", "p5"}) {
  std::map<std::string, std::string> h = {{"_ssid_", "T1"}, {"_userid_", user}, {"_resource_type_", "2"}};
  for (auto& m : more) h[m.first] = m.second;
  return frame(command, std::move(params), h, "the message");
}

class PushChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PushRigOptions o;
    o.pairs = {{"T1/com.b", "pair com.b"}};
    pushRig_ = std::make_unique<PushRig>(o);
    ASSERT_TRUE(pushRig_->tryStart()) << pushRig_->report();
    StatusRigOptions s;
    s.pushServerPort = pushRig_->port;
    statusRig_ = std::make_unique<StatusRig>(s);
    try {
      statusRig_->start();
    } catch (const std::exception& e) {
      FAIL() << e.what() << pushRig_->report();
    }
    // The status server's link and the login servers' links to the push
    // server passed their edge logins.
    for (const std::string& name : {std::string(kStatusName) + " (type 3)", std::string("L1 (type 2)"),
                                    std::string("L2 (type 2)")})
      ASSERT_TRUE(wextest::waitUntil([&] {
        return pushRig_->logText().find("EdgeLoginHandle: " + name + " logged in") != std::string::npos;
      })) << name << pushRig_->report();
  }
  void TearDown() override {
    if (HasFailure() && pushRig_) std::cerr << pushRig_->report() << "\n";
    if (HasFailure() && statusRig_) std::cerr << statusRig_->output() << "\n";
  }

  // The gateway's frames by the token they carry, as the payload's "aps".
  std::vector<nlohmann::json> apsFor(const std::string& tokenText) const {
    std::vector<nlohmann::json> out;
    for (const auto& f : pushRig_->gateway->frames())
      if (wextest::toHex(f.token) == tokenText)
        out.push_back(nlohmann::json::parse(f.payload)["aps"]);
    return out;
  }

  std::unique_ptr<PushRig> pushRig_;
  std::unique_ptr<StatusRig> statusRig_;
};

// A device "4" client with the keep-online bit stays online when its
// connection drops, one without it leaves; a message for either becomes a
// push through the status server and the push server, whose badge counts
// per user.
TEST_F(PushChainTest, AMessageForAnAbsentIPhoneArrivesAtTheGateway) {
  StatusRig& rig = *statusRig_;
  rig.addUsers("T1", {"m", "g", "w"});
  const std::string tokM = token(0x4d), tokG = token(0x47);
  auto w = rig.client(rig.l2, "w", "T1");
  ASSERT_TRUE(StatusRig::subscribe(*w, "m"));
  {
    auto m = rig.client(rig.l1, "m", "T1", "4",
                        {{"ipushid", tokM}, {"ibundleid", "com.b"}, {"idevpush", "1"}}, "4096");
    auto g = rig.client(rig.l1, "g", "T1", "4", {{"ipushid", tokG}, {"ibundleid", "com.b"}});
    ASSERT_TRUE(StatusRig::nextStatusNotice(*w, "M", "4", "1"));
    ASSERT_TRUE(rig.waitStatuses("G", "T1", "4\" s3=\"1"));
  }
  ASSERT_TRUE(rig.waitStatuses("G", "T1", "")) << "g's connection is gone";
  ASSERT_TRUE(StatusRig::nextStatusNotice(*w, "M", "4", "1")) << "m's too";
  EXPECT_EQ("4\" s3=\"1", rig.statusesOf("M", "T1")) << "m stays online";

  ASSERT_TRUE(rig.sendFrom(*rig.msg, "L1", notice(800, "M", {{"Subject", "hello"}})));
  ASSERT_TRUE(pushRig_->gateway->waitForFrames(1, Millis(15000)));
  ASSERT_EQ(1u, apsFor(tokM).size());
  EXPECT_EQ("p3:hello", apsFor(tokM)[0]["alert"]["body"]);
  EXPECT_EQ(1, apsFor(tokM)[0]["badge"]);
  EXPECT_EQ("pair com.b", pushRig_->gateway->connections()[0].subject);

  ASSERT_TRUE(rig.sendFrom(*rig.msg, "L1", notice(804, "G")));
  ASSERT_TRUE(pushRig_->gateway->waitForFrames(2, Millis(15000)));
  ASSERT_EQ(1u, apsFor(tokG).size());
  EXPECT_EQ(std::string("SENDER-p5:") +
                "\xe6\x82\xa8\xe6\x9c\x89\xe6\x96\xb0\xe7\x9a\x84\xe6\xb6\x88\xe6\x81\xaf\xef\xbc\x81",
            apsFor(tokG)[0]["alert"]["body"]);
  EXPECT_EQ(1, apsFor(tokG)[0]["badge"]);
  // m's registration carries the development flag (IDevPush "1"), g's does
  // not: the flag steers nothing, both go through the tenant's one pair.
  EXPECT_EQ((std::vector<std::string>{"pair com.b", "pair com.b"}), subjects(*pushRig_->gateway));

  // Nobody is pushed about his own message; a call notice uses the "5"
  // registration, which g has not.
  ASSERT_TRUE(rig.sendFrom(*rig.msg, "L1", notice(800, "G", {}, {"m2", "g", "x", "p3"})));
  ASSERT_TRUE(rig.sendFrom(*rig.msg, "L1", notice(822, "G")));
  ASSERT_TRUE(rig.sendFrom(*rig.msg, "L1", notice(800, "M", {{"Subject", "last"}})));
  ASSERT_TRUE(pushRig_->gateway->waitForFrames(3, Millis(15000)));
  ASSERT_EQ(2u, apsFor(tokM).size());
  EXPECT_EQ("p3:last", apsFor(tokM)[1]["alert"]["body"]);
  EXPECT_EQ(2, apsFor(tokM)[1]["badge"]);
  EXPECT_FALSE(pushRig_->gateway->waitForFrames(4, Millis(500)));
  EXPECT_EQ(1u, apsFor(tokG).size());

  // The API server's extended notice pushes the offline user without a
  // badge.
  auto api = rig.peer("Api2", "10");
  api->send(frame(774, {"T1", "1", "2", "push text", "4", "5", "6", "7", "a;G@T9;nobody"}, {}, "ext", 31));
  auto done = readCommand(*api, 774);
  ASSERT_TRUE(done);
  ASSERT_TRUE(pushRig_->gateway->waitForFrames(4, Millis(15000)));
  ASSERT_EQ(2u, apsFor(tokG).size());
  EXPECT_EQ("push text", apsFor(tokG)[1]["alert"]["body"]);
  EXPECT_FALSE(apsFor(tokG)[1].contains("badge"));
}

// Call notices push the user's device "5" registration through the push
// server while a phone of the user is kept online for pushes; a lay-out
// asked from the desktop pushes the kept phone once and takes it offline.
TEST_F(PushChainTest, CallNoticesAndALayOutArriveAtTheGateway) {
  StatusRig& rig = *statusRig_;
  rig.addUsers("T1", {"v", "y", "w"});
  const std::string tokV4 = token(0x56), tokV5 = token(0x57), tokY = token(0x59);
  auto w = rig.client(rig.l2, "w", "T1");
  ASSERT_TRUE(StatusRig::subscribe(*w, "v;y"));
  {
    auto v5 = rig.client(rig.l2, "v", "T1", "5", {{"ipushid", tokV5}, {"ibundleid", "com.b"}});
    ASSERT_TRUE(StatusRig::nextStatusNotice(*w, "V", "5", "1"));
  }
  ASSERT_TRUE(StatusRig::nextStatusNotice(*w, "V", "5", "0")) << "the \"5\" phone is kept at \"0\"";
  {
    auto v4 = rig.client(rig.l1, "v", "T1", "4", {{"ipushid", tokV4}, {"ibundleid", "com.b"}}, "4096");
    auto y = rig.client(rig.l1, "y", "T1", "4", {{"ipushid", tokY}, {"ibundleid", "com.b"}}, "4096");
    for (const char* u : {"V", "Y"}) ASSERT_TRUE(StatusRig::nextStatusNotice(*w, u, "4", "1")) << u << " logged in";
  }
  for (const char* u : {"V", "Y"}) ASSERT_TRUE(StatusRig::nextStatusNotice(*w, u, "4", "1")) << u << " kept online";

  const std::vector<std::string> call = {"c", "x", "x", "caller", "p4"};
  const struct {
    uint16_t command;
    std::map<std::string, std::string> headers;
    std::vector<std::string> params;
  } calls[] = {
      {821, {}, {"c"}},
      {822, {{"Subject", "call"}}, call},
      {823, {{"Subject", "call"}}, call},
      {824, {{"Subject", "av"}}, call},
      {825, {}, call},
      {822, {{"Subject", "own"}}, {"c", "x", "x", "v", "p4"}},  // his own call: no push
  };
  for (const auto& c : calls)
    ASSERT_TRUE(rig.sendFrom(*rig.msg, "L2", notice(c.command, "V", c.headers, c.params)));
  ASSERT_TRUE(pushRig_->gateway->waitForFrames(5, Millis(15000)));
  EXPECT_FALSE(pushRig_->gateway->waitForFrames(6, Millis(500)));
  std::multiset<std::string> alerts;
  for (const auto& aps : apsFor(tokV5)) {
    alerts.insert(aps["alert"]["body"]);
    EXPECT_FALSE(aps.contains("badge"));
  }
  EXPECT_EQ((std::multiset<std::string>{"Commad Notify!", "Commad Notify!", "av", "p4:call", "p4:call"}), alerts);
  EXPECT_TRUE(apsFor(tokV4).empty());

  auto desk = rig.client(rig.l2, "y", "T1", "1");
  for (uint32_t sequence : {81u, 82u}) {
    desk->send(frame(12, {"x"}, {}, {}, sequence));
    auto done = readCommand(*desk, 12);
    ASSERT_TRUE(done);
    EXPECT_EQ(0, done->flag_);
    EXPECT_EQ(std::vector<std::string>{"1"}, done->params_);
  }
  ASSERT_TRUE(pushRig_->gateway->waitForFrames(6, Millis(15000)));
  EXPECT_FALSE(pushRig_->gateway->waitForFrames(7, Millis(500))) << "the second lay-out finds no kept phone";
  ASSERT_EQ(1u, apsFor(tokY).size());
  EXPECT_EQ("lay out", apsFor(tokY)[0]["alert"]["body"]);
  EXPECT_FALSE(apsFor(tokY)[0].contains("badge"));
  EXPECT_EQ("1\" s3=\"1", rig.statusesOf("Y", "T1")) << "the kept phone is offline";
}

// 902 to 904 from a client reach the push server through the login server,
// which adds who the client is; the answers come back the same way.
TEST_F(PushChainTest, AClientSetsItsPositionAndBadgeThroughItsLoginServer) {
  StatusRig& rig = *statusRig_;
  rig.addUsers("T1", {"p"});
  auto c = rig.client(rig.l1, "p", "T1", "4", {{"ipushid", token(0x50)}, {"ibundleid", "com.b"}});
  c->send(frame(902, {"1.5", "-3"}, {{"_userid_", "someone else"}}, {}, 61));
  auto set = readCommand(*c, 902);
  ASSERT_TRUE(set);
  EXPECT_EQ(0, set->flag_);
  EXPECT_EQ(61u, set->sequence_);
  c->send(frame(903, {"q"}, {}, {}, 62));
  auto got = readCommand(*c, 903);
  ASSERT_TRUE(got);
  EXPECT_EQ((std::vector<std::string>{"q", "1.5", "-3"}), got->params_);
  EXPECT_TRUE(internalHeaders(*got).empty());
  // The same user at the other login server, in other letters.
  auto again = rig.client(rig.l2, "P", "t1", "1");
  again->send(frame(903, {"r"}, {}, {}, 63));
  got = readCommand(*again, 903);
  ASSERT_TRUE(got);
  EXPECT_EQ((std::vector<std::string>{"r", "1.5", "-3"}), got->params_);
  // Not a number: 201, the position stays.
  c->send(frame(902, {"north", "0"}, {}, {}, 64));
  auto refused = readCommand(*c, 902);
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"201"}, refused->params_);

  // 904 sets the count the next push goes on from.
  c->send(frame(904, {"5"}, {}, {}, 65));
  ASSERT_TRUE(readCommand(*c, 904));
  auto status = pushRig_->status();
  status->send(push900({token(0x50), "com.b", "+1"}, "counted", 66, "T1", "P"));
  ASSERT_TRUE(status->read());
  ASSERT_TRUE(pushRig_->gateway->waitForFrames(1, Millis(15000)));
  EXPECT_EQ(6, apsFor(token(0x50))[0]["badge"]);
}

}  // namespace
}  // namespace push
}  // namespace e2e
