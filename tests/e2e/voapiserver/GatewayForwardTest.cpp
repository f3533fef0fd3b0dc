// One call per backend through the real API server to the real backends:
// the answer the caller reads off the wire, built from the backend's real
// reply, and what the call did there; the frame itself where a stand-in
// shows it (headers a backend ignores, lists only a busy server sends).
#include <functional>

#include <boost/filesystem.hpp>

#include "ApiRig.h"
#include "core/FakeHttp.h"
#include "core/TestCa.h"

namespace apie2e {
namespace {

using Params = std::vector<std::string>;

TEST_F(ApiTest, AnswerOnTheWire) {
  START_API(listing({"4"}));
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

// True once a file whose name holds the text is somewhere below the folder.
bool fileBelow(const std::string& folder, const std::string& text) {
  namespace fs = boost::filesystem;
  return wextest::waitUntil([&] {
    boost::system::error_code ec;
    if (!fs::exists(folder, ec)) return false;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(text) != std::string::npos) return true;
    return false;
  });
}

// One call per backend, each answered by the real server: the reply
// document the API server builds from the real reply, and what the call
// did there, which shows the frame carried what the call named.
TEST_F(ApiTest, OneCallPerBackend) {
  prepare();
  wextest::addGroupRow(rig().tenant, "G1", "Team", "1", "U1");
  wextest::addGroupMembers(rig().tenant, "G1", {"U1", "U2"});
  // The certificate pair the push server fetches for 1222.
  wextest::TestCa ca;
  const auto pair = ca.issueClientCert("api upload");
  wextest::FakeHttp http;
  for (const auto& f : {std::make_pair("/cert.pem", pair.certFile), std::make_pair("/key.pem", pair.keyFile)}) {
    const std::string body = wextest::readFile(f.second);
    http.get(f.first, [body](const wextest::HttpRequest&, wextest::HttpResponse& r) { r.body = body; });
  }
  START_API();
  struct Row {
    const char* name;
    Call call;
    std::string result;
    std::string body;  // the reply document's body
    std::function<bool()> done;  // what the call left on the backend; null: nothing to see
  };
  auto& t = rig().tenant;
  const auto userPassword = [&t](const std::string& id) {
    return t.query("SELECT USER_PWD FROM hs_user WHERE USER_ID = '" + id + "'").at(0).at(0);
  };
  const std::vector<Row> rows = {
      {"1028 for a user of the tenant", Call("1028", {{"param", "T1|U1"}, {"prop", "opdate=1700000000000000"}}),
       "0", "", nullptr},
      {"1028 for nobody the tenant knows", Call("1028", {{"param", "T1|NOSUCH"}}), "220", "", nullptr},
      {"1063, a cached user's devices", Call("1063", {{"param", "T1|U1"}}), "0", "", nullptr},
      {"1063 for nobody", Call("1063", {{"param", "T1|NOSUCH"}}), "220", "", nullptr},
      {"209, a password set by the administration",
       Call("209", {{"param", "0|1"}, {"ssid", "T1"}, {"userid", "U2"}, {"prop", "OldPwd=any|NewPwd=set-by-admin"}}),
       "0", "", [&] { return userPassword("U2") == "set-by-admin"; }},
      {"601, a message",
       Call("601", {{"param", "U2@T1|Name U2"}, {"ssid", "T1"}, {"senderid", "U1"}, {"sendername", "Ann"},
                    {"senderplatform", "1"}, {"prop", "MsgType=1|MsgID=M-API-1"},
                    {"content", "![CDATA[hello there]]"}}),
       "0", "<msgid>M-API-1</msgid>",
       [&] { return fileBelow(rig().tree.file("data/msg"), "M-API-1"); }},
      {"601 to nobody of the tenant",
       Call("601", {{"param", "NOSUCH@T1|x"}, {"ssid", "T1"}, {"senderid", "U1"}, {"sendername", "Ann"},
                    {"prop", "MsgType=1"}}),
       // A refusal's result is the reply's error flag.
       "1", "<msgid></msgid>", nullptr},
      {"419, a group message",
       Call("419", {{"param", "G1"}, {"ssid", "T1"}, {"senderid", "admin"}, {"sendername", "Admin"},
                    {"prop", "MsgID=G-API-1"}, {"content", "to the team"}}),
       "0", "<msgid>G-API-1</msgid>",
       [&] {
         return wextest::waitUntil(
             [&] { return !t.query("SELECT GID FROM im_group_msg WHERE GID = 'G-API-1'").empty(); });
       }},
      // No login server links to the group server here: nobody can be told.
      {"1040, members added to a group", Call("1040", {{"param", "T1|G1|2"}, {"prop", "UserIDS=U3,Carol"}}),
       "501", "", nullptr},
      {"1222, a push certificate",
       Call("1222", {{"param", "T1|com.api|" + http.url("/cert.pem") + "|" + http.url("/key.pem")}}), "0", "",
       [&] { return boost::filesystem::exists(rig().tree.file("im_common/conf/certs/T1/com.api_pem")); }},
  };
  auto c = rig().connect();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = post(*c, row.call, Millis(20000));
    ASSERT_TRUE(r);
    EXPECT_EQ("200", status(r));
    EXPECT_EQ(row.result, element(r->body, "result")) << r->body;
    EXPECT_EQ(row.body, element(r->body, "body")) << r->body;
    if (row.done) {
      EXPECT_TRUE(row.done());
    }
  }
  // The mass message: its receivers come from the organisation server.
  auto mass = post(*c, Call("605", {{"param", "U2;U3"}, {"ssid", "T1"}, {"senderid", "U1"}, {"sendername", "Ann"},
                                    {"prop", "MsgType=0|Subject=to many"}, {"content", "one for all"}}),
                   Millis(20000));
  ASSERT_TRUE(mass);
  EXPECT_EQ("0", element(mass->body, "result")) << mass->body;
  EXPECT_FALSE(element(mass->body, "msgid").empty()) << mass->body;
  // The password set above is the one the organisation server checks now.
  auto change = post(*c, Call("209", {{"param", "0|0"}, {"ssid", "T1"}, {"userid", "U2"},
                                      {"prop", "OldPwd=wrong|NewPwd=again"}}));
  ASSERT_TRUE(change);
  EXPECT_EQ("208", element(change->body, "result")) << "without the skip flag the old one is checked";
}

// The status server's answers through the gateway: online users (121),
// their states (772, which only the API server gets on its own link) and a
// notice to a tenant (776).
TEST_F(ApiTest, StatusServerCalls) {
  START_API(listing({"3"}));
  auto c = rig().connect();
  auto online = post(*c, Call("121", {{"param", "T1|0|10"}}));
  ASSERT_TRUE(online);
  EXPECT_EQ("200", status(online));
  EXPECT_EQ("0", element(online->body, "result"));
  EXPECT_EQ("T1|0|0|-1", element(online->body, "param")) << online->body;
  EXPECT_EQ("<![CDATA[[]]]>", element(online->body, "content")) << online->body;
  auto states = post(*c, Call("772", {{"param", "T1"}, {"content", "U1;U2"}}));
  ASSERT_TRUE(states);
  EXPECT_EQ("0", element(states->body, "result"));
  EXPECT_EQ("<![CDATA[<l></l>]]>", element(states->body, "body")) << "nobody is online";
  auto notice = post(*c, Call("776", {{"param", "T1"}, {"content", "hello all"}}));
  ASSERT_TRUE(notice);
  EXPECT_EQ("200", status(notice));
  EXPECT_EQ("0", element(notice->body, "result")) << notice->body;
}

TEST_F(ApiTest, TenantReloadReachesFourServersAndIsAnsweredFourTimes) {
  START_API(listing({"4", "5", "6", "8"}));
  auto c = rig().connect();
  c->send(wextest::httpPost(Call("1004", {{"param", "T1"}, {"prop", "opdate=5"}}).document()));
  std::vector<std::string> results;
  for (int i = 0; i < 4; ++i) {
    auto r = c->read(Millis(10000));
    ASSERT_TRUE(r) << "answer " << i;
    EXPECT_EQ("200", status(r));
    results.push_back(element(r->body, "result"));
  }
  EXPECT_EQ(std::vector<std::string>(4, "0"), results);
  EXPECT_FALSE(c->read(Millis(300))) << "one answer per backend";
  // A tenant no server knows: the organisation server's outcome (220) and
  // the others' refusals (201).
  c->send(wextest::httpPost(Call("1004", {{"param", "NOSUCH"}}).document()));
  std::multiset<std::string> unknown;
  for (int i = 0; i < 4; ++i) {
    auto r = c->read(Millis(10000));
    ASSERT_TRUE(r) << "answer " << i;
    unknown.insert(element(r->body, "result"));
  }
  EXPECT_EQ((std::multiset<std::string>{"201", "201", "201", "220"}), unknown);
}

TEST_F(ApiTest, CompressedStatesAreInflatedAndOtherMethodsAnswered) {
  // The status server compresses only a list of 4,001 bytes or more of
  // online users: its stand-in gives such a list for any users named. The
  // organisation server's shows the frames of 507 and 1056.
  START_API(listing({"3", "4", "9"}, {"3", "4"}));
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
  // The headers of the frame are the point: the message server's stand-in
  // shows them.
  START_API(listing({"5"}, {"5"}));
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
  // The log is written by its own thread: the line may follow the answer.
  EXPECT_TRUE(wextest::waitUntil([&] { return rig().logText().find("may not be a header") != std::string::npos; }));
}

}  // namespace
}  // namespace apie2e
