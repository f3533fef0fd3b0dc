// One call per backend through the real API server: the frame each backend
// receives, and the answer the caller reads off the wire.
#include "ApiRig.h"

namespace apie2e {
namespace {

using Params = std::vector<std::string>;

TEST_F(ApiTest, AnswerOnTheWire) {
  START_API();
  auto c = rig().connect();
  Call call("1028", {{"param", "T1|U1"}});
  auto r = post(*c, call);
  ASSERT_TRUE(r);
  EXPECT_EQ("HTTP/1.1 200", r->firstLine) << "no reason phrase";
  EXPECT_FALSE(r->carriageReturns) << "line feeds alone";
  // The relay writes its two names as they are spelled.
  EXPECT_EQ("VoApiServer", r->header("Server"));
  EXPECT_EQ(std::to_string(r->body.size()), r->header("Content-Length"));
  EXPECT_EQ("0", r->header("aenflag"));
  EXPECT_EQ("<response><head><result>0</result><resultdesc></resultdesc></head><body></body></response>",
            r->body);
  // The connection stays open for the next call.
  auto again = post(*c, call);
  ASSERT_TRUE(again);
  EXPECT_EQ("200", status(again));
}

// What a backend got, and what the caller got back.
struct Row {
  const char* name;
  Call call;
  FakePeer* (*peer)(Backends&);
  uint16_t command;
  Params params;
  Headers headers;  // headers the frame must carry (a subset)
  std::string content;
  std::string result;
  std::string body;  // the reply document's body
};

FakePeer* orgPeer(Backends& b) { return b.org.get(); }
FakePeer* msgPeer(Backends& b) { return b.msg.get(); }
FakePeer* groupPeer(Backends& b) { return b.group.get(); }
FakePeer* pushPeer(Backends& b) { return b.push.get(); }

TEST_F(ApiTest, OneCallPerBackend) {
  START_API();
  const std::string json = "[{\"s1\":\"U1\",\"s2\":\"T1\",\"s3\":\"1\",\"s4\":\"pc\",\"s5\":\"\",\"s6\":\"\"}]";
  const std::vector<Row> rows = {
      {"1028 to the organisation server",
       Call("1028", {{"param", "T1|U1"}, {"prop", "opdate=1700000000000000"}, {"user-login", "u"},
                     {"pwdtype", "1"}}),
       orgPeer, 1028, {"T1", "U1"},
       {{"opdate", "1700000000000000"}, {"user-login", "u"}, {"pwdtype", "1"}, {"content-length", "0"}},
       "", "0", ""},
      {"1063, answered like the other cache changes", Call("1063", {{"param", "T1|U1"}}), orgPeer, 1063,
       {"T1", "U1"}, {}, "", "0", ""},
      {"209, the password change",
       Call("209", {{"param", "old|new"}, {"ssid", "T1"}, {"userid", "U1"}}), orgPeer, 209, {"old", "new"},
       {{"_ssid_", "T1"}, {"_userid_", "U1"}, {"_platform_", "6"}}, "", "0", ""},
      {"601, a message",
       Call("601", {{"param", "U2@T1|hello"}, {"ssid", "T1"}, {"senderid", "U1"}, {"sendername", "Ann"},
                    {"senderplatform", "1"}, {"prop", "MsgType=1|MsgID=M-1"},
                    {"content", "![CDATA[hello there]]"}}),
       msgPeer, 601, {"U2@T1", "hello"},
       {{"_ssid_", "T1"}, {"_userid_", "U1"}, {"_username_", "Ann"}, {"_platform_", "1"},
        {"msgtype", "1"}, {"msgid", "M-1"}, {"content-length", "11"}},
       "hello there", "0", "<msgid>M-1</msgid>"},
      {"605, a mass message", Call("605", {{"param", "U2;U3"}, {"ssid", "T1"}}), msgPeer, 605, {"U2;U3"},
       {{"_ssid_", "T1"}}, "", "0", "<msgid>MASS-2</msgid>"},
      {"419, a group message", Call("419", {{"param", "G1|hi"}, {"prop", "MsgID=G-1"}}), groupPeer, 419,
       {"G1", "hi"}, {{"msgid", "G-1"}}, "", "0", "<msgid>G-1</msgid>"},
      {"1040, a group notice", Call("1040", {{"param", "G1|U1|2"}}), groupPeer, 1040, {"G1", "U1", "2"}, {}, "",
       "0", ""},
      {"1222, a push certificate", Call("1222", {{"param", "T1|a|b|c"}, {"user-login", "u"}}), pushPeer, 1222,
       {"T1", "a", "b", "c"}, {{"user-login", "u"}}, "", "0", ""},
  };
  auto c = rig().connect();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakePeer* peer = row.peer(rig().backends);
    auto r = post(*c, row.call);
    ASSERT_TRUE(r);
    EXPECT_EQ("200", status(r));
    EXPECT_EQ(row.result, element(r->body, "result"));
    EXPECT_EQ(row.body, element(r->body, "body"));
    auto got = peer->take(row.command);
    ASSERT_TRUE(got);
    const nio::RequestBuffer& f = *got->request;
    EXPECT_TRUE(got->verified) << "frames go on verified links only";
    EXPECT_EQ(row.params, f.params_);
    EXPECT_EQ(0, f.flag_);
    EXPECT_EQ(row.content, f.content_);
    for (const auto& h : row.headers) EXPECT_EQ(h.second, headerOf(f, h.first)) << h.first;
  }
  EXPECT_EQ("cert of T1", element(post(*c, Call("1222", {{"param", "T1|a|b|c"}}))->body, "resultdesc"));
  // Each frame has a sequence of its own.
  EXPECT_NE(rig().backends.org->frames(1028)[0].request->sequence_,
            rig().backends.org->frames(1063)[0].request->sequence_);
}

// The status server's answers through the gateway: online users (121),
// their states (772, which only the API server gets on its own link) and a
// notice to a tenant (776).
TEST_F(ApiTest, StatusServerCalls) {
  START_API();
  auto c = rig().connect();
  auto online = post(*c, Call("121", {{"param", "T1|0|10"}}));
  ASSERT_TRUE(online);
  EXPECT_EQ("200", status(online));
  EXPECT_EQ("0", element(online->body, "result"));
  auto states = post(*c, Call("772", {{"param", "T1"}, {"content", "U1;U2"}}));
  ASSERT_TRUE(states);
  EXPECT_EQ("0", element(states->body, "result"));
  auto notice = post(*c, Call("776", {{"param", "T1"}, {"content", "hello all"}}));
  ASSERT_TRUE(notice);
  EXPECT_EQ("200", status(notice));
  if (rig().real("3")) {
    EXPECT_EQ("T1|0|0|-1", element(online->body, "param")) << online->body;
    EXPECT_EQ("<![CDATA[[]]]>", element(online->body, "content")) << online->body;
    EXPECT_EQ("<![CDATA[<l></l>]]>", element(states->body, "body")) << "nobody is online";
    EXPECT_EQ("0", element(notice->body, "result")) << notice->body;
    return;
  }
  const std::string json = "[{\"s1\":\"U1\",\"s2\":\"T1\",\"s3\":\"1\",\"s4\":\"pc\",\"s5\":\"\",\"s6\":\"\"}]";
  EXPECT_EQ("<param></param><prop>content-length=" + std::to_string(json.size()) +
                "</prop><content><![CDATA[" + json + "]]></content>",
            element(online->body, "body"));
  EXPECT_EQ("3", headerOf(*rig().backends.status->take(772)->request, "wex_server_type"));
  EXPECT_FALSE(rig().backends.status->take(121)->request->headers_.count("wex_server_type"));
}

TEST_F(ApiTest, TenantReloadReachesFourServersAndIsAnsweredFourTimes) {
  // The message server answers 1004 itself.
  ApiRigOptions o;
  o.realMessage = kMessageServerBuilt;
  START_API(o);
  auto c = rig().connect();
  c->send(wextest::httpPost(Call("1004", {{"param", "T1"}, {"prop", "opdate=5"}}).document()));
  std::vector<std::string> results;
  for (int i = 0; i < 4; ++i) {
    auto r = c->read();
    ASSERT_TRUE(r) << "answer " << i;
    EXPECT_EQ("200", status(r));
    results.push_back(element(r->body, "result"));
  }
  EXPECT_EQ(std::vector<std::string>(4, "0"), results);
  EXPECT_FALSE(c->read(Millis(300))) << "one answer per backend";
  auto& b = rig().backends;
  std::vector<FakePeer*> stand_ins = {b.org.get(), b.group.get()};
  if (!rig().real("5")) stand_ins.push_back(b.msg.get());
  if (rig().real("5")) {
    EXPECT_EQ(0u, b.msg->count(1004)) << "the real message server answered";
  }
  if (!rig().real("8")) stand_ins.push_back(b.file.get());
  for (FakePeer* p : stand_ins) {
    auto f = p->take(1004, Millis(100));
    ASSERT_TRUE(f);
    EXPECT_EQ(Params{"T1"}, f->request->params_);
  }
  // The organisation frame carries the login fields, the others do not.
  EXPECT_EQ("5", headerOf(*b.org->frames(1004)[0].request, "opdate"));
  EXPECT_TRUE(b.org->frames(1004)[0].request->headers_.count("pwdtype") == 0 ||
              headerOf(*b.org->frames(1004)[0].request, "pwdtype").empty());
}

TEST_F(ApiTest, CompressedStatesAreInflatedAndOtherMethodsAnswered) {
  // The status server compresses only a list of 4,001 bytes or more of
  // online users: its stand-in gives such a list for any users named.
  ApiRigOptions o;
  o.realStatus = false;
  START_API(o);
  auto c = rig().connect();
  // Enough users for the status server to compress its list.
  std::string users;
  Params names;
  for (int i = 0; i < 200; ++i) {
    names.push_back("USER-" + std::to_string(i));
    users += (i ? "|" : "") + names.back();
  }
  auto states = post(*c, Call("772", {{"param", users}}));
  ASSERT_TRUE(states);
  EXPECT_EQ("<![CDATA[" + Backends::statusList(names) + "]]>", element(states->body, "body"));

  auto notice = post(*c, Call("774", {{"param", "T1"}, {"prop", "kind=2"}}));
  ASSERT_TRUE(notice);
  EXPECT_EQ("0", element(notice->body, "result"));
  EXPECT_EQ("2", headerOf(*rig().backends.status->take(774)->request, "kind"));

  auto invite = post(*c, Call("507", {{"param", "T1|U1|U2"}}));
  ASSERT_TRUE(invite);
  EXPECT_EQ("0", element(invite->body, "result"));
  auto addin = post(*c, Call("1056", {{"param", "T1|ADDIN"}, {"prop", "x=1"}}));
  ASSERT_TRUE(addin);
  EXPECT_EQ("0", element(addin->body, "result"));
  EXPECT_EQ("", headerOf(*rig().backends.org->take(1056)->request, "x")) << "1056 carries no prop";

  auto watchdog = post(*c, Call("944", {{"prop", "voservercode=VoLoginServer|serverip=127.0.0.1|serverport=6668"}}));
  ASSERT_TRUE(watchdog);
  EXPECT_EQ("VoServerCode=VoLoginServer;ServerIP=127.0.0.1;ServerPort=6668;Status=1",
            element(watchdog->body, "body"));

  // 1217 and 1216 are answered at once, with their own header names.
  auto sealed = post(*c, Call("1217", {{"endata", "plain text"}, {"key", "k-1"}}));
  ASSERT_TRUE(sealed);
  EXPECT_EQ("VoApiServer", sealed->header("server"));
  const std::string cipher = element(sealed->body, "decdata");
  ASSERT_FALSE(cipher.empty());
  auto opened = post(*c, Call("1216", {{"endata", cipher}, {"key", "k-1"}}));
  ASSERT_TRUE(opened);
  EXPECT_EQ("0", element(opened->body, "result"));
  EXPECT_EQ("plain text", element(opened->body, "decdata"));
  auto broken = post(*c, Call("1216", {{"endata", "no base64 at all!"}, {"key", "k-1"}}));
  ASSERT_TRUE(broken);
  EXPECT_EQ("220", element(broken->body, "result")) << "a text that does not decipher";
  EXPECT_EQ("", element(broken->body, "decdata"));
  EXPECT_EQ("220", status(post(*c, Call("1216", {{"endata", cipher}}))));
}

TEST_F(ApiTest, PropItemsThatMayNotBeHeadersAreDropped) {
  START_API();
  auto c = rig().connect();
  auto r = post(*c, Call("601", {{"param", "U2|x"},
                                 {"ssid", "T1"},
                                 {"prop", "MsgType=1|_ssid_=OTHER|content-length=99|bad name=1"}}));
  ASSERT_TRUE(r);
  auto f = rig().backends.msg->take(601);
  ASSERT_TRUE(f);
  EXPECT_EQ("T1", headerOf(*f->request, "_ssid_"));
  EXPECT_EQ("1", headerOf(*f->request, "msgtype"));
  EXPECT_EQ("0", headerOf(*f->request, "content-length"));
  EXPECT_FALSE(f->request->headers_.count("bad name"));
  // An item without "=" leaves no header from prop at all.
  ASSERT_TRUE(post(*c, Call("601", {{"param", "U2|x"}, {"prop", "MsgType=1|broken"}})));
  auto g = rig().backends.msg->take(601);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->request->headers_.count("msgtype"));
  EXPECT_NE(std::string::npos, rig().logText().find("may not be a header"));
}

}  // namespace
}  // namespace apie2e
