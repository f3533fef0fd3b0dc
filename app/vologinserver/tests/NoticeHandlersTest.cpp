// Notices from the backends: delivery by platform, what goes on to the
// status server, sign-off and the single-platform notices.
#include "NoticeHandlers.h"

#include "LoginTestHarness.h"

namespace logintest {
namespace {

using TorvikServer::WexCommon::TenantFlags;

// Sends notices as a backend would and checks who sees them: a logged-in client, the status server
// or nobody. Each test logs its clients in through the shared harness, sends one frame from a
// TestBackend on link 0, then reads the client socket and the status backend. The backends live as
// long as the test program, and checks such as none(800) name no user, so each test takes the
// handed-on frames it causes and works with fresh user ids.
class NoticeHandlersTest : public LoginHandlersTest {
 protected:
  ResponseBuffer notice(uint16_t command, const std::string& user, const std::string& tenant,
                        std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> headers = {{"_userid_", user}, {"_ssid_", tenant}, {"note", "n"}};
    // Assigned, not inserted, so an extra header replaces a default of the same name.
    for (auto& e : extra) headers[e.first] = e.second;
    return makeFrame(command, {"p1"}, headers, "nbody", 0, 0);
  }
};

TEST_F(NoticeHandlersTest, DeliveredOnTheNamedPlatformsAndTheRestHandedOn) {
  const std::string user = h.newUser();
  FrameClient pc(h.port);
  ASSERT_TRUE(h.login(pc, user, "tenN", "1"));
  // The tenant is written tenn here and tenN at login: finding the session must not depend on its
  // case.
  h.msg.send(0, notice(800, user, "tenn", {{"_resource_type_", "3"}}));
  RequestBufferPtr got = pc.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command_, 800);
  EXPECT_EQ(got->params_, std::vector<std::string>{"p1"});
  EXPECT_EQ(got->content_, "nbody");
  EXPECT_EQ(got->headers_["note"], "n");
  // Names starting with an underscore, such as the _userid_ and _ssid_ sent above, stay between
  // the servers; note passes.
  for (const auto& hd : got->headers_) EXPECT_NE(hd.first.front(), '_') << hd.first;
  Received handed = h.status.next(800);
  ASSERT_TRUE(handed.frame);
  // The notice came with 3; the pc client has been served, so only the remaining 2 goes on.
  EXPECT_EQ(handed.frame->headers_["_resource_type_"], "2");
  EXPECT_EQ(handed.frame->headers_["_userid_"], user);
  // The first 800 was taken above, so silence now shows it was handed on just once.
  EXPECT_TRUE(h.status.none(800));
}

TEST_F(NoticeHandlersTest, DirectNoticesAreNeverHandedOn) {
  const std::string user = h.newUser();
  FrameClient mob(h.port);
  ASSERT_TRUE(h.login(mob, user, "tenO", "5"));
  // The same resource type 3 leaves a rest to hand on in the test above; _direct_trans_ suppresses
  // that.
  h.msg.send(0, notice(800, user, "tenO", {{"_resource_type_", "3"}, {"_direct_trans_", "1"}}));
  ASSERT_TRUE(mob.read());
  EXPECT_TRUE(h.status.none(800));
}

TEST_F(NoticeHandlersTest, PlatformNoticeKeepsAllHeadersAndTheTenantsCipher) {
  TenantFlags flags;
  flags.msgencrypt = 1;
  // The flags go in under the upper-case tenant although login and notice say tenP. They stay in
  // the process-wide configuration, so no other test here uses this tenant.
  ServerConfig::instance().setTenantFlags("TENP", flags);
  const std::string user = h.newUser();
  FrameClient pc(h.port);
  ASSERT_TRUE(h.login(pc, user, "tenP", "1"));
  h.msg.send(0, notice(820, user, "tenP", {{"_resource_type_", "0"}, {"_platform_", "1"}}));
  RequestBufferPtr got = pc.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cipher_, 1);
  // Unlike an 800 notice, an 820 reaches the client with its underscore headers.
  EXPECT_EQ(got->headers_["_userid_"], user);
  // Not connected on that platform: handed on once, unchanged.
  h.msg.send(0, notice(820, user, "tenP", {{"_platform_", "4"}}));
  Received handed = h.status.next(820);
  ASSERT_TRUE(handed.frame);
  EXPECT_EQ(handed.frame->headers_["_platform_"], "4");
}

TEST_F(NoticeHandlersTest, ExtendedNoticesFindTheirSessionOrAreLost) {
  const std::string user = h.newUser();
  FrameClient pc(h.port);
  ASSERT_TRUE(h.login(pc, user, "tenQ", "1"));
  h.org.send(0, notice(831, user, "tenQ", {{"_platform_", "1"}}));
  RequestBufferPtr got = pc.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command_, 831);
  // This user never logged in. The notice is dropped, where an 820 without a session goes to the
  // status server.
  h.org.send(0, notice(831, h.newUser(), "tenQ", {{"_platform_", "1"}}));
  EXPECT_TRUE(h.status.none(831));
}

TEST_F(NoticeHandlersTest, SignOffNoticeFollowsTheTenantRule) {
  const struct {
    int64_t sflag;
    bool mobileSignedOff;
  } cases[] = {{4, false}, {0, true}};
  int n = 0;
  for (const auto& c : cases) {
    // A tenant for each case, TENR1 and TENR2, keeps the flags of one case out of the other.
    const std::string tenant = "TENR" + std::to_string(++n);
    TenantFlags flags;
    flags.sflag = c.sflag;
    ServerConfig::instance().setTenantFlags(tenant, flags);
    const std::string user = h.newUser();
    FrameClient pc(h.port), mob(h.port);
    ASSERT_TRUE(h.login(pc, user, tenant, "1"));
    if (c.sflag == 0) {
      // One session per user: the mobile login displaced the pc one; log
      // pc in again on the rule that allows both for this check.
      flags.sflag = 4;
      ServerConfig::instance().setTenantFlags(tenant, flags);
    }
    ASSERT_TRUE(h.login(mob, user, tenant, "4"));
    // Both clients are logged in by now, so the rule under test can be put back. It must be in
    // force before the notice is sent: with 4 only the pc is signed off, with 0 the mobile goes
    // too.
    flags.sflag = c.sflag;
    ServerConfig::instance().setTenantFlags(tenant, flags);
    h.status.send(0, notice(810, user, tenant, {{"_platform_", "1"}}));
    RequestBufferPtr off = pc.read();
    ASSERT_TRUE(off) << tenant;
    EXPECT_EQ(off->command_, 810);
    EXPECT_EQ(off->params_, std::vector<std::string>{"1"});
    // Where no sign-off is due this read has to run out, hence the short limit.
    RequestBufferPtr mobOff = mob.read(std::chrono::milliseconds(300));
    EXPECT_EQ(static_cast<bool>(mobOff), c.mobileSignedOff) << tenant;
    if (mobOff) {
      // Each client is told its own platform, so the mobile gets 4 although the notice named 1.
      EXPECT_EQ(mobOff->params_, std::vector<std::string>{"4"});
    }
  }
}

TEST_F(NoticeHandlersTest, SignOffForAUserNotHeldHereIsAnsweredWith302) {
  const std::string user = h.newUser();
  ResponseBuffer off = notice(810, user, "tenR", {{"_platform_", "1"}});
  // notice() leaves the sequence at 0; a distinct number shows that the answer carries it back.
  off.sequence_ = 4242;
  h.status.send(0, off);
  Received answer = h.status.next(810);
  ASSERT_TRUE(answer.frame);
  EXPECT_EQ(answer.link, 0) << "on the link the notice came on";
  EXPECT_EQ(answer.frame->flag_, 1);
  EXPECT_EQ(answer.frame->sequence_, 4242u);
  EXPECT_EQ(answer.frame->params_, std::vector<std::string>{"302"});
}

TEST_F(NoticeHandlersTest, UserInformationGoesToTheStatusServerOnly) {
  const std::string user = h.newUser();
  FrameClient pc(h.port);
  ASSERT_TRUE(h.login(pc, user, "tenS", "1"));
  h.org.send(0, notice(806, user, "tenS"));
  Received handed = h.status.next(806);
  ASSERT_TRUE(handed.frame);
  EXPECT_EQ(handed.frame->headers_["_userid_"], user);
  // Checked after the status server has its copy, when the handler has already dealt with the
  // notice.
  EXPECT_FALSE(pc.read(std::chrono::milliseconds(200)));
}

TEST_F(NoticeHandlersTest, UsersStatusNoticeReachesTheNamedSessionOnly) {
  const std::string user = h.newUser();
  FrameClient pc(h.port);
  ASSERT_TRUE(h.login(pc, user, "tenU", "1"));
  h.status.send(0, notice(817, user, "tenU", {{"_platform_", "4"}, {"DataZip", "0"}}));
  // The user is connected, but on platform 1 and not 4, so the notice must not fall back to that
  // session.
  EXPECT_FALSE(pc.read(std::chrono::milliseconds(200)));
  h.status.send(0, notice(817, user, "tenU", {{"_platform_", "1"}, {"DataZip", "0"}}));
  RequestBufferPtr got = pc.read();
  ASSERT_TRUE(got);
  // The notice's own parameter p1 is replaced by the tenant, in the case the notice used.
  EXPECT_EQ(got->params_, std::vector<std::string>{"tenU"});
  EXPECT_EQ(got->headers_["datazip"], "0");
  // Only chosen headers survive: datazip does, note does not, though an 800 notice would deliver
  // it.
  EXPECT_EQ(got->headers_.count("note"), 0u);
  EXPECT_EQ(got->content_, "nbody");
}

TEST_F(NoticeHandlersTest, TypingGoesToTheFirstPcSessionOrTheStatusServer) {
  const std::string sender = h.newUser(), peer = h.newUser();
  FrameClient a(h.port), peerMob(h.port), peerPc(h.port);
  ASSERT_TRUE(h.login(a, sender, "tenW", "1"));
  a.send(makeFrame(128, {}, {{"Chater", peer + "@tenw"}}, "typing", 0, 5));
  Received handed = h.status.next(805);
  ASSERT_TRUE(handed.frame);
  EXPECT_EQ(handed.frame->sequence_, 0u);
  // The client named the peer as chater; the receiver must see the sender there, with the tenant
  // in upper case. The sequence 5 is likewise not passed on.
  EXPECT_EQ(handed.frame->headers_["chater"], sender + "@TENW");

  ASSERT_TRUE(h.login(peerMob, peer, "tenW", "4"));
  a.send(makeFrame(128, {}, {{"Chater", peer + "@tenw"}}, "typing", 0, 6));
  // A peer connected only by mobile gets nothing, and since the peer is held here the status
  // server is not asked either.
  EXPECT_FALSE(peerMob.read(std::chrono::milliseconds(200)));
  EXPECT_TRUE(h.status.none(805));
  ASSERT_TRUE(h.login(peerPc, peer, "tenW", "2"));
  a.send(makeFrame(128, {}, {{"Chater", peer + "@tenw"}}, "typing", 0, 7));
  RequestBufferPtr got = peerPc.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command_, 805);
  // This is the sender's platform: the receiving session logged in as 2.
  EXPECT_EQ(got->headers_["_platform_"], "1");
  EXPECT_EQ(got->headers_["chater"], sender + "@TENW");
  // The sender gets no answer.
  EXPECT_FALSE(a.read(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace logintest
