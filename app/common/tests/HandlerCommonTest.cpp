/*
 * Checks the shared base for command handlers: the reply it builds, its text and digest helpers,
 * the order of sequence numbers, and the gates that hold commands back until a peer has logged in.
 * The plain tests call the code directly, with no connection. The fixture tests register small
 * handlers by command number on one listener, then send frames from a real client and compare the
 * frames that come back. Both kinds share process-wide state: the sequence counter, the server
 * configuration and the network table. A test that depends on the counter or the edge key sets it
 * first.
 */
#include "common/HandlerCommon.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/HandlerRegistration.h"
#include "common/ServerConfig.h"
#include "common/SessionMgr.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "net/IoPools.h"
#include "support/ChildProcess.h"
#include "wexnetio/EdgeLogin.h"
#include "wexnetio/EdgeRequest.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexCommon;
namespace nio = TorvikServer::WexNetIO;

namespace {

// The counter runs from 0 to 1,000,000,000 inclusive: the top value is still handed out, and the
// call after it gives 0.
TEST(HandlerCommon, SequenceRunsToOneBillionThenStartsAgain) {
  setNextSequenceForTest(999999999);
  EXPECT_EQ(999999999u, nextSequence());
  EXPECT_EQ(1000000000u, nextSequence());
  EXPECT_EQ(0u, nextSequence());
  EXPECT_EQ(1u, nextSequence());
  // A start value already past the top is not handed out either; 1,000,000,001 comes back as 0.
  setNextSequenceForTest(1000000001);
  EXPECT_EQ(0u, nextSequence());
}

TEST(HandlerCommon, TextHelpers) {
  // The rule is an underscore at both ends, and one character may serve as both, so "_" counts
  // while "_ssid" and "ssid_" do not.
  for (const std::string yes : {"_ssid_", "_", "__", "_a_b_"}) EXPECT_TRUE(isInternalProperty(yes)) << yes;
  for (const std::string no : {"", "_ssid", "ssid_", "ssid"}) EXPECT_FALSE(isInternalProperty(no)) << no;
  // 604 is the exception here: its neighbour 603 and even 0 count as relayed.
  EXPECT_FALSE(isRelayedReply(604));
  EXPECT_TRUE(isRelayedReply(603));
  EXPECT_TRUE(isRelayedReply(0));

  // Both outputs start with a marker so that a value left untouched would show. The split is at
  // the first @, so "alice@t1@x" gives "alice" and "t1@x", and later @ signs stay in the tenant.
  std::string user = "keep", tenant = "keep";
  splitUserKey("alice@t1@x", user, tenant);
  EXPECT_EQ("alice", user);
  EXPECT_EQ("t1@x", tenant);
  splitUserKey("@t2", user, tenant);
  EXPECT_EQ("", user);
  EXPECT_EQ("t2", tenant);
  // A key without @ still succeeds and sets the user, but leaves the tenant as it was. A caller
  // must therefore give the tenant its default before the call.
  tenant = "unchanged";
  EXPECT_TRUE(splitUserKey("bob", user, tenant));
  EXPECT_EQ("bob", user);
  EXPECT_EQ("unchanged", tenant);
}

// Tab, line feed and carriage return become character references because an XML parser turns raw
// ones in an attribute into spaces. Other control characters are dropped, as XML 1.0 cannot carry
// them: the four bytes x, 0x01, y, 0x1f come out as "xy". Multi-byte UTF-8 passes through
// unchanged.
TEST(XmlAttributeEscape, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
      {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
      {std::string("x\x01y\x1f", 4), "xy"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlAttributeEscape(c.in), c.out) << c.in;
}

TEST(UserKeyHelpers, Table) {
  EXPECT_EQ(userIdOfKey("U1"), "U1");
  EXPECT_EQ(userIdOfKey("U1@T1@X"), "U1");
  EXPECT_EQ(userIdOfKey("@T1"), "");
  const struct {
    const char* type;
    // Anything outside 4, 5 and 6 falls back to "pc", the empty type included. "14" is there to
    // show that the last digit alone does not decide.
    const char* name;
  } cases[] = {{"1", "pc"}, {"2", "pc"}, {"4", "mob"}, {"5", "mob"}, {"6", "web"}, {"", "pc"}, {"14", "pc"}};
  for (const auto& c : cases) EXPECT_EQ(platformOfDeviceType(c.type), c.name) << c.type;
}

TEST(HandlerCommon, PairLists) {
  const auto seps = std::make_pair(std::string(";"), std::string("="));
  std::map<std::string, std::string> m;
  EXPECT_TRUE(parsePairList(seps, "a=1;b=2;", m));
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}), m);
  m.clear();
  // Empty pieces between separators are skipped, a name with nothing after "=" gets an empty
  // value, and a repeated name is not overwritten: the later a=3 loses to a=1.
  EXPECT_TRUE(parsePairList(seps, "a=1;;b=;a=3", m));
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}), m) << "first value kept";
  // The entry put in beforehand tells the two failures apart. Empty text returns false and keeps
  // x=y, while a malformed piece returns false and empties the map, dropping both x=y and the a=1
  // that came before the bad piece.
  m = {{"x", "y"}};
  EXPECT_FALSE(parsePairList(seps, "", m));
  EXPECT_EQ(1u, m.size()) << "an empty text leaves the map";
  EXPECT_FALSE(parsePairList(seps, "a=1;broken;b=2", m));
  EXPECT_TRUE(m.empty());
  // A piece with two "=" is malformed; the value is not taken as "1=2".
  EXPECT_FALSE(parsePairList(seps, "a=1=2", m));
}

TEST(HandlerCommon, ReplyAndRequestAccessors) {
  HandlerCommon h;
  // This is the handler's live reply, not a snapshot: the later setters and resetResponse must
  // show through it.
  const auto& r = h.response();
  EXPECT_EQ(0, r->command_);
  EXPECT_EQ(0u, r->sequence_);
  EXPECT_TRUE(r->endpoint_.address().is_v4());
  // Header names are stored in lower case, so two spellings are one entry and the later value
  // wins. Lookups straight into headers_ must use the lower-case name.
  h.setProperty("X-Name", "1");
  h.setProperty("x-NAME", "2");
  EXPECT_EQ((std::map<std::string, std::string>{{"x-name", "2"}}), r->headers_);
  h.addParamInt(-5);
  h.addParam("p");
  EXPECT_EQ((std::vector<std::string>{"-5", "p"}), r->params_);
  h.setContentLength(0);
  EXPECT_EQ("0", r->headers_.at("content-length"));
  // The cipher is set along with the command, content and parameters to show that a reset clears
  // those but keeps the cipher.
  h.setCipher(2);
  h.setCommand(7);
  h.setContent("body");
  h.resetResponse();
  EXPECT_EQ(0, r->command_);
  EXPECT_TRUE(r->params_.empty());
  EXPECT_TRUE(r->headers_.empty());
  EXPECT_TRUE(r->content_.empty());
  EXPECT_EQ(2, r->cipher_) << "the cipher stays";
  // Before a request has been accepted, the request accessors give an empty string or 0 instead of
  // failing.
  EXPECT_EQ("", h.getProperty("anything")) << "no request yet";
  EXPECT_EQ("", h.getParam(0));
  EXPECT_EQ(0u, h.getSequence());

  h.setPropertyInt("MsgFlag", -3);
  EXPECT_EQ("-3", r->headers_.at("msgflag"));
  h.removeProperty("MSGFLAG");
  h.removeProperty("absent");
  EXPECT_TRUE(r->headers_.empty());
  h.addParam("a");
  h.addParam("b");
  h.removeFirstParam();
  EXPECT_EQ(std::vector<std::string>{"b"}, r->params_);
  // Removing the first parameter of an empty list does nothing, just as removing an absent header
  // does above.
  h.resetResponse();
  h.removeFirstParam();
  h.sendResponse();  // no connection: nothing happens

  // Numbers are read from the front of the text: "12ab" gives 12, " -7x" skips the blank and gives
  // -7, and "ab" gives 0. An index past the end or an absent name also gives "" or 0, so a caller
  // cannot tell a missing number from a real 0.
  const std::vector<std::string> params = {"12ab", "ab", " -7x"};
  const std::map<std::string, std::string> headers = {{"msgid", "M1"}, {"n", "42"}};
  EXPECT_EQ("", HandlerCommon::getParamOf(params, 5));
  EXPECT_EQ(12, HandlerCommon::getParamIntOf(params, 0));
  EXPECT_EQ(0, HandlerCommon::getParamIntOf(params, 1));
  EXPECT_EQ(-7, HandlerCommon::getParamIntOf(params, 2));
  // The name asked for is lowered before the search, the map's keys are not. Callers must pass a
  // map whose keys are already lower case.
  EXPECT_EQ("M1", HandlerCommon::getPropertyOf(headers, "MsgID"));
  EXPECT_EQ(42, HandlerCommon::getPropertyIntOf(headers, "N"));
  EXPECT_EQ(0, HandlerCommon::getPropertyIntOf(headers, "none"));
}

// Bodies above 4,000 bytes travel compressed with DataZip "1"; others
// plain, an earlier DataZip removed; content-length is the body sent.
TEST(HandlerCommon, ZippedContentAboveFourThousandBytes) {
  HandlerCommon h;
  const auto& r = h.response();
  // The two sizes sit on either side of the limit: 4,000 bytes stay plain, 4,001 are compressed.
  const std::string at(4000, 'a'), above(4001, 'a');
  h.setZippedContent(above);
  EXPECT_EQ("1", r->headers_.at("datazip"));
  std::string plain;
  ASSERT_TRUE(TorvikServer::WexUtils::Utils::instance().UnCompress(r->content_, plain));
  EXPECT_EQ(above, plain);
  EXPECT_EQ(std::to_string(r->content_.size()), r->headers_.at("content-length"));
  // The same handler is used again on purpose. If the datazip header of the first call stayed, a
  // receiver would try to uncompress a plain body.
  h.setZippedContent(at);
  EXPECT_EQ(0u, r->headers_.count("datazip"));
  EXPECT_EQ(at, r->content_);
  EXPECT_EQ("4000", r->headers_.at("content-length"));
}

// The masks are bits: pc is 1, mob is 2, and web is 3, which is both. The other-platforms mask
// swaps pc and mob but gives 3 for web, so it cannot be computed as 3 minus the platform's own
// mask, which would give 0.
TEST(HandlerCommon, PlatformMasks) {
  EXPECT_EQ(1, platformMask("pc"));
  EXPECT_EQ(2, platformMask("mob"));
  EXPECT_EQ(3, platformMask("web"));
  EXPECT_EQ(2, otherPlatformsMask("pc"));
  EXPECT_EQ(1, otherPlatformsMask("mob"));
  EXPECT_EQ(3, otherPlatformsMask("web"));
}

TEST(HandlerCommon, EdgeDigestUsesTheServersEdgeKey) {
  ServerConfig& config = ServerConfig::instance();
  config.EdgeKey.clear();
  // The digest covers the server name and the link id joined with no separator. MD5Encrypt
  // replaces the string in place, so plain holds the digest afterwards.
  std::string plain = "LoginServer{ID}";
  TorvikServer::WexUtils::Utils::instance().MD5Encrypt(plain);
  EXPECT_EQ(plain, edgeLoginDigest("LoginServer", "{ID}")) << "no key: the plain digest";
  config.EdgeKey = "k3y";
  const std::string keyed = nio::hmacMd5Hex("k3y", "LoginServer{ID}");
  EXPECT_EQ(keyed, edgeLoginDigest("LoginServer", "{ID}"));
  EXPECT_TRUE(verifyEdgeLoginDigest("LoginServer", "{ID}", keyed));
  EXPECT_FALSE(verifyEdgeLoginDigest("LoginServer", "{ID}", plain)) << "a key makes the plain one fail";
  // The link id is part of the digested text, so a digest made for one link does not verify for
  // another.
  EXPECT_FALSE(verifyEdgeLoginDigest("LoginServer", "{ID2}", keyed));
  // The configuration is a singleton; a key left here would change the digests that later tests
  // expect to be plain.
  config.EdgeKey.clear();
}

TEST(HandlerCommon, CommandsServedBeforeTheEdgeLogin) {
  for (uint16_t c : {16, 8, 113}) EXPECT_TRUE(servedBeforeEdgeLogin(c)) << c;
  for (uint16_t c : {0, 1, 117, 118, 600, 929}) EXPECT_FALSE(servedBeforeEdgeLogin(c)) << c;
}

TEST(HandlerCommon, ATimeOutWithoutAClientConnectionSendsNothing) {
  // Nothing to assert beyond "no crash": there is nowhere to send to.
  edgeRequestTimeOutCallback(nullptr);
  // After the null request come two half-filled ones: first neither a request nor a response, then
  // a response that has a command but no connection. The callback must check each of these before
  // it uses it.
  auto request = std::make_shared<nio::EdgeRequest>();
  edgeRequestTimeOutCallback(request);
  request->response_ = std::make_shared<nio::ResponseBuffer>();
  request->response_->command_ = 118;
  edgeRequestTimeOutCallback(request);
}

TEST(HandlerCommon, StartUpRequestsAreDroppedWithoutAnOrganisationSession) {
  setNextSequenceForTest(500);
  EdgeActiveGetSysConfigHandle sys;
  sys.sendGetSysConfig();
  EdgeActiveGetServerConfigHandle servers;
  servers.sendGetServerConfig();
  const auto& a = sys.response();
  const auto& b = servers.response();
  EXPECT_EQ(118, a->command_);
  EXPECT_EQ(117, b->command_);
  // A sequence number is used up even though the frame is dropped, so the two requests hold 500
  // and 501.
  EXPECT_EQ(500u, a->sequence_) << "118 leaves first";
  EXPECT_EQ(501u, b->sequence_);
  for (const auto* r : {&a, &b}) {
    EXPECT_EQ(std::vector<std::string>{"0"}, (*r)->params_);
    EXPECT_EQ(0, (*r)->flag_);
    EXPECT_FALSE((*r)->connection_);
  }
  EXPECT_EQ((std::map<std::string, std::string>{{"type", ""}}), a->headers_);
  EXPECT_EQ((std::map<std::string, std::string>{{"serverid", ""}}), b->headers_);
  auto& net = nio::NetIO::instance();
  // Had a dropped request been tracked by its sequence, it would wait for a reply that cannot
  // come.
  EXPECT_FALSE(net.GetEdgeRequest(500)) << "no session of type 4: nothing is tracked";
  EXPECT_FALSE(net.GetEdgeRequest(501));
}

// Handlers of both error forms and the edge-link frames, served on a real
// listener to a real client.
class ResettingHandler : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void run(const nio::RequestBufferPtr& r) {
    if (!acceptRequest(r)) return;
    // The parameter and the header are put in before the error so that the test can see the reset
    // remove them: the client gets only "201".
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

// Each error-reply form by name, after the work put a parameter in the reply.
class FormHandler : public HandlerCommon {
 public:
  explicit FormHandler(ErrorReplyForm form) : form_(form) {}
  void sendErrorReply(int code) override { sendErrorReplyIn(form_, code); }
  void run(const nio::RequestBufferPtr& r) {
    if (!acceptRequest(r)) return;
    addParam("a");
    sendErrorReply(201);
  }

 private:
  ErrorReplyForm form_;
};

// A handler whose work throws after it started its reply (as a failed
// getrandom or a bad allocation would): in the keeping form.
class ThrowingHandler : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const nio::RequestBufferPtr& r) {
    if (!acceptRequest(r)) return;
    addParam("begun");
    // The throw comes before the command, the sequence and the send, so the handler itself has
    // sent nothing and the error reply is the one frame the client gets.
    if (getParam(0) == "throw") throw std::runtime_error("no random bytes");
    setCommand(r->command_);
    setSequence(r->sequence_);
    sendResponse();
  }
};

// The position in this array gives the command, 80 for the first up to 85 for the last. The table
// of expected replies uses the same order, so both must change together.
constexpr ErrorReplyForm kForms[] = {ErrorReplyForm::IdentityEcho, ErrorReplyForm::Plain,
                                     ErrorReplyForm::Fresh,        ErrorReplyForm::EdgeLogin,
                                     ErrorReplyForm::Hello,        ErrorReplyForm::None};

// A plain function with no accepted request behind it, so it copies the command and sequence into
// the reply by hand. Without the sequence a client could not match the answer to its request.
void answerOk(const nio::RequestBufferPtr& r) {
  HandlerCommon h;
  h.setCommand(r->command_);
  h.setSequence(r->sequence_);
  h.addParam("ok");
  r->connection_->sendBundleMessage(h.response());
}

class HandlerCommonOnALink : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the handler table and the listener are shared by its tests.
  // The I/O pools are started before the listener opens.
  static void SetUpTestSuite() {
    wextest::startIoPools();
    auto& net = nio::NetIO::instance();
    // A new handler object is made for each frame, so no reply state carries over from one request
    // to the next.
    net.InitHandler(8, [](const nio::RequestBufferPtr& r) { ResettingHandler().run(r); },
                    nio::kHandlerTypePassive);
    net.InitHandler(9, [](const nio::RequestBufferPtr& r) { KeepingHandler().run(r); },
                    nio::kHandlerTypePassive);
    // 50 and 51 let a client trigger the opener's side of a link. The callback writes to the
    // connection the frame came in on, so the client reads what a peer would receive.
    net.InitHandler(50, [](const nio::RequestBufferPtr& r) { edgeConnectCallback(r->connection_, "7"); },
                    nio::kHandlerTypePassive);
    net.InitHandler(51, [](const nio::RequestBufferPtr& r) { edgeHeartbeatCallback(r->connection_, "7"); },
                    nio::kHandlerTypePassive);
    // A backend's table: the edge login, and two commands behind its gate
    // (60 served before login as a Part may ask).
    net.InitHandler(16, [](const nio::RequestBufferPtr& r) { EdgeLoginHandle().HandleMessage(r); },
                    nio::kHandlerTypePassive);
    // Both gates get the list {61}, yet only 61 is served early. The list names commands by
    // number; it does not open the handler it is passed with.
    net.InitHandler(60, behindEdgeLogin([](const nio::RequestBufferPtr& r) { answerOk(r); }, {61}),
                    nio::kHandlerTypePassive);
    net.InitHandler(61, behindEdgeLogin([](const nio::RequestBufferPtr& r) { answerOk(r); }, {61}),
                    nio::kHandlerTypePassive);
    // A peer-only command that only status servers (type 3) may send.
    net.InitHandler(62, behindPeerOfType([](const nio::RequestBufferPtr& r) { answerOk(r); }, {"3"}),
                    nio::kHandlerTypePassive);
    net.InitHandler(113, behindEdgeLogin([](const nio::RequestBufferPtr& r) { answerOk(r); }),
                    nio::kHandlerTypePassive);
    // A request of this client that waited on another frame (as 605 waits
    // on 257) and timed out.
    net.InitHandler(70, [](const nio::RequestBufferPtr& r) {
      auto forwarded = std::make_shared<nio::EdgeRequest>();
      forwarded->request_ = r;
      forwarded->response_ = std::make_shared<nio::ResponseBuffer>();
      // Command, sequence, parameter and header differ from the client's own request on purpose,
      // so that any of them copied into the time-out answer would show.
      forwarded->response_->command_ = 257;
      forwarded->response_->sequence_ = 12345;
      forwarded->response_->params_ = {"a"};
      forwarded->response_->headers_ = {{"x", "1"}};
      forwarded->response_->connection_ = r->connection_;
      forwarded->sequence_ = r->sequence_;
      edgeRequestTimeOutCallback(forwarded);
    }, nio::kHandlerTypePassive);
    for (uint16_t i = 0; i < 6; ++i) {
      const ErrorReplyForm form = kForms[i];
      // The form is captured by value because the handler outlives this loop.
      net.InitHandler(80 + i, [form](const nio::RequestBufferPtr& r) { FormHandler(form).run(r); },
                      nio::kHandlerTypePassive);
    }
    net.InitHandler(90, invokeHandler<ThrowingHandler>, nio::kHandlerTypePassive);
    // Port 0 lets the system pick a free port, which is why the tests ask port() for it.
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

// An exception that escapes a handler is answered in the handler's own
// error form with 501, and the server serves the next frame as before.
TEST_F(HandlerCommonOnALink, AHandlerThatThrowsIsAnsweredInItsOwnFormAndTheServerGoesOn) {
  wextest::FrameClient client(port());
  client.send(wextest::makeFrame(90, {"throw"}, {}, {}, 0, 91));
  auto failed = client.read();
  ASSERT_TRUE(failed);
  EXPECT_EQ(90, failed->command_);
  EXPECT_EQ(91u, failed->sequence_);
  EXPECT_EQ(1, failed->flag_);
  EXPECT_EQ((std::vector<std::string>{"begun", "501"}), failed->params_);
  // Sent on the same connection, so this also shows that the exception did not close it. The
  // single "begun" shows that nothing of the failed reply was left.
  client.send(wextest::makeFrame(90, {"fine"}, {}, {}, 0, 92));
  auto fine = client.read();
  ASSERT_TRUE(fine);
  EXPECT_EQ(0, fine->flag_);
  EXPECT_EQ(std::vector<std::string>{"begun"}, fine->params_);
}

TEST_F(HandlerCommonOnALink, TheSixErrorReplyForms) {
  struct Expected {
    std::vector<std::string> params;
    uint32_t sequence;
    bool identity;
  };
  // Five rows serve six forms: the loop leaves the last form before it reads this table. Only the
  // third form drops the "a" added before the error, and the fourth and fifth answer with sequence
  // 0 although the request had 55.
  const Expected expected[] = {{{"a", "201"}, 55, true}, {{"a", "201"}, 55, false}, {{"201"}, 55, false},
                               {{"a", "201"}, 0, false}, {{"a", "201"}, 0, true}};
  wextest::FrameClient client(port());
  for (uint16_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    client.send(wextest::makeFrame(80 + i, {"x"}, {{"_ssid_", "T1"}, {"_userid_", "U1"}, {"_platform_", "pc"}}, {},
                                   0, 55));
    // Silence can only be shown by waiting, so the form that sends nothing gets a short limit,
    // while the others may take up to five seconds.
    auto reply = client.read(std::chrono::milliseconds(i == 5 ? 300 : 5000));
    if (i == 5) {
      EXPECT_FALSE(reply) << "the none form sends nothing";
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(80 + i, reply->command_);
    EXPECT_EQ(1, reply->flag_);
    EXPECT_EQ(expected[i].params, reply->params_);
    EXPECT_EQ(expected[i].sequence, reply->sequence_);
    EXPECT_EQ(expected[i].identity ? 1u : 0u, reply->headers_.count("_ssid_"));
    if (expected[i].identity) {
      EXPECT_EQ("0", reply->headers_["_platform_"]) << "a platform that is no number echoes as 0";
      EXPECT_EQ("U1", reply->headers_["_userid_"]);
    }
  }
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
  // The link id is made by the sender and cannot be known beforehand, so the test takes it from
  // the frame and computes the digest again from it. The plain MD5 matches only while no edge key
  // is set.
  const std::string linkId = login->params_[2];
  EXPECT_EQ('{', linkId.front());
  std::string digest = "LoginServer" + linkId;
  TorvikServer::WexUtils::Utils::instance().MD5Encrypt(digest);
  EXPECT_EQ(digest, login->params_[3]);
  EXPECT_EQ("0", login->params_[4]);
  EXPECT_TRUE(login->headers_.empty());

  // The keep-alive takes its number from the shared counter, unlike the login, which goes out with
  // 0.
  setNextSequenceForTest(41);
  client.send(wextest::makeFrame(51, {}, {}, {}, 0, 6));
  auto alive = client.read();
  ASSERT_TRUE(alive);
  EXPECT_EQ(113, alive->command_);
  EXPECT_EQ(41u, alive->sequence_);
  EXPECT_TRUE(alive->params_.empty());
}

TEST_F(HandlerCommonOnALink, TheTimeOutAnswerIs929ToTheClientWithItsOwnSequence) {
  wextest::FrameClient client(port());
  client.send(wextest::makeFrame(70, {}, {}, {}, 0, 808));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(70, reply->command_) << "the waiting request's command, not the forwarded frame's";
  EXPECT_EQ(808u, reply->sequence_) << "the client's sequence, not the forwarded frame's";
  EXPECT_EQ(1, reply->flag_);
  EXPECT_EQ(std::vector<std::string>{"929"}, reply->params_);
  EXPECT_TRUE(reply->headers_.empty());
}

// What a connection gets before and after its edge login, with the
// installation's key set.
TEST_F(HandlerCommonOnALink, OnlyAnEdgeLoginWithTheKeyedDigestOpensTheGate) {
  ServerConfig& config = ServerConfig::instance();
  config.EdgeKey = "s3cret";
  // The live links the registry holds for the status server.
  const auto listed = [] {
    // No manager for the type and no list for the name both count as zero links.
    const auto servers = SessionMgr::instance().GetConnectionMgr("3");
    const auto list = servers ? servers->GetConnections("StatusServer") : nullptr;
    return list ? list->links().size() : 0u;
  };
  struct Case {
    const char* name;
    std::string key;  // the key the peer digests with
    bool passes;
  };
  const std::vector<Case> cases = {
      {"keyed digest", "s3cret", true},
      {"plain digest", "", false},
      {"other key", "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wextest::FrameClient client(port());
    // Before the login: 60 is refused with 302, 113 and 61 are served.
    client.send(wextest::makeFrame(60, {"x"}, {}, {}, 0, 31));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(60, reply->command_);
    EXPECT_EQ(31u, reply->sequence_);
    EXPECT_EQ(1, reply->flag_);
    EXPECT_EQ(std::vector<std::string>{"302"}, reply->params_);
    for (uint16_t served : {113, 61}) {
      client.send(wextest::makeFrame(served, {}, {}, {}, 0, 32));
      reply = client.read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(0, reply->flag_) << served;
    }

    // An empty key makes the peer send the plain digest, which must fail while the server holds a
    // key.
    client.send(wextest::makeEdgeLogin("StatusServer", "3", "{LINK-1}", c.key));
    reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(16, reply->command_);
    if (c.passes) {
      EXPECT_EQ(0, reply->flag_);
      ASSERT_EQ(3u, reply->params_.size());
      EXPECT_EQ("StatusServer", reply->params_[0]);
      EXPECT_EQ("3", reply->params_[1]);
      EXPECT_EQ("{LINK-1}", reply->params_[2]) << "the link id the opener sent";
      EXPECT_TRUE(nio::edgeLoginAccepted(*reply));
    } else {
      EXPECT_EQ(1, reply->flag_);
      EXPECT_EQ(std::vector<std::string>{"912"}, reply->params_);
      EXPECT_FALSE(nio::edgeLoginAccepted(*reply));
    }
    // The same command goes out again on the same connection: a refused login leaves the link open
    // but still gated, so the answer is 302 once more.
    client.send(wextest::makeFrame(60, {"x"}, {}, {}, 0, 33));
    reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(c.passes ? std::vector<std::string>{"ok"} : std::vector<std::string>{"302"},
              reply->params_);
    EXPECT_EQ(c.passes ? 1u : 0u, listed()) << "registered under its type and name";
    if (c.passes) {
      // The link leaves the registry some time after the close, so the test waits for it.
      // Otherwise the next case, which expects zero links, could still count this one.
      client.close();
      EXPECT_TRUE(wextest::waitUntil([&] { return listed() == 0; }))
          << "a failed link leaves the registry";
    }
  }
  // A malformed login is 220, and a login does not parse as one without
  // its four parameters.
  wextest::FrameClient client(port());
  client.send(wextest::makeFrame(16, {"StatusServer", "3", "{L}"}, {}, {}, 0, 0));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::vector<std::string>{"220"}, reply->params_);
  config.EdgeKey.clear();
}

}  // namespace

// A peer-only command: 302 before the edge login, 912 on a verified link of
// another server type, served on a verified link of its own type.
TEST_F(HandlerCommonOnALink, PeerOnlyCommandsNeedAVerifiedLinkOfTheirServerType) {
  ServerConfig::instance().EdgeKey = "s3cret";
  struct Case {
    const char* type;
    std::string expected;
  };
  for (const Case& c : {Case{"3", "ok"}, Case{"2", "912"}}) {
    SCOPED_TRACE(c.type);
    wextest::FrameClient client(port());
    client.send(wextest::makeFrame(62, {}, {}, {}, 0, 41));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(1, reply->flag_);
    EXPECT_EQ(std::vector<std::string>{"302"}, reply->params_);

    // Both types log in with the right key, and the check below insists on it. The later 912 for
    // type 2 is therefore about the server type, not the digest.
    client.send(wextest::makeEdgeLogin("Peer", c.type, "{LINK-2}", "s3cret"));
    reply = client.read();
    ASSERT_TRUE(reply);
    ASSERT_EQ(0, reply->flag_);

    client.send(wextest::makeFrame(62, {}, {}, {}, 0, 42));
    reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(62, reply->command_);
    EXPECT_EQ(42u, reply->sequence_);
    EXPECT_EQ(std::vector<std::string>{c.expected}, reply->params_);
    EXPECT_EQ(c.expected == "ok" ? 0 : 1, reply->flag_);
  }
}

