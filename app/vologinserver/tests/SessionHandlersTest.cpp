// Login, logout, the sign-off rule and the end of a session, through real
// sockets against the handlers running in this process.
#include "SessionHandlers.h"

#include "LoginTestHarness.h"

namespace logintest {
namespace {

using TorvikServer::WexCommon::TenantFlags;

// Drives login, logout, sign-off and lost connections from real client sockets, with the
// organisation and status servers played by TestBackends. A login travels as command 8 to the
// organisation server, its scripted reply goes back to the client, and the status server then gets
// a 771. Tests of that exchange script it by hand; the others call h.login, which also consumes
// the 771. The end of a session shows as 769 at the status server and 11 at the organisation
// server, and the connection table and user cache are checked under the key user@TENANT, tenant in
// upper case.
class SessionHandlersTest : public LoginHandlersTest {
 protected:
  // Looks the name up with find, because operator[] would add an empty entry and make an absent
  // header look like an empty one. Names are given in lower case, the form in which received
  // headers are stored.
  std::string header(const RequestBufferPtr& f, const std::string& name) {
    const auto it = f->headers_.find(name);
    return it == f->headers_.end() ? std::string("<absent>") : it->second;
  }
};

TEST_F(SessionHandlersTest, LoginIsForwardedAndTheAnswerRelayedWithoutInternalHeaders) {
  FrameClient client(h.port);
  const std::string user = h.newUser();
  // Two of these headers are ones a client must not be able to set: _userid_ and ConnectionType.
  // Both have to be gone from the forwarded frame, while macaddr passes.
  client.send(makeFrame(8, {user + "@login", "tenA", "1", "p4", "p5", "0", "9.9"},
                        {{"macaddr", "M1"}, {"_userid_", "FORGED"}, {"ConnectionType", "LoginServer"}},
                        {}, 0, 4711));
  Received fwd = h.org.next(8);
  ASSERT_TRUE(fwd.frame);
  EXPECT_EQ(fwd.frame->params_.size(), 7u);
  EXPECT_EQ(header(fwd.frame, "macaddr"), "M1");
  EXPECT_EQ(header(fwd.frame, "_ip_"), "127.0.0.1");
  EXPECT_EQ(header(fwd.frame, "_userid_"), "<absent>");
  EXPECT_EQ(header(fwd.frame, "connectiontype"), "<absent>");
  // The forwarded request runs under a number of the login server's own. The client's 4711 is put
  // back when the answer is relayed, as checked below.
  EXPECT_NE(fwd.frame->sequence_, 4711u);

  // The fourth parameter, Ann, is the name that later appears as _username_ in the 771.
  h.org.reply(fwd, {user, "tenA", user + "@login", "Ann"},
              {{"_loginflag_", "0"}, {"_token_", "T"}, {"Welcome", "yes"}});
  RequestBufferPtr answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command_, 8);
  EXPECT_EQ(answer->sequence_, 4711u);
  EXPECT_EQ(answer->flag_, 0);
  EXPECT_EQ(answer->params_[0], user);
  EXPECT_EQ(header(answer, "welcome"), "yes");
  // The underscore headers of the reply are for the login server alone; Welcome reaches the
  // client.
  EXPECT_EQ(header(answer, "_token_"), "<absent>");
  EXPECT_EQ(header(answer, "_loginflag_"), "<absent>");

  Received online = h.status.nextFor(771, user);
  ASSERT_TRUE(online.frame);
  // 1 reports the user online; the 769 at the end of a session carries 0 instead.
  EXPECT_EQ(online.frame->params_, std::vector<std::string>{"1"});
  EXPECT_EQ(header(online.frame, "_userid_"), user);
  EXPECT_EQ(header(online.frame, "_ssid_"), "TENA");
  EXPECT_EQ(header(online.frame, "_platform_"), "1");
  EXPECT_EQ(header(online.frame, "_username_"), "Ann");
  // The MAC comes from the macaddr header of the login and the version 9.9 from its seventh
  // parameter, so both must be kept until the reply arrives.
  EXPECT_EQ(header(online.frame, "_mac_"), "M1");
  EXPECT_EQ(header(online.frame, "_clientver_"), "9.9");

  // Keep-alive is answered once logged in.
  client.send(makeFrame(113, {}, {}, {}, 0, 77));
  RequestBufferPtr alive = client.read();
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->command_, 113);
  EXPECT_EQ(alive->sequence_, 77u);
}

TEST_F(SessionHandlersTest, RefusedLoginIsRelayedAndNothingRegistered) {
  FrameClient client(h.port);
  const std::string user = h.newUser();
  client.send(makeFrame(8, {user, "tenA", "1", "p4", "p5", "0", "9.9"}, {}, {}, 0, 5));
  Received fwd = h.org.next(8);
  ASSERT_TRUE(fwd.frame);
  // The last argument sets the flag to 1, which marks the reply as an error; the client must see
  // that flag and the code 507 unchanged.
  h.org.reply(fwd, {"507"}, {{"_token_", "x"}}, {}, 1);
  RequestBufferPtr answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->flag_, 1);
  EXPECT_EQ(answer->params_, std::vector<std::string>{"507"});
  EXPECT_TRUE(h.status.noneFor(771, user));
  // The login was sent with tenA, but connections are registered under the upper-case tenant; a
  // lookup with tenA could find nothing for the wrong reason.
  EXPECT_TRUE(NetIO::instance().userConnections(user + "@TENA").empty());
}

TEST_F(SessionHandlersTest, UnloggedConnectionGetsNoKeepAliveAndShortRequestsGet220) {
  FrameClient client(h.port);
  client.send(makeFrame(113, {}, {}, {}, 0, 3));
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));

  // The 8 has six parameters where a full login has seven, and the 10 has three where the next
  // test sends four.
  const struct {
    uint16_t command;
    std::vector<std::string> params;
  } shortOnes[] = {{8, {"a", "b", "c", "d", "e", "f"}}, {10, {"a", "b", "c"}}, {999, {}}};
  for (const auto& c : shortOnes) {
    // One sequence number serves all cases, since each answer is read before the next request goes
    // out.
    client.send(makeFrame(c.command, c.params, {}, {}, 0, 90));
    RequestBufferPtr r = client.read();
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->command_, c.command);
    EXPECT_EQ(r->flag_, 1);
    EXPECT_EQ(r->sequence_, 90u);
    EXPECT_EQ(r->params_, std::vector<std::string>{"220"});
  }
  // 114 without flag 5 gets nothing.
  client.send(makeFrame(114, {}, {}, {}, 0, 91));
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
}

TEST_F(SessionHandlersTest, NewConnectionEchoesThreeParametersWithSequenceZero) {
  FrameClient client(h.port);
  client.send(makeFrame(10, {"a", "b", "c", "d"}, {}, {}, 0, 12));
  RequestBufferPtr r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_, 10);
  // The sequence 12 is not echoed, unlike in other answers, and the fourth parameter d is dropped.
  EXPECT_EQ(r->sequence_, 0u);
  EXPECT_EQ(r->flag_, 0);
  EXPECT_EQ(r->params_, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SessionHandlersTest, PerClassModeSignsOffTheSamePlatformClassOnly) {
  // The tenant is unknown to the tenant flags: one session per class.
  const std::string user = h.newUser();
  // Platforms 1 and 2 fall in one class and 6 in another, so the third login displaces the first
  // and leaves web alone.
  FrameClient first(h.port), web(h.port), second(h.port);
  ASSERT_TRUE(h.login(first, user, "tenB", "1"));
  ASSERT_TRUE(h.login(web, user, "tenB", "6"));
  ASSERT_TRUE(h.login(second, user, "tenB", "2"));
  RequestBufferPtr off = first.read();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->command_, 810);
  // The parameter is the platform of the displaced session, 1, not the 2 of the login that
  // displaced it.
  EXPECT_EQ(off->params_, std::vector<std::string>{"1"});
  EXPECT_FALSE(web.read(std::chrono::milliseconds(200)));
  // Nothing is reported for the displaced session in this mode.
  EXPECT_TRUE(h.status.noneFor(769, user));
  EXPECT_TRUE(h.org.noneFor(11, user));
  // The displaced connection stays open but is no longer logged in.
  first.send(makeFrame(201, {"x"}, {}, {}, 0, 8));
  // Getting any answer shows the socket is still open; the 302 shows the session is gone.
  RequestBufferPtr refused = first.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->params_, std::vector<std::string>{"302"});
}

TEST_F(SessionHandlersTest, PerUserModeSignsOffEverySessionAndReportsIt) {
  TenantFlags flags;
  flags.sflag = 0;
  // Set before the logins, because the rule is applied when the second one succeeds.
  ServerConfig::instance().setTenantFlags("TENC", flags);
  const std::string user = h.newUser();
  FrameClient mobile(h.port), desk(h.port);
  ASSERT_TRUE(h.login(mobile, user, "tenC", "4"));
  ASSERT_TRUE(h.login(desk, user, "tenC", "1"));
  RequestBufferPtr off = mobile.read();
  ASSERT_TRUE(off);
  EXPECT_EQ(off->command_, 810);
  EXPECT_EQ(off->params_, std::vector<std::string>{"4"});
  // Here the displaced session is reported, with its own platform 4, to both servers; in the mode
  // per class neither hears of it.
  Received offline = h.status.nextFor(769, user);
  ASSERT_TRUE(offline.frame);
  EXPECT_EQ(offline.frame->params_, std::vector<std::string>{"0"});
  EXPECT_EQ(offline.frame->headers_["_platform_"], "4");
  Received out = h.org.nextFor(11, user);
  ASSERT_TRUE(out.frame);
  EXPECT_EQ(out.frame->headers_["_userid_"], user);
}

TEST_F(SessionHandlersTest, SecondLoginOnTheSameConnectionIsSwallowed) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenD", "1"));
  client.send(makeFrame(8, {user, "tenD", "1", "p4", "p5", "0", "9.9"}, {}, {}, 0, 33));
  // The second login still goes to the organisation server. Only its successful reply is withheld
  // from the client, so h.login, which waits for that reply, does not fit here.
  Received fwd = h.org.next(8);
  ASSERT_TRUE(fwd.frame);
  h.org.reply(fwd, {user, "tenD", user, "Name"}, {{"_loginflag_", "0"}});
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
}

TEST_F(SessionHandlersTest, LogoutEchoesAndEndsOnlyItsOwnClass) {
  const std::string user = h.newUser();
  FrameClient pc1(h.port), web(h.port);
  ASSERT_TRUE(h.login(pc1, user, "tenE", "1"));
  ASSERT_TRUE(h.login(web, user, "tenE", "6"));
  // The forged _ssid_ must not come back in the echo, nor reach the backends, which get TENE from
  // the session.
  pc1.send(makeFrame(11, {"bye"}, {{"note", "n"}, {"_ssid_", "X"}}, {}, 0, 21));
  RequestBufferPtr echo = pc1.read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->command_, 11);
  EXPECT_EQ(echo->params_, std::vector<std::string>{"bye"});
  EXPECT_EQ(echo->headers_.count("_ssid_"), 0u);
  // The session has ended by the time the echo arrives: a keep-alive sent
  // at once is one of a connection that is not logged in.
  EXPECT_EQ(NetIO::instance().userConnections(user + "@TENE").size(), 1u);
  pc1.send(makeFrame(113, {}, {}, {}, 0, 22));
  EXPECT_FALSE(pc1.read(std::chrono::milliseconds(200)));
  // Both servers hear of a logout as command 11, filled in from the session and not from the
  // client's frame.
  for (TestBackend* b : {&h.org, &h.status}) {
    Received out = b->nextFor(11, user);
    ASSERT_TRUE(out.frame);
    EXPECT_EQ(out.frame->headers_["_userid_"], user);
    EXPECT_EQ(out.frame->headers_["_ssid_"], "TENE");
    EXPECT_EQ(out.frame->headers_["_platform_"], "1");
    EXPECT_EQ(out.frame->headers_["_ip_"], "127.0.0.1");
  }
  const auto left = NetIO::instance().userConnections(user + "@TENE");
  ASSERT_EQ(left.size(), 1u);
  // The session left over is the web one, so the logout went by class and not by user.
  EXPECT_EQ(left[0]->sessionType(), "6");
}

TEST_F(SessionHandlersTest, LogoutWithoutLoginIsOnlyEchoed) {
  FrameClient client(h.port);
  client.send(makeFrame(11, {}, {}, {}, 0, 2));
  ASSERT_TRUE(client.read());
  // Frames of other tests' users may come and go; none is for a user "".
  EXPECT_TRUE(h.org.noneFor(11, ""));
  EXPECT_TRUE(h.status.noneFor(11, ""));
  // This is the key that an empty user and an empty tenant would form.
  EXPECT_FALSE(TorvikServer::VOLoginServer::UserDataCacheMgr::instance().GetUserData("@"));
}

TEST_F(SessionHandlersTest, DroppedClientIsReportedAndAKeptMobileSessionStaysCached) {
  using TorvikServer::VOLoginServer::UserDataCacheMgr;
  const std::string user = h.newUser();
  {
    FrameClient mobile(h.port);
    // Login flag 4096 on mobile platform 4 is the case in which the cached session outlives its
    // connection. Leaving the block drops the client with no logout sent.
    ASSERT_TRUE(h.login(mobile, user, "tenF", "4", 1, "4096"));
  }
  Received offline = h.status.nextFor(769, user);
  ASSERT_TRUE(offline.frame);
  EXPECT_EQ(offline.frame->params_, std::vector<std::string>{"0"});
  // Both reports are awaited before the cache is read, as the drop is handled on other threads.
  Received out = h.org.nextFor(11, user);
  ASSERT_TRUE(out.frame);
  const auto record = UserDataCacheMgr::instance().GetUserData(user + "@TENF");
  ASSERT_TRUE(record);
  ASSERT_EQ(record->platforms.count("4"), 1u);
  EXPECT_EQ(record->platforms.at("4").keptOffline, 1);
  // The cached status stays at 1 although the status server was told 0; keptOffline tells such a
  // session from a connected one.
  EXPECT_EQ(record->platforms.at("4").status, "1");

  const std::string other = h.newUser();
  {
    FrameClient desk(h.port);
    ASSERT_TRUE(h.login(desk, other, "tenF", "1"));
  }
  ASSERT_TRUE(h.status.nextFor(769, other).frame);
  ASSERT_TRUE(h.org.nextFor(11, other).frame);
  // With login flag 0 on platform 1 nothing is kept, and as this was the user's only session the
  // whole record goes.
  EXPECT_FALSE(UserDataCacheMgr::instance().GetUserData(other + "@TENF"));
}

}  // namespace
}  // namespace logintest
