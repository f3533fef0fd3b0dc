// Client login through the organisation server, keep-alive, new connection,
// logout, the sign-off rule and the end of a session.
#include <thread>

#include "RigFixture.h"

namespace e2e {
namespace {

// Checks a session from login to its end from both sides: what a client reads back and what the
// fake status and organisation servers receive. Each test starts a rig of its own, so counts and
// sessions begin empty. A login (8) goes to the organisation server, whose scripted answer decides
// the outcome; the status server then hears 771 when a user comes online and 769 when a session is
// reported ended. Silence is proved by waiting a fixed time, so the order of the checks matters: a
// count of zero means little unless something has waited first.
class LoginTest : public RigTest {};

// The login flag makes a round trip: 4096 is sent as the sixth parameter, loginAnswer returns it
// as _loginflag_, the client must not see it, and the 771 must still carry it.
TEST_F(LoginTest, LoginIsForwardedAndItsReplyRelayedWithTheClientsSequence) {
  START_RIG();
  auto c = rig().connect();
  // One header of each kind: macaddr and custom must reach the organisation server unchanged,
  // while the forged _userid_ must be dropped. The body must be dropped as well.
  c->send(frame(8, loginParams("10010001", "T1", "1", "4096"),
                {{"macaddr", "AA-BB-CC"}, {"_userid_", "forged"}, {"custom", "c1"}}, "ignored body",
                77));
  auto fwd = rig().org->take(8);
  ASSERT_TRUE(fwd);
  EXPECT_EQ(loginParams("10010001", "T1", "1", "4096"), fwd->request->params_);
  EXPECT_EQ("AA-BB-CC", header(*fwd->request, "macaddr"));
  EXPECT_EQ("c1", header(*fwd->request, "custom"));
  EXPECT_EQ("127.0.0.1", header(*fwd->request, "_ip_"));
  EXPECT_FALSE(hasHeader(*fwd->request, "_userid_")) << "a client's internal header is not passed on";
  EXPECT_EQ("", fwd->request->content_);

  auto reply = c->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(8, reply->command_);
  EXPECT_EQ(77u, reply->sequence_);
  EXPECT_EQ(0, reply->flag_);
  EXPECT_EQ(0, reply->cipher_);
  EXPECT_EQ((std::vector<std::string>{"10010001", "T1", "10010001", displayName("10010001")}),
            reply->params_);
  EXPECT_EQ("welcome", header(*reply, "orgnote"));
  // loginAnswer adds _loginflag_, _token_ and orgnote; only the last lacks the underscores at both
  // ends, so only it may reach the client.
  EXPECT_TRUE(internalHeaders(*reply).empty()) << "_loginflag_ and _token_ stay at the server";

  // The status server learns that the user is online.
  auto online = rig().status->take(771);
  ASSERT_TRUE(online);
  EXPECT_EQ(std::vector<std::string>{"1"}, online->request->params_);
  EXPECT_EQ("T1", header(*online->request, "_ssid_"));
  EXPECT_EQ("10010001", header(*online->request, "_userid_"));
  EXPECT_EQ("1", header(*online->request, "_platform_"));
  EXPECT_EQ(displayName("10010001"), header(*online->request, "_username_"));
  EXPECT_EQ("AA-BB-CC", header(*online->request, "_mac_"));
  EXPECT_EQ("127.0.0.1", header(*online->request, "_ip_"));
  EXPECT_EQ("5.0.1", header(*online->request, "_clientver_"));
  EXPECT_EQ("4096", header(*online->request, "_loginflag_"));
  // The bound also pins the unit: a present-day time in microseconds since 1970 passes it, one in
  // milliseconds, about 1.7e12, does not.
  EXPECT_GT(std::stoll(header(*online->request, "_opertime_")), 1600000000000000LL);
}

TEST_F(LoginTest, ARefusedLoginIsRelayedAndLeavesTheConnectionLoggedOut) {
  START_RIG();
  auto c = rig().connect();
  // The "refused" prefix makes loginAnswer reply with 401 and flag 1.
  auto reply = rig().login(*c, "refused1", "T1", "1", {}, 12);
  ASSERT_TRUE(reply);
  EXPECT_EQ(8, reply->command_);
  EXPECT_EQ(12u, reply->sequence_);
  EXPECT_EQ(1, reply->flag_);
  EXPECT_EQ((std::vector<std::string>{"8", "401"}), reply->params_);
  // Besides proving the logged-out state, this waits 300 ms, which gives a wrongly sent 771 time
  // to show up before the count below.
  EXPECT_TRUE(keepAliveIgnored(*c, 13)) << "still not logged in";
  EXPECT_EQ(0u, rig().status->count(771));
}

TEST_F(LoginTest, ALoginWithTooFewParametersIsAnswered220) {
  START_RIG();
  auto c = rig().connect();
  // Six parameters, one fewer than loginParams sends: the client version is missing. The server
  // must answer by itself, without asking the organisation server.
  c->send(frame(8, {"a", "T1", "1", "x", "y", "0"}, {}, {}, 31));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(8, r->command_);
  EXPECT_EQ(31u, r->sequence_);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"220"}, r->params_);
  EXPECT_EQ(0u, rig().org->count(8));
}

TEST_F(LoginTest, KeepAliveIsAnsweredOnlyAfterLogin) {
  START_RIG();
  auto c = rig().connect();
  // Nothing may be left unread here, since the login below takes the next frame on the connection
  // as its reply.
  EXPECT_TRUE(keepAliveIgnored(*c, 5));
  ASSERT_TRUE(rig().login(*c, "10010002", "T1"));
  auto r = keepAlive(*c, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(113, r->command_);
  EXPECT_EQ(6u, r->sequence_);
  EXPECT_EQ(0, r->flag_);
  EXPECT_TRUE(r->params_.empty());
  // A content-length header is tolerated, as the frame may carry one even for an empty body; no
  // other header may appear.
  EXPECT_TRUE(r->headers_.empty() || (r->headers_.size() == 1 && hasHeader(*r, "content-length")));
}

TEST_F(LoginTest, AnUnknownCommandIsAnswered220WithItsOwnCode) {
  START_RIG();
  auto c = rig().connect();
  // The same connection is used for both passes, first logged out and then logged in, because the
  // answer must not depend on the login.
  for (int loggedIn = 0; loggedIn < 2; ++loggedIn) {
    if (loggedIn) {
      ASSERT_TRUE(rig().login(*c, "10010003", "T1"));
    }
    c->send(frame(999, {"x"}, {}, {}, 41));
    auto r = c->read();
    ASSERT_TRUE(r) << "logged in: " << loggedIn;
    EXPECT_EQ(999, r->command_);
    EXPECT_EQ(41u, r->sequence_);
    EXPECT_EQ(1, r->flag_);
    EXPECT_EQ(std::vector<std::string>{"220"}, r->params_);
    // 114 with a flag byte other than 5 gets no answer.
    c->send(frame(114, {}, {}, {}, 42, 0));
    EXPECT_TRUE(quiet(*c));
  }
  EXPECT_NE(std::string::npos,
            rig().output().find("!!!!!!!!!!!!!!!!!!!  UNKNOWN cmder  !!!!!!!!!!!!!!!!!!!"));
}

TEST_F(LoginTest, NewConnectionIsAnsweredLocallyWithSequenceZero) {
  START_RIG();
  auto c = rig().connect();
  c->send(frame(10, {"a", "b", "c", "d"}, {{"h", "v"}}, {}, 9));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(10, r->command_);
  EXPECT_EQ(0u, r->sequence_);
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), r->params_);
  // Four parameters are needed although only the first three come back, so three are refused.
  c->send(frame(10, {"a", "b", "c"}, {}, {}, 10));
  r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"220"}, r->params_);
}

// Platforms 1 and 4 fall in different classes, so the second login leaves the first alone; the
// third, again on platform 1, ends pc1 and must leave mob untouched.
TEST_F(LoginTest, PerClassTenantSignsOffOnlyTheSessionOfTheSameClass) {
  START_RIG();  // T1: sflag 4
  auto pc1 = rig().loggedIn("10010010", "T1", "1");
  auto mob = rig().loggedIn("10010010", "T1", "4");
  EXPECT_TRUE(quiet(*pc1)) << "another class stays";
  auto pc2 = rig().loggedIn("10010010", "T1", "1");
  auto off = pc1->read();
  ASSERT_TRUE(off);
  EXPECT_EQ(810, off->command_);
  EXPECT_EQ(std::vector<std::string>{"1"}, off->params_);
  EXPECT_TRUE(quiet(*mob));
  // The signed-off connection stays open but counts as logged out.
  EXPECT_TRUE(keepAliveIgnored(*pc1, 3));
  // Unlike the keep-alive, which is met with silence, a request on a logged-out connection gets an
  // explicit 302.
  pc1->send(frame(201, {"x"}, {}, {}, 4));
  auto refused = pc1->read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(201, refused->command_);
  EXPECT_EQ(std::vector<std::string>{"302"}, refused->params_);
  // Per-class sign-off does not end the session at the status server.
  EXPECT_EQ(0u, rig().status->count(769));
}

TEST_F(LoginTest, PerUserTenantSignsOffEverySessionAndReportsTheEnd) {
  START_RIG();  // T2: sflag 0
  auto pc = rig().loggedIn("10010020", "T2", "1");
  auto mob = rig().loggedIn("10010020", "T2", "4");
  auto off = pc->read();
  ASSERT_TRUE(off);
  EXPECT_EQ(810, off->command_);
  EXPECT_EQ(std::vector<std::string>{"1"}, off->params_);
  auto gone = rig().status->take(769);
  ASSERT_TRUE(gone);
  EXPECT_EQ(std::vector<std::string>{"0"}, gone->request->params_);
  // Platform 1 identifies the session that was signed off; 4 would mean that the newcomer had been
  // reported instead.
  EXPECT_EQ("1", header(*gone->request, "_platform_"));
  EXPECT_EQ("10010020", header(*gone->request, "_userid_"));
  auto out = rig().org->take(11);
  ASSERT_TRUE(out);
  EXPECT_EQ("1", header(*out->request, "_platform_"));
  EXPECT_EQ("T2", header(*out->request, "_ssid_"));
}

// NOFLAGS is not among the rig's tenants, so the answer to 118 has no entry for it. Were it
// treated per user like T2, the login on platform 5 would send pc an 810.
TEST_F(LoginTest, ATenantUnknownToTheFlagsCountsAsPerClass) {
  START_RIG();
  auto pc = rig().loggedIn("10010030", "NOFLAGS", "1");
  auto mob = rig().loggedIn("10010030", "NOFLAGS", "5");
  EXPECT_TRUE(quiet(*pc));
  auto r = keepAlive(*pc, 8);
  ASSERT_TRUE(r);
  EXPECT_EQ(113, r->command_);
}

TEST_F(LoginTest, LogoutIsAnsweredAtOnceAndToldToTheOrganisationAndStatusServers) {
  START_RIG();
  auto c = rig().loggedIn("10010040", "T1", "1");
  // The client claims platform 9, but both backends must see 1, the platform it logged in with;
  // the ordinary header "why" passes through.
  c->send(frame(11, {"bye"}, {{"why", "done"}, {"_platform_", "9"}}, {}, 90));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(11, r->command_);
  EXPECT_NE(90u, r->sequence_) << "the answer has a sequence number of its own";
  EXPECT_EQ(std::vector<std::string>{"bye"}, r->params_);
  for (FakePeer* p : {rig().org.get(), rig().status.get()}) {
    auto f = p->take(11);
    ASSERT_TRUE(f);
    EXPECT_EQ("T1", header(*f->request, "_ssid_"));
    EXPECT_EQ("10010040", header(*f->request, "_userid_"));
    EXPECT_EQ("1", header(*f->request, "_platform_"));
    EXPECT_EQ("127.0.0.1", header(*f->request, "_ip_"));
    EXPECT_EQ("done", header(*f->request, "why"));
  }
  // Neither backend answers 11; a logout that worked must not end in a 929
  // when the forwarded copies lapse, and the keep-alive is not answered.
  EXPECT_TRUE(keepAliveIgnored(*c, 91, Millis(rig().options_.requestTimeoutMs + 1500)));
}

TEST_F(LoginTest, ADroppedClientIsReportedToTheStatusAndOrganisationServers) {
  START_RIG();
  auto c = rig().loggedIn("10010050", "T1", "4", {{"macaddr", "M1"}});
  // The connection closes without a logout, so what follows comes from the session the server
  // kept: M1, for one, was sent only as macaddr at login and returns as _mac_.
  c->close();
  auto chg = rig().status->take(769);
  ASSERT_TRUE(chg);
  EXPECT_EQ(std::vector<std::string>{"0"}, chg->request->params_);
  EXPECT_EQ("T1", header(*chg->request, "_ssid_"));
  EXPECT_EQ("10010050", header(*chg->request, "_userid_"));
  EXPECT_EQ("4", header(*chg->request, "_platform_"));
  EXPECT_EQ(displayName("10010050"), header(*chg->request, "_username_"));
  EXPECT_EQ("M1", header(*chg->request, "_mac_"));
  auto out = rig().org->take(11);
  ASSERT_TRUE(out);
  // With no client logout to copy from, this 11 carries no parameters and its headers alone
  // identify the session.
  EXPECT_TRUE(out->request->params_.empty());
  EXPECT_EQ("T1", header(*out->request, "_ssid_"));
  EXPECT_EQ("10010050", header(*out->request, "_userid_"));
  EXPECT_EQ("4", header(*out->request, "_platform_"));
}

}  // namespace
}  // namespace e2e
