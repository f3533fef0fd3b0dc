// Routing between areas: frames for another area's users go to that area's
// login server, and frames from it are relayed to the local backends.
#include "RigFixture.h"
#include "wexnetio/EdgeLogin.h"

namespace e2e {
namespace {

// Runs one login server of area 1001 between fake peers, which stand in for its backends and for
// the other area's login server. A test sends a frame from a client or a linked peer, takes it at
// the peer that should get it, replies there and reads the answer back at the sender. The tests
// with a single other area call startAreas first, since area_ is null until then. The group list
// test starts its own peers for each case, because it stops some of them.
class AreaTest : public RigTest {
 protected:
  // The peer starts before the rig because its port goes into the rig's edges, and the wait for
  // its login keeps a test from sending before the link is up. A failed ASSERT leaves only this
  // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void startAreas(const std::string& interconnect = "1") {
    area_ = LoginServerRig::peer("Area1002", "2");
    RigOptions o;
    o.areaId = "1001";
    o.interconnect = interconnect;
    o.extraEdges = {{"1002", "1002", area_->port(), 1}};
    START_RIG(o);
    ASSERT_TRUE(area_->waitLogins(1));
  }
  std::unique_ptr<FakePeer> area_;
};

TEST_F(AreaTest, AMessageToAnotherAreasUserGoesToItsLoginServerAndTheReplyComesBack) {
  ASSERT_NO_FATAL_FAILURE(startAreas());
  auto c = rig().loggedIn("10010400", "T1", "1");
  c->send(frame(601, {"10020001", "hello"}, {{"_send_platforms_", "x"}}, "text", 61));
  auto got = area_->take(601);
  ASSERT_TRUE(got);
  const auto& r = *got->request;
  EXPECT_EQ("LoginServer", header(r, "connectiontype"));
  EXPECT_EQ("10010400", header(r, "_userid_"));
  EXPECT_EQ("T1", header(r, "_ssid_"));
  EXPECT_EQ("1", header(r, "_platform_"));
  // The client sent "x" under this name, so "1;" shows that the server put its own value in place
  // of the client's.
  EXPECT_EQ("1;", header(r, "_send_platforms_"));
  EXPECT_EQ("text", r.content_);
  EXPECT_EQ(0u, rig().msg->count(601));
  area_->reply(*got, {"0", "mid"});
  auto back = c->read();
  ASSERT_TRUE(back);
  EXPECT_EQ(601, back->command_);
  EXPECT_EQ(61u, back->sequence_);
  // Local receivers and unconfigured areas.
  c->send(frame(601, {"10019999", "hi"}, {}, {}, 62));
  // The leading digits of the receiver pick the area: 10019999 is of 1001 and stays local,
  // 10020001 above went to 1002, and 10030001 below is of 1003, which has no edge.
  EXPECT_TRUE(rig().msg->take(601));
  // An area no login server of which is linked: the client hears so at once.
  c->send(frame(601, {"10030001", "hi"}, {}, {}, 63));
  auto refused = c->read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(601, refused->command_);
  EXPECT_EQ(63u, refused->sequence_);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"929"}, refused->params_);
  // Still the one frame from the start of the test: neither the local send nor the refused one
  // leaked to area 1002.
  EXPECT_EQ(1u, area_->count(601));
}

TEST_F(AreaTest, GroupCommandsFollowTheirArea) {
  ASSERT_NO_FATAL_FAILURE(startAreas());
  auto c = rig().loggedIn("10010401", "T1", "1");
  c->send(frame(405, {"g"}, {{"area_id", "1001"}}, {}, 1));
  EXPECT_TRUE(rig().group->take(405));
  // The group "g" is the same in both sends, so only area_id can have moved this one.
  c->send(frame(405, {"g"}, {{"area_id", "1002"}}, {}, 2));
  auto got = area_->take(405);
  ASSERT_TRUE(got);
  EXPECT_EQ("LoginServer", header(*got->request, "connectiontype"));
}

TEST_F(AreaTest, WithInterconnectionOffEverythingStaysLocal) {
  ASSERT_NO_FATAL_FAILURE(startAreas("0"));
  auto c = rig().loggedIn("10010402", "T1", "1");
  c->send(frame(601, {"10020001", "hello"}, {}, {}, 1));
  EXPECT_TRUE(rig().msg->take(601));
  // Checked after the local server took the frame, so the routing decision has already been made.
  EXPECT_EQ(0u, area_->count(601));
}

TEST_F(AreaTest, FramesFromAnotherAreasLoginServerAreRelayedToTheLocalBackend) {
  ASSERT_NO_FATAL_FAILURE(startAreas());
  auto link = rig().connect();
  // The test itself plays area 1002's login server here, and reads the accepting answer before it
  // sends any frame over the link.
  link->send(wextest::makeEdgeLogin("Area1002", "2", "link-1", kEdgeKey));
  auto answer = link->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(16, answer->command_);
  EXPECT_EQ(0, answer->flag_);
  link->send(frame(601, {"10010403", "hi"},
                   {{"ConnectionType", "LoginServer"}, {"_userid_", "10020001"}, {"_ssid_", "T1"},
                    {"_platform_", "1"}},
                   "B", 5150));
  auto got = rig().msg->take(601);
  ASSERT_TRUE(got);
  EXPECT_EQ("10020001", header(*got->request, "_userid_")) << "the sender's internal headers travel";
  EXPECT_EQ("B", got->request->content_);
  // The internal header is planted so that the last check of this test has something that must be
  // stripped.
  rig().msg->reply(*got, {"0"}, {{"_secret_", "s"}});
  auto back = link->read();
  ASSERT_TRUE(back);
  EXPECT_EQ(601, back->command_);
  EXPECT_EQ(5150u, back->sequence_);
  EXPECT_EQ(0, back->cipher_);
  EXPECT_TRUE(internalHeaders(*back).empty());
}

// The group list is asked of the local group server and of the centre area
// at once: the client gets exactly one answer, whichever of the two is
// away, and 929 only when both are.
TEST_F(AreaTest, TheGroupListAskedOfTwoIsAnsweredOnceWhicheverIsAway) {
  // An empty answer means that either server may win, as with both up the order of their replies
  // is not fixed.
  const struct {
    bool groupUp;
    bool centreUp;
    const char* answer;
  } cases[] = {{false, true, "centre"}, {true, false, "local"}, {false, false, "929"}, {true, true, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto centre = LoginServerRig::peer("Centre", "2");
    centre->on(400, FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r, {"centre"}); }));
    RigOptions o;
    o.interconnect = "1";
    o.extraEdges = {{"0", "0", centre->port(), 1}};
    START_RIG(o);
    // The link must be up before the centre is stopped below, so that the case covers a server
    // that went away, not one that never connected.
    ASSERT_TRUE(centre->waitLogins(1));
    rig().group->on(400, FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r, {"local"}); }));
    if (!c.groupUp) rig().group->stop();
    if (!c.centreUp) centre->stop();
    auto client = rig().loggedIn("10010404", "T1", "1");
    client->send(frame(400, {}, {}, {}, 9));
    auto r = client->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(400, r->command_);
    EXPECT_EQ(9u, r->sequence_);
    ASSERT_EQ(1u, r->params_.size());
    if (*c.answer)
      EXPECT_EQ(c.answer, r->params_[0]);
    else
      EXPECT_TRUE(r->params_[0] == "local" || r->params_[0] == "centre") << r->params_[0];
    EXPECT_EQ(std::string(c.answer) == "929" ? 1 : 0, r->flag_);
    EXPECT_TRUE(quiet(*client, Millis(1000))) << "a second answer";
  }
}

}  // namespace
}  // namespace e2e
