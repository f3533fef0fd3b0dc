// Routing between areas: what goes to another area's login server, and what
// this server takes from one, which must have logged its link in with the
// installation's key first.
#include "LoginTestHarness.h"

namespace logintest {
namespace {

using TorvikServer::WexCommon::edgeLoginDigest;

class AreaRoutingTest : public LoginHandlersTest {
 protected:
  static void SetUpTestSuite() {
    ServerConfig& config = ServerConfig::instance();
    config.AreaID = "1001";
    config.InterconnectMode = "1";
    LoginTestHarness::instance();
  }

  // A connection of another area's login server that passed the edge login.
  std::unique_ptr<FrameClient> peerLink() {
    auto link = std::make_unique<FrameClient>(h.port);
    link->send(makeFrame(16, {"LS1002", "2", "{LINK}", edgeLoginDigest("LS1002", "{LINK}"), "0"}));
    RequestBufferPtr r = link->read();
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(r->flag_, 0);
      EXPECT_EQ(r->params_.size(), 3u);
    }
    return link;
  }

  static std::map<std::string, std::string> fromLoginServer(std::map<std::string, std::string> h) {
    h["ConnectionType"] = "LoginServer";
    return h;
  }
};

TEST_F(AreaRoutingTest, EdgeLoginWithAWrongDigestIsRefused) {
  const struct {
    std::vector<std::string> params;
    const char* code;
  } cases[] = {
      {{"LS1002", "2", "{LINK}", "00000000000000000000000000000000", "0"}, "912"},
      {{"LS1002", "2", "{LINK}", edgeLoginDigest("LS1002", "{OTHER}"), "0"}, "912"},
      {{"LS1002", "2"}, "220"},
  };
  for (const auto& c : cases) {
    FrameClient link(h.port);
    link.send(makeFrame(16, c.params, {}, {}, 0, 4));
    RequestBufferPtr r = link.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flag_, 1);
    EXPECT_EQ(r->params_, std::vector<std::string>{c.code});
    // Its frames are then refused like any client's.
    link.send(makeFrame(601, {"1001X@T"}, fromLoginServer({}), "m", 0, 5));
    r = link.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->params_, std::vector<std::string>{"302"});
  }
  EXPECT_TRUE(h.msg.none(601));
}

TEST_F(AreaRoutingTest, FramesOfAVerifiedLoginServerAreRelayedAndAnswered) {
  auto link = peerLink();
  link->send(makeFrame(601, {"1001RECV@T"}, fromLoginServer({{"_userid_", "1002SENDER"}, {"_ssid_", "T"}}),
                       "hello", 0, 321));
  Received fwd = h.msg.next(601);
  ASSERT_TRUE(fwd.frame);
  EXPECT_EQ(fwd.frame->headers_["_userid_"], "1002SENDER");
  EXPECT_EQ(fwd.frame->content_, "hello");
  h.msg.reply(fwd, {"0"}, {{"_userid_", "x"}});
  RequestBufferPtr r = link->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sequence_, 321u);
  EXPECT_EQ(r->cipher_, 0);
  EXPECT_EQ(r->headers_.count("_userid_"), 0u);

  // The other relays: 771 to the status server, 768 to status and
  // organisation, 603 to the message server; other message commands no.
  link->send(makeFrame(771, {"1"}, fromLoginServer({{"_userid_", "1002A"}}), {}, 0, 1));
  ASSERT_TRUE(h.status.nextFor(771, "1002A").frame);
  link->send(makeFrame(768, {}, fromLoginServer({{"_userid_", "1002A"}}), "1001B@T", 0, 2));
  ASSERT_TRUE(h.status.nextFor(768, "1002A").frame);
  ASSERT_TRUE(h.org.nextFor(768, "1002A").frame);
  link->send(makeFrame(603, {"m"}, fromLoginServer({}), {}, 0, 3));
  ASSERT_TRUE(h.msg.next(603).frame);
  link->send(makeFrame(602, {"m"}, fromLoginServer({}), {}, 0, 4));
  r = link->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params_, std::vector<std::string>{"302"});
  // Without the marker a verified link is not taken for a login server.
  link->send(makeFrame(601, {"1001RECV@T"}, {}, "m", 0, 5));
  r = link->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params_, std::vector<std::string>{"302"});
}

TEST_F(AreaRoutingTest, MessagesToAnotherAreaGoToItsLoginServer) {
  const std::string user = h.newUser("1001");
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenA1", "1"));
  client.send(makeFrame(601, {"1002BOB@tena1"}, {}, "hi", 0, 61));
  Received out = h.area.next(601);
  ASSERT_TRUE(out.frame);
  EXPECT_EQ(out.frame->headers_["connectiontype"], "LoginServer");
  EXPECT_EQ(out.frame->headers_["_userid_"], user);
  h.area.reply(out, {"0"});
  RequestBufferPtr r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sequence_, 61u);

  // Local receivers stay local; an area without a session gets nothing.
  client.send(makeFrame(601, {"1001BOB@tena1"}, {}, "hi", 0, 62));
  ASSERT_TRUE(h.msg.next(601).frame);
  client.send(makeFrame(601, {"1003BOB@tena1"}, {}, "hi", 0, 63));
  EXPECT_TRUE(h.msg.none(601));
  EXPECT_TRUE(h.area.none(601));

  client.send(makeFrame(603, {"m"}, {{"SenderID", "1002BOB"}}, {}, 0, 64));
  ASSERT_TRUE(h.area.next(603).frame);
  client.send(makeFrame(603, {"m"}, {{"SenderID", "1001BOB"}}, {}, 0, 65));
  ASSERT_TRUE(h.msg.next(603).frame);
}

TEST_F(AreaRoutingTest, GroupCommandsFollowTheGroupsArea) {
  const std::string user = h.newUser("1001");
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenA2", "1"));
  client.send(makeFrame(405, {}, {{"area_id", "1002"}}, {}, 0, 1));
  ASSERT_TRUE(h.area.next(405).frame);
  client.send(makeFrame(405, {}, {{"area_id", "1001"}}, {}, 0, 2));
  ASSERT_TRUE(h.group.next(405).frame);
  client.send(makeFrame(401, {}, {{"is_center", "1"}}, {}, 0, 3));
  ASSERT_TRUE(h.centre.next(401).frame);
  client.send(makeFrame(401, {}, {{"is_center", "0"}}, {}, 0, 4));
  ASSERT_TRUE(h.group.next(401).frame);

  client.send(makeFrame(400, {}, {}, {}, 0, 5));
  Received local = h.group.next(400);
  Received central = h.centre.next(400);
  ASSERT_TRUE(local.frame);
  ASSERT_TRUE(central.frame);
  // Two requests of their own: neither's entry can be taken for the other's.
  EXPECT_NE(local.frame->sequence_, central.frame->sequence_);
  EXPECT_EQ(local.frame->headers_.count("connectiontype"), 0u);
  EXPECT_EQ(central.frame->headers_["connectiontype"], "LoginServer");
  // Both answer at once: exactly one answer reaches the client.
  h.centre.reply(central, {"centre"});
  h.group.reply(local, {"local"});
  RequestBufferPtr r = client.read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->params_.size(), 1u);
  EXPECT_TRUE(r->params_[0] == "centre" || r->params_[0] == "local") << r->params_[0];
  EXPECT_EQ(r->sequence_, 5u);
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
}

TEST_F(AreaRoutingTest, StatusNoticesCrossAreas) {
  // For a subscriber of another area: to that area, not delivered here.
  ResponseBuffer n = makeFrame(802, {"1", "1001ME", "T"}, {{"_userid_", "1002SUBSCRIBER"}, {"_ssid_", "T"}}, {}, 0, 0);
  h.status.send(0, n);
  Received out = h.area.next(802);
  ASSERT_TRUE(out.frame);
  EXPECT_EQ(out.frame->headers_["connectiontype"], "LoginServer");
  // A user id of four characters is never relayed.
  n.headers_["_userid_"] = "1002";
  h.status.send(0, n);
  EXPECT_TRUE(h.area.none(802));

  // From another area: the local status server learns the change, then the
  // local subscriber gets the notice.
  const std::string user = h.newUser("1001");
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenA3", "1"));
  auto link = peerLink();
  link->send(makeFrame(802, {"3", "1002OTHER", "TENA3"},
                       fromLoginServer({{"_userid_", user}, {"_ssid_", "tenA3"}, {"_platform_", "1"},
                                        {"StatusDesc", "away"}}),
                       {}, 0, 9));
  Received chg = h.status.nextFor(769, "1002OTHER");
  ASSERT_TRUE(chg.frame);
  EXPECT_EQ(chg.frame->params_, std::vector<std::string>{"3"});
  EXPECT_EQ(chg.frame->headers_["_userid_"], "1002OTHER");
  EXPECT_EQ(chg.frame->headers_["_ssid_"], "TENA3");
  EXPECT_EQ(chg.frame->headers_["statusdesc"], "away");
  RequestBufferPtr got = client.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command_, 802);

  // A client may not send 802.
  client.send(makeFrame(802, {"3"}, fromLoginServer({}), {}, 0, 10));
  RequestBufferPtr r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params_, std::vector<std::string>{"302"});
}

TEST_F(AreaRoutingTest, SubscriptionToAnotherAreaSendsTheLoginFirst) {
  const std::string user = h.newUser("1001");
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenA4", "4"));
  client.send(makeFrame(768, {}, {}, "1002X@T;1002Y@T", 0, 3));
  Received login = h.area.next(771);
  ASSERT_TRUE(login.frame);
  EXPECT_EQ(login.frame->headers_["_userid_"], user);
  EXPECT_EQ(login.frame->headers_["_platform_"], "4");
  EXPECT_EQ(login.frame->headers_["connectiontype"], "LoginServer");
  Received sub = h.area.next(768);
  ASSERT_TRUE(sub.frame);
  EXPECT_EQ(sub.frame->content_, "1002X@T;1002Y@T");
  EXPECT_TRUE(h.status.noneFor(768, user));

  client.send(makeFrame(768, {}, {}, "1001X@T", 0, 4));
  ASSERT_TRUE(h.status.nextFor(768, user).frame);
  ASSERT_TRUE(h.org.nextFor(768, user).frame);
  client.send(makeFrame(768, {}, {}, {}, 0, 5));
  EXPECT_TRUE(h.status.noneFor(768, user));
}

}  // namespace
}  // namespace logintest
