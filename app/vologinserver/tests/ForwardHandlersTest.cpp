// Forwarding by server type and the relay of the replies, through real
// sockets against the handlers running in this process.
#include "ForwardHandlers.h"

#include "LoginTestHarness.h"
#include "wexnetio/EdgePeriods.h"

namespace logintest {
namespace {

using TorvikServer::WexCommon::TenantFlags;

// Drives the login server through real client sockets while the harness backends play the
// organisation, status, message, group, push and file servers. A typical test logs a client in,
// sends a frame, takes the forwarded frame from the expected backend, replies to that very frame
// and reads what comes back to the client. Tenant flags, timer periods and the edge clock are
// shared by the whole process, so each test that logs in uses its own tenant names and fresh
// users.
class ForwardHandlersTest : public LoginHandlersTest {};

TEST_F(ForwardHandlersTest, CommandsThatNeedALoginAreRefusedBeforeIt) {
  FrameClient client(h.port);
  // One connection serves the whole list: each refusal is read before the next command goes out,
  // so a missing or doubled answer shows up as a wrong command number.
  for (uint16_t command : {201, 12, 100, 129, 600, 601, 603, 400, 640, 902, 769, 768, 128, 624}) {
    client.send(makeFrame(command, {"x"}, {}, "body", 0, 55));
    RequestBufferPtr r = client.read();
    ASSERT_TRUE(r) << command;
    EXPECT_EQ(r->command_, command);
    EXPECT_EQ(r->flag_, 1);
    EXPECT_EQ(r->sequence_, 55u);
    EXPECT_EQ(r->params_, std::vector<std::string>{"302"}) << command;
  }
  // One command each for the organisation, message and file server shows that the refusal is made
  // locally and the frame is not passed on as well.
  EXPECT_TRUE(h.org.none(201));
  EXPECT_TRUE(h.msg.none(601));
  EXPECT_TRUE(h.file.none(624));
}

TEST_F(ForwardHandlersTest, SmsCodeGoesOutBeforeLoginWithoutInternalHeaders) {
  FrameClient client(h.port);
  // Two forged internal headers travel with one ordinary header. Only "kind" may pass as sent;
  // "_ip_" must come out as the loopback address the test connects from, not 10.9.9.9.
  client.send(makeFrame(32, {"13800000000"}, {{"kind", "k"}, {"_userid_", "FORGED"}, {"_ip_", "10.9.9.9"}}, {}, 0, 6));
  Received fwd = h.org.next(32);
  ASSERT_TRUE(fwd.frame);
  EXPECT_EQ(fwd.frame->params_, std::vector<std::string>{"13800000000"});
  EXPECT_EQ(fwd.frame->headers_.count("kind"), 1u);
  // The client's address as this server saw it is the one internal header.
  EXPECT_EQ(fwd.frame->headers_.at("_ip_"), "127.0.0.1");
  for (const auto& hd : fwd.frame->headers_) {
    if (hd.first != "_ip_") {
      EXPECT_FALSE(hd.first.front() == '_') << hd.first;
    }
  }
  // The reply's own underscore header must be stripped too, and sequence 6 restored for the
  // client.
  h.org.reply(fwd, {"0"}, {{"_x_", "1"}});
  RequestBufferPtr r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sequence_, 6u);
  EXPECT_EQ(r->cipher_, 0);
  EXPECT_EQ(r->headers_.count("_x_"), 0u);
}

TEST_F(ForwardHandlersTest, ForwardCarriesTheServersIdentityNeverTheClients) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenG", "1", 1, "0", "Gil"));
  // "_userid_" is replaced by the id of the login, while "groupid", having no leading underscore,
  // passes unchanged.
  client.send(makeFrame(405, {"g1"}, {{"_userid_", "FORGED"}, {"groupid", "G"}}, "payload", 0, 31));
  Received fwd = h.group.next(405);
  ASSERT_TRUE(fwd.frame);
  EXPECT_EQ(fwd.frame->headers_["_userid_"], user);
  // The tenant given as "tenG" at login is forwarded in upper case.
  EXPECT_EQ(fwd.frame->headers_["_ssid_"], "TENG");
  EXPECT_EQ(fwd.frame->headers_["_platform_"], "1");
  EXPECT_EQ(fwd.frame->headers_["_username_"], "Gil");
  EXPECT_EQ(fwd.frame->headers_["groupid"], "G");
  EXPECT_EQ(fwd.frame->content_, "payload");

  // An error reply stays an error reply, with the client's sequence.
  h.group.reply(fwd, {"501"}, {{"_ssid_", "TENG"}, {"kept", "1"}}, "rbody", 1);
  RequestBufferPtr r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_, 405);
  EXPECT_EQ(r->sequence_, 31u);
  EXPECT_EQ(r->flag_, 1);
  EXPECT_EQ(r->params_, std::vector<std::string>{"501"});
  EXPECT_EQ(r->headers_.count("_ssid_"), 0u);
  EXPECT_EQ(r->headers_["kept"], "1");
  EXPECT_EQ(r->content_, "rbody");

  // A second reply under the same sequence finds nothing waiting.
  h.group.reply(fwd, {"0"});
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
}

TEST_F(ForwardHandlersTest, CommandsReachTheirServerTypes) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenH", "1"));
  const struct {
    uint16_t command;
    TestBackend* backend;
    bool body;
  } rows[] = {{201, &h.org, true},   {263, &h.org, true},   {12, &h.status, true},
              {101, &h.status, true}, {602, &h.msg, true},  {600, &h.msg, true},
              {401, &h.group, true},  {905, &h.push, false}, {769, &h.status, true}};
  for (const auto& row : rows) {
    // The sequence differs in each row, for example 301 for command 201 and 1005 for 905, so a
    // reply belonging to another row cannot pass.
    client.send(makeFrame(row.command, {"a b"}, {}, "B", 0, 100 + row.command));
    Received fwd = row.backend->nextFor(row.command, user);
    ASSERT_TRUE(fwd.frame) << row.command;
    EXPECT_EQ(fwd.frame->params_, std::vector<std::string>{"a b"});
    // The push server's row expects the body to be dropped on the way, the others expect "B"
    // intact.
    EXPECT_EQ(fwd.frame->content_, row.body ? "B" : "") << row.command;
    row.backend->reply(fwd, {"0"});
    RequestBufferPtr r = client.read();
    ASSERT_TRUE(r) << row.command;
    EXPECT_EQ(r->sequence_, 100u + row.command);
  }
  // The revoke goes to the group server when it names a group.
  client.send(makeFrame(640, {"m1"}, {{"groupid", "G1"}}, {}, 0, 9));
  ASSERT_TRUE(h.group.next(640).frame);
  // The same command without "groupid" falls to the message server. Only the route matters here,
  // so neither revoke is answered.
  client.send(makeFrame(640, {"m2"}, {}, {}, 0, 10));
  ASSERT_TRUE(h.msg.next(640).frame);
}

TEST_F(ForwardHandlersTest, AcknowledgementRepliesAreNotRelayed) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenI", "1"));
  client.send(makeFrame(604, {"n"}, {}, {}, 0, 3));
  Received fwd = h.msg.next(604);
  ASSERT_TRUE(fwd.frame);
  h.msg.reply(fwd, {"0"});
  // The frame was seen at the backend first, so silence here means the reply was held back, not
  // that the request got lost.
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
}

TEST_F(ForwardHandlersTest, RepliesAreEncipheredForTheTenant) {
  TenantFlags aes, sm4;
  aes.msgencrypt = 1;
  sm4.msgencrypt = 2;
  // Flags are stored under the upper-cased id and set before any login; the third tenant gets none
  // and expects cipher 0.
  ServerConfig::instance().setTenantFlags("TENAES", aes);
  ServerConfig::instance().setTenantFlags("TENSM4", sm4);
  const struct {
    const char* tenant;
    int cipher;
  } cases[] = {{"tenAes", 1}, {"tenSm4", 2}, {"tenPlain", 0}};
  for (const auto& c : cases) {
    const std::string user = h.newUser();
    FrameClient client(h.port);
    ASSERT_TRUE(h.login(client, user, c.tenant, "1"));
    client.send(makeFrame(203, {"q"}, {}, {}, 0, 8));
    Received fwd = h.org.next(203);
    ASSERT_TRUE(fwd.frame);
    // The cipher concerns the client's side only: the backend gets the frame with cipher 0 for
    // each tenant.
    EXPECT_EQ(fwd.frame->cipher_, 0);
    h.org.reply(fwd, {"answer"});
    RequestBufferPtr r = client.read();
    ASSERT_TRUE(r) << c.tenant;
    EXPECT_EQ(r->cipher_, c.cipher) << c.tenant;
    EXPECT_EQ(r->params_, std::vector<std::string>{"answer"});
  }
}

TEST_F(ForwardHandlersTest, DirectDeliveryOfAReplyThatNobodyWaitsFor) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenJ", "5"));
  ResponseBuffer f = makeFrame(602, {"x"},
                               {{"_direct_trans_", "1"},
                                {"_userid_", user},
                                {"_ssid_", "tenj"},
                                {"_platform_", "5"}},
                               {}, 0, 999999);
  // Sent on link 0 as a frame of the backend's own, not as a reply. User, platform and tenant pick
  // the connection, and "tenj" must match the login as "tenJ".
  h.msg.send(0, f);
  RequestBufferPtr r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_, 602);
  EXPECT_EQ(r->headers_["_direct_trans_"], "1");
  EXPECT_NE(r->sequence_, 999999u);
  // Without the mark it is dropped.
  f.headers_.erase("_direct_trans_");
  // The same frame minus one header, so the mark alone decides between delivery and dropping.
  h.msg.send(0, f);
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
}

TEST_F(ForwardHandlersTest, OneToOneMessageCarriesTheRoutingHeaders) {
  const std::string sender = h.newUser(), receiver = h.newUser();
  FrameClient a(h.port), b(h.port);
  ASSERT_TRUE(h.login(a, sender, "tenK", "1", 1, "0", "Sam"));
  ASSERT_TRUE(h.login(b, receiver, "tenK", "4"));
  // The receiver is named as user@tenant, again in another case than at login. Both logins come
  // first because the forwarded headers list the platforms each side is on, each ended by a
  // semicolon.
  a.send(makeFrame(601, {receiver + "@tenk"}, {}, "hello", 0, 44));
  Received fwd = h.msg.next(601);
  ASSERT_TRUE(fwd.frame);
  EXPECT_EQ(fwd.frame->headers_["_send_platforms_"], "1;");
  EXPECT_EQ(fwd.frame->headers_["_recv_platforms_"], "4;");
  EXPECT_EQ(fwd.frame->headers_["_recv_login_svr_"], "LoginTest");
  EXPECT_EQ(fwd.frame->headers_["_username_"], "Sam");
  EXPECT_EQ(fwd.frame->headers_.count("connectiontype"), 0u);
}

TEST_F(ForwardHandlersTest, SilentBackendIsAnswered929) {
  using namespace TorvikServer::WexNetIO;
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenTo", "1"));
  EdgePeriods periods = edgePeriods();
  // A short timer interval makes the expiry check run soon after the clock jumps; the other
  // periods keep their values.
  periods.timer = std::chrono::milliseconds(20);
  setEdgePeriods(periods);
  client.send(makeFrame(206, {"q"}, {}, {}, 0, 929));
  // The request must have reached the backend, and so be waiting for its reply, before the clock
  // is moved.
  ASSERT_TRUE(h.org.next(206).frame);
  // The backend never answers; the edge manager's clock moves past the
  // time-out.
  const int64_t start = edgeNowMs();
  // The replaced clock stands still 181 seconds after the start, so the test need not really wait
  // that long.
  setEdgeClock([start] { return start + 181000; });
  RequestBufferPtr r = client.read(std::chrono::milliseconds(10000));
  // Undone before the next assertion, which could leave the test early with the replaced clock
  // still in force.
  setEdgeClock(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_, 206);
  // The client's own sequence, which merely has the same digits as the error code in the
  // parameters.
  EXPECT_EQ(r->sequence_, 929u);
  EXPECT_EQ(r->flag_, 1);
  EXPECT_EQ(r->params_, std::vector<std::string>{"929"});
}

}  // namespace
}  // namespace logintest
