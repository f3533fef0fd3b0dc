#include "common/HandlerCommon.h"

#include <gtest/gtest.h>

#include "common/ServerConfig.h"
#include "net/FrameClient.h"
#include "net/IoPools.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexCommon;
namespace nio = TorvikServer::WexNetIO;

namespace {

TEST(HandlerCommon, SequenceRunsToOneBillionThenStartsAgain) {
  setNextSequenceForTest(999999999);
  EXPECT_EQ(999999999u, nextSequence());
  EXPECT_EQ(1000000000u, nextSequence());
  EXPECT_EQ(0u, nextSequence());
  EXPECT_EQ(1u, nextSequence());
  setNextSequenceForTest(1000000001);
  EXPECT_EQ(0u, nextSequence());
}

TEST(HandlerCommon, TextHelpers) {
  for (const std::string yes : {"_ssid_", "_", "__", "_a_b_"}) EXPECT_TRUE(isInternalProperty(yes)) << yes;
  for (const std::string no : {"", "_ssid", "ssid_", "ssid"}) EXPECT_FALSE(isInternalProperty(no)) << no;
  EXPECT_FALSE(isRelayedReply(604));
  EXPECT_TRUE(isRelayedReply(603));
  EXPECT_TRUE(isRelayedReply(0));

  std::string user = "keep", tenant = "keep";
  splitUserKey("alice@t1@x", user, tenant);
  EXPECT_EQ("alice", user);
  EXPECT_EQ("t1@x", tenant);
  splitUserKey("@t2", user, tenant);
  EXPECT_EQ("", user);
  EXPECT_EQ("t2", tenant);
  tenant = "unchanged";
  EXPECT_TRUE(splitUserKey("bob", user, tenant));
  EXPECT_EQ("bob", user);
  EXPECT_EQ("unchanged", tenant);
}

TEST(HandlerCommon, PairLists) {
  const auto seps = std::make_pair(std::string(";"), std::string("="));
  std::map<std::string, std::string> m;
  EXPECT_TRUE(parsePairList(seps, "a=1;b=2;", m));
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}), m);
  m.clear();
  EXPECT_TRUE(parsePairList(seps, "a=1;;b=;a=3", m));
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}), m) << "first value kept";
  m = {{"x", "y"}};
  EXPECT_FALSE(parsePairList(seps, "", m));
  EXPECT_EQ(1u, m.size()) << "an empty text leaves the map";
  EXPECT_FALSE(parsePairList(seps, "a=1;broken;b=2", m));
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(parsePairList(seps, "a=1=2", m));
}

TEST(HandlerCommon, ReplyAndRequestAccessors) {
  HandlerCommon h;
  const auto& r = h.response();
  EXPECT_EQ(0, r->command_);
  EXPECT_EQ(0u, r->sequence_);
  EXPECT_TRUE(r->endpoint_.address().is_v4());
  h.setProperty("X-Name", "1");
  h.setProperty("x-NAME", "2");
  EXPECT_EQ((std::map<std::string, std::string>{{"x-name", "2"}}), r->headers_);
  h.addParamInt(-5);
  h.addParam("p");
  EXPECT_EQ((std::vector<std::string>{"-5", "p"}), r->params_);
  h.setContentLength(0);
  EXPECT_EQ("0", r->headers_.at("content-length"));
  h.setCipher(2);
  h.setCommand(7);
  h.setContent("body");
  h.resetResponse();
  EXPECT_EQ(0, r->command_);
  EXPECT_TRUE(r->params_.empty());
  EXPECT_TRUE(r->headers_.empty());
  EXPECT_TRUE(r->content_.empty());
  EXPECT_EQ(2, r->cipher_) << "the cipher stays";
  EXPECT_EQ("", h.getProperty("anything")) << "no request yet";
}

TEST(HandlerCommon, EdgeDigestIsKeyedWhenAKeyIsSet) {
  // RFC 2202 test case 2.
  EXPECT_EQ("750c783e6ab0b503eaa86e310a5db738", hmacMd5Hex("Jefe", "what do ya want for nothing?"));
  // RFC 2202 test case 6: a key longer than the block.
  EXPECT_EQ("6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
            hmacMd5Hex(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"));
  ServerConfig& config = ServerConfig::instance();
  config.EdgeKey.clear();
  std::string plain = "LoginServer{ID}";
  TorvikServer::WexUtils::Utils::instance().MD5Encrypt(plain);
  EXPECT_EQ(plain, edgeLoginDigest("LoginServer", "{ID}"));
  config.EdgeKey = "k3y";
  EXPECT_EQ(hmacMd5Hex("k3y", "LoginServer{ID}"), edgeLoginDigest("LoginServer", "{ID}"));
  EXPECT_TRUE(verifyEdgeLoginDigest("LoginServer", "{ID}", hmacMd5Hex("k3y", "LoginServer{ID}")));
  EXPECT_FALSE(verifyEdgeLoginDigest("LoginServer", "{ID}", plain));
  config.EdgeKey.clear();
}

// Handlers of both error forms and the edge-link frames, served on a real
// listener to a real client.
class ResettingHandler : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void run(const nio::RequestBufferPtr& r) {
    if (!acceptRequest(r)) return;
    addParam("dropped");
    setProperty("X-Dropped", "1");
    sendErrorReply(201);
  }
};

class KeepingHandler : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void run(const nio::RequestBufferPtr& r) {
    if (!acceptRequest(r)) return;
    addParam("kept");
    sendErrorReply(912);
  }
};

class HandlerCommonOnALink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wextest::startIoPools();
    auto& net = nio::NetIO::instance();
    net.InitHandler(8, [](const nio::RequestBufferPtr& r) { ResettingHandler().run(r); },
                    nio::kHandlerTypePassive);
    net.InitHandler(9, [](const nio::RequestBufferPtr& r) { KeepingHandler().run(r); },
                    nio::kHandlerTypePassive);
    net.InitHandler(50, [](const nio::RequestBufferPtr& r) { edgeConnectCallback(r->connection_, "7"); },
                    nio::kHandlerTypePassive);
    net.InitHandler(51, [](const nio::RequestBufferPtr& r) { edgeHeartbeatCallback(r->connection_, "7"); },
                    nio::kHandlerTypePassive);
    net.tcpAcceptor(0, true, nullptr);
  }
  uint16_t port() const { return nio::NetIO::instance().tcpListenPort(); }
};

TEST_F(HandlerCommonOnALink, ErrorRepliesCarryTheRequestsCommandAndSequenceAndTheCodeLast) {
  wextest::FrameClient client(port());
  client.send(wextest::makeFrame(8, {"x"}, {}, {}, 0, 77));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(8, reply->command_);
  EXPECT_EQ(77u, reply->sequence_);
  EXPECT_EQ(1, reply->flag_);
  EXPECT_EQ(std::vector<std::string>{"201"}, reply->params_);
  EXPECT_EQ(0u, reply->headers_.count("x-dropped"));

  client.send(wextest::makeFrame(9, {"y"}, {}, {}, 0, 78));
  reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(9, reply->command_);
  EXPECT_EQ(78u, reply->sequence_);
  EXPECT_EQ((std::vector<std::string>{"kept", "912"}), reply->params_);
}

TEST_F(HandlerCommonOnALink, EdgeLoginAndKeepAlive) {
  ServerConfig& config = ServerConfig::instance();
  config.setIdentity(ServerIdentity{"vologinserver", "VoLoginServer", "LoginServer", 6661, "2"});
  config.ServerName = "LoginServer";
  wextest::FrameClient client(port());
  client.send(wextest::makeFrame(50, {}, {}, {}, 0, 5));
  auto login = client.read();
  ASSERT_TRUE(login);
  EXPECT_EQ(16, login->command_);
  EXPECT_EQ(0u, login->sequence_);
  EXPECT_EQ(0, login->flag_);
  ASSERT_EQ(5u, login->params_.size());
  EXPECT_EQ("LoginServer", login->params_[0]);
  EXPECT_EQ("2", login->params_[1]);
  const std::string linkId = login->params_[2];
  EXPECT_EQ('{', linkId.front());
  std::string digest = "LoginServer" + linkId;
  TorvikServer::WexUtils::Utils::instance().MD5Encrypt(digest);
  EXPECT_EQ(digest, login->params_[3]);
  EXPECT_EQ("0", login->params_[4]);
  EXPECT_TRUE(login->headers_.empty());

  setNextSequenceForTest(41);
  client.send(wextest::makeFrame(51, {}, {}, {}, 0, 6));
  auto alive = client.read();
  ASSERT_TRUE(alive);
  EXPECT_EQ(113, alive->command_);
  EXPECT_EQ(41u, alive->sequence_);
  EXPECT_TRUE(alive->params_.empty());
}

}  // namespace
