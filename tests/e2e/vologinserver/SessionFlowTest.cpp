// Flows that span several frames of one session: a login refused because an
// older session's attempt is newer, QR-code login, face deletion and the
// file server's part in it, the users-status notice, and the status document
// sent when a status link asks for synchronisation.
#include <chrono>
#include <optional>
#include <thread>

#include "RigFixture.h"
#include "wexutils/TinyXml.h"

namespace e2e {
namespace {

using Frame = FakePeer::Frame;

class SessionFlowTest : public RigTest {
 protected:
  // Answers a login the organisation server was holding, as the rig's
  // script would have.
  void answerLogin(const Frame& login) {
    ASSERT_GE(login.request->params_.size(), 7u);
    ASSERT_TRUE(rig().org->send(login.link, LoginServerRig::loginAnswer(*login.request)));
  }

  // Asks for a QR login code, lets the organisation server hand out the
  // code, and checks the client's answer.
  void askCode(FrameClient& c, const std::string& code, uint32_t sequence) {
    c.send(frame(265, {"qr"}, {}, {}, sequence));
    auto got = rig().org->take(265);
    ASSERT_TRUE(got);
    ASSERT_TRUE(rig().org->reply(*got, {code}));
    auto r = c.read();
    ASSERT_TRUE(r);
    ASSERT_EQ(265, r->command_);
    ASSERT_EQ(sequence, r->sequence_);
    ASSERT_EQ(std::vector<std::string>{code}, r->params_);
  }

  // The organisation server reports that a code was scanned.
  void scanned(const std::string& code, uint8_t cipher = 0) {
    auto notice = frame(829, {"user record", "p3", "p2"}, {{"_scan_code_", code}}, {}, 0);
    notice.cipher_ = cipher;
    ASSERT_TRUE(rig().org->send(0, notice));
  }
};

// The frames of a command that name the user in _userid_.
std::size_t framesOf(FakePeer& peer, uint16_t command, const std::string& user) {
  std::size_t n = 0;
  for (const Frame& f : peer.frames(command))
    if (header(*f.request, "_userid_") == user) ++n;
  return n;
}

// Login attempts are timed in whole seconds: returns once the clock has
// passed into the next second, so an attempt made after it is the later one.
void waitForNextSecond() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const auto now = [] { return duration_cast<seconds>(system_clock::now().time_since_epoch()); };
  const auto start = now();
  while (now() <= start) std::this_thread::sleep_for(Millis(5));
}

// A login that the sign-off rule refuses is not answered: it waits for the
// edge time-out, and the session it would have displaced stays.
TEST_F(SessionFlowTest, ALoginThatMayNotDisplaceTheSessionItMeetsEndsIn929) {
  RigOptions o;
  o.requestTimeoutMs = 1500;
  START_RIG(o);
  rig().org->on(8, FakePeer::silent());
  struct Case {
    const char* name;
    std::string user, tenant;
    std::string registeredPlatform, refusedPlatform;
    // The refused attempt comes on the connection already logged in; else it
    // was made on its own connection before the registered one's attempt.
    bool sameConnection;
  };
  const Case cases[] = {
      {"again on the logged-in connection", "10010800", "T1", "1", "1", true},
      {"an older attempt, per platform class", "10010801", "T1", "1", "1", false},
      {"an older attempt, per user", "10010802", "T2", "4", "1", false},
  };
  uint32_t seq = 800;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t onlineBefore = rig().status->count(771);
    auto registered = rig().connect();
    std::unique_ptr<FrameClient> own;
    FrameClient* refused = registered.get();
    const uint32_t refusedSeq = ++seq, registeredSeq = ++seq;
    std::optional<Frame> refusedLogin;
    if (!k.sameConnection) {
      own = rig().connect();
      refused = own.get();
      refused->send(frame(8, loginParams(k.user, k.tenant, k.refusedPlatform), {}, {}, refusedSeq));
      refusedLogin = rig().org->take(8);
      ASSERT_TRUE(refusedLogin);
      waitForNextSecond();
    }
    registered->send(frame(8, loginParams(k.user, k.tenant, k.registeredPlatform), {}, {}, registeredSeq));
    auto registeredLogin = rig().org->take(8);
    ASSERT_TRUE(registeredLogin);
    ASSERT_NO_FATAL_FAILURE(answerLogin(*registeredLogin));
    auto ok = registered->read();
    ASSERT_TRUE(ok);
    ASSERT_EQ(8, ok->command_);
    ASSERT_EQ(0, ok->flag_);
    ASSERT_TRUE(rig().status->waitCount(771, onlineBefore + 1));
    if (k.sameConnection) {
      refused->send(frame(8, loginParams(k.user, k.tenant, k.refusedPlatform), {}, {}, refusedSeq));
      refusedLogin = rig().org->take(8);
      ASSERT_TRUE(refusedLogin);
    }
    ASSERT_NO_FATAL_FAILURE(answerLogin(*refusedLogin));

    auto r = refused->read(Millis(8000));
    ASSERT_TRUE(r);
    EXPECT_EQ(8, r->command_);
    EXPECT_EQ(refusedSeq, r->sequence_);
    EXPECT_EQ(1, r->flag_);
    EXPECT_EQ(std::vector<std::string>{"929"}, r->params_);
    if (!k.sameConnection) {
      EXPECT_TRUE(quiet(*registered, Millis(100))) << "no sign-off notice for the registered session";
      EXPECT_TRUE(keepAliveIgnored(*refused, ++seq)) << "the refused connection is not logged in";
    }
    auto alive = keepAlive(*registered, ++seq);
    ASSERT_TRUE(alive) << "the registered session stays logged in";
    EXPECT_EQ(113, alive->command_);
    EXPECT_EQ(onlineBefore + 1, rig().status->count(771)) << "only the registered login went online";
    EXPECT_EQ(0u, framesOf(*rig().status, 769, k.user)) << "no session of the user ended";
    EXPECT_EQ(0u, framesOf(*rig().org, 11, k.user));
  }
}

TEST_F(SessionFlowTest, AQrCodeLoginReachesTheClientWaitingForTheCodeOnce) {
  START_RIG();
  auto c = rig().connect();  // a QR login needs no login first
  c->send(frame(265, {"desktop", "x"}, {{"lang", "en"}, {"_userid_", "forged"}}, "ignored", 61));
  auto got = rig().org->take(265);
  ASSERT_TRUE(got);
  EXPECT_EQ((std::vector<std::string>{"desktop", "x"}), got->request->params_);
  EXPECT_EQ("en", header(*got->request, "lang"));
  EXPECT_TRUE(internalHeaders(*got->request).empty());
  EXPECT_EQ("", got->request->content_) << "the body stays at the login server";
  ASSERT_TRUE(rig().org->reply(*got, {"C1", "300"}, {{"_expire_", "9"}, {"shown", "yes"}}, "reply body"));
  auto code = c->read();
  ASSERT_TRUE(code);
  EXPECT_EQ(265, code->command_);
  EXPECT_EQ(61u, code->sequence_);
  EXPECT_EQ(0, code->flag_);
  EXPECT_EQ((std::vector<std::string>{"C1", "300"}), code->params_);
  EXPECT_EQ("yes", header(*code, "shown"));
  EXPECT_TRUE(internalHeaders(*code).empty());
  EXPECT_EQ("", code->content_);

  // A refused request for another code carries no code: the one handed out
  // before still waits.
  c->send(frame(265, {"desktop"}, {}, {}, 62));
  got = rig().org->take(265);
  ASSERT_TRUE(got);
  ASSERT_TRUE(rig().org->reply(*got, {"501"}, {}, {}, 1));
  auto refused = c->read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(62u, refused->sequence_);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"501"}, refused->params_);
  ASSERT_NO_FATAL_FAILURE(scanned("501"));
  EXPECT_TRUE(quiet(*c)) << "an error code is no QR code";

  // An enciphered notice reaches the client enciphered the same way.
  ASSERT_NO_FATAL_FAILURE(scanned("C1", 1));
  auto done = c->read();
  ASSERT_TRUE(done);
  EXPECT_EQ(829, done->command_);
  EXPECT_EQ((std::vector<std::string>{"user record", "p3", "p2"}), done->params_);
  EXPECT_EQ(1, done->cipher_);
  EXPECT_EQ(0, done->flag_);
  EXPECT_FALSE(hasHeader(*done, "_scan_code_"));
  // Delivered once: the code is used up.
  ASSERT_NO_FATAL_FAILURE(scanned("C1"));
  EXPECT_TRUE(quiet(*c));
  EXPECT_EQ(0u, rig().org->count(829)) << "the notice is not answered";
  // The client then logs in as usual on the same connection.
  auto login = rig().login(*c, "10010810", "T1");
  ASSERT_TRUE(login);
  EXPECT_EQ(0, login->flag_);
}

// A code waits only as long as the wait it belongs to.
TEST_F(SessionFlowTest, AWaitingQrCodeIsDroppedWhenItsWaitEnds) {
  START_RIG();
  uint32_t seq = 900;
  {
    SCOPED_TRACE("a newer code for the same connection");
    auto c = rig().connect();
    ASSERT_NO_FATAL_FAILURE(askCode(*c, "C10", ++seq));
    ASSERT_NO_FATAL_FAILURE(askCode(*c, "C11", ++seq));
    ASSERT_NO_FATAL_FAILURE(scanned("C10"));
    EXPECT_TRUE(quiet(*c));
    ASSERT_NO_FATAL_FAILURE(scanned("C11"));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(829, r->command_);
  }
  {
    SCOPED_TRACE("the session logs out");
    auto c = rig().loggedIn("10010811", "T1", "1");
    ASSERT_NO_FATAL_FAILURE(askCode(*c, "C12", ++seq));
    c->send(frame(11, {}, {}, {}, ++seq));
    auto out = c->read();
    ASSERT_TRUE(out);
    ASSERT_EQ(11, out->command_);
    ASSERT_NO_FATAL_FAILURE(scanned("C12"));
    EXPECT_TRUE(quiet(*c));
  }
  {
    SCOPED_TRACE("the session is displaced by a newer login");
    auto c = rig().loggedIn("10010812", "T1", "1");
    ASSERT_NO_FATAL_FAILURE(askCode(*c, "C13", ++seq));
    auto newer = rig().loggedIn("10010812", "T1", "1");
    auto off = c->read();
    ASSERT_TRUE(off);
    ASSERT_EQ(810, off->command_);
    ASSERT_NO_FATAL_FAILURE(scanned("C13"));
    EXPECT_TRUE(quiet(*c));
    EXPECT_TRUE(quiet(*newer, Millis(50)));
  }
  for (bool loggedIn : {false, true}) {
    SCOPED_TRACE(loggedIn ? "a logged-in client's connection closes" : "a client's connection closes");
    auto c = loggedIn ? rig().loggedIn("10010813", "T1", "1") : rig().connect();
    const std::size_t endsBefore = rig().org->count(11);
    ASSERT_NO_FATAL_FAILURE(askCode(*c, "C14", ++seq));
    c->close();
    if (loggedIn) {
      ASSERT_TRUE(rig().org->waitCount(11, endsBefore + 1)) << "the session ended";
    }
    ASSERT_NO_FATAL_FAILURE(scanned("C14"));
    // The same code handed out again reaches its new waiter alone.
    auto next = rig().connect();
    ASSERT_NO_FATAL_FAILURE(askCode(*next, "C14", ++seq));
    ASSERT_NO_FATAL_FAILURE(scanned("C14"));
    auto r = next->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(829, r->command_);
  }
}

// The organisation server's answer to a face deletion is relayed; the stored
// file is then deleted at the file server, whose answer concerns no one.
TEST_F(SessionFlowTest, AFaceDeletionIsRelayedAndThenToldToTheFileServer) {
  START_RIG();
  auto c = rig().loggedIn("10010820", "T1", "1");
  struct Case {
    const char* name;
    std::vector<std::string> params;
    std::map<std::string, std::string> headers;
    uint8_t flag;
    bool asked;  // the answer is to the client's request, not one nobody waits for
    bool deleted;
  };
  const std::map<std::string, std::string> who = {{"_ssid_", "T1"}, {"_userid_", "10010820"}};
  auto with = [&](std::map<std::string, std::string> more) {
    more.insert(who.begin(), who.end());
    return more;
  };
  const Case cases[] = {
      {"deleted", {"face1", "F1"}, with({{"_trans_tofile_", "0"}}), 0, true, true},
      {"without _trans_tofile_", {"face2", "F2"}, with({}), 0, true, true},
      {"the file was told already", {"face3", "F3"}, with({{"_trans_tofile_", "1"}}), 0, true, false},
      {"no stored file named", {"face4"}, with({}), 0, true, false},
      {"the deletion failed", {"face5", "F5", "501"}, with({{"_trans_tofile_", "0"}}), 1, true, false},
      {"an answer nobody waits for", {"face6", "F6"}, with({}), 0, false, true},
  };
  uint32_t seq = 1200;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::size_t deletionsBefore = rig().file->count(640);
    ++seq;
    if (k.asked) {
      c->send(frame(263, {k.params[0], k.params.size() > 1 ? k.params[1] : ""}, {}, {}, seq));
      auto got = rig().org->take(263);
      ASSERT_TRUE(got);
      EXPECT_EQ("10010820", header(*got->request, "_userid_"));
      ASSERT_TRUE(rig().org->reply(*got, k.params, k.headers, {}, k.flag));
      auto r = c->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(263, r->command_);
      EXPECT_EQ(seq, r->sequence_);
      EXPECT_EQ(k.flag, r->flag_);
      EXPECT_EQ(k.params, r->params_);
      EXPECT_TRUE(internalHeaders(*r).empty());
    } else {
      ASSERT_TRUE(rig().org->send(1, frame(263, k.params, k.headers, {}, 777000 + seq)));
    }
    if (!k.deleted) {
      EXPECT_FALSE(rig().file->waitCount(640, deletionsBefore + 1, Millis(300)));
      continue;
    }
    ASSERT_TRUE(rig().file->waitCount(640, deletionsBefore + 1));
    const Frame del = rig().file->frames(640).back();
    EXPECT_EQ(k.params[1], header(*del.request, "fguid"));
    EXPECT_EQ("T1", header(*del.request, "_ssid_"));
    EXPECT_EQ("10010820", header(*del.request, "_userid_"));
    EXPECT_TRUE(del.request->params_.empty());
    EXPECT_EQ(0, del.request->flag_);
    // The file server's answer reaches neither the client nor the link the
    // organisation server's answer came on.
    ASSERT_TRUE(rig().file->reply(del, {"0"}, {{"fguid", k.params[1]}}));
    EXPECT_TRUE(quiet(*c));
    EXPECT_EQ(0u, rig().org->count(640));
  }
  // A file server that never answers the deletion costs the client nothing:
  // the deletion waits for no answer, so no time-out answers the client.
  ++seq;
  c->send(frame(263, {"face7", "F7"}, {}, {}, seq));
  auto got = rig().org->take(263);
  ASSERT_TRUE(got);
  const std::size_t deletionsBefore = rig().file->count(640);
  ASSERT_TRUE(rig().org->reply(*got, {"face7", "F7"}, with({})));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(seq, r->sequence_);
  ASSERT_TRUE(rig().file->waitCount(640, deletionsBefore + 1));
  EXPECT_TRUE(quiet(*c, Millis(rig().options_.requestTimeoutMs + 1500)));
  // The session is unharmed.
  auto alive = keepAlive(*c, ++seq);
  ASSERT_TRUE(alive);
  EXPECT_EQ(113, alive->command_);
}

// The status server's users-status notice goes to the one session it names,
// reduced to the tenant id, the compression mark and the body.
TEST_F(SessionFlowTest, AUsersStatusNoticeReachesTheNamedSessionOnly) {
  START_RIG();  // TA: msgencrypt 1
  auto pc = rig().loggedIn("10010830", "T1", "1");
  auto enciphered = rig().loggedIn("1001ABC", "TA", "1");
  ASSERT_TRUE(rig().status->waitLogins(3));
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    FrameClient* to;  // null: dropped
    std::string tenantParam;
    int cipher;
  };
  const Case cases[] = {
      {"compressed",
       {{"_ssid_", "T1"}, {"_userid_", "10010830"}, {"_platform_", "1"}, {"DataZip", "1"},
        {"_resource_type_", "1"}, {"other", "o"}},
       pc.get(), "T1", 0},
      {"plain", {{"_ssid_", "T1"}, {"_userid_", "10010830"}, {"_platform_", "1"}}, pc.get(), "T1", 0},
      {"ids in another case, enciphered tenant",
       {{"_ssid_", "ta"}, {"_userid_", "1001abc"}, {"_platform_", "1"}, {"DataZip", "0"}},
       enciphered.get(), "ta", 1},
      {"another platform of a connected user",
       {{"_ssid_", "T1"}, {"_userid_", "10010830"}, {"_platform_", "4"}}, nullptr, "", 0},
      {"a user not connected here", {{"_ssid_", "T1"}, {"_userid_", "10010839"}, {"_platform_", "1"}},
       nullptr, "", 0},
  };
  const std::string body = "<l><u s1=\"10010831\" s2=\"1\"/></l>";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(rig().status->send(0, frame(817, {"a", "b"}, k.headers, body, 4711)));
    if (!k.to) {
      EXPECT_TRUE(quiet(*pc));
      EXPECT_TRUE(quiet(*enciphered, Millis(50)));
      continue;
    }
    auto n = k.to->read();
    ASSERT_TRUE(n);
    EXPECT_EQ(817, n->command_);
    EXPECT_EQ(std::vector<std::string>{k.tenantParam}, n->params_);
    EXPECT_EQ(body, n->content_);
    EXPECT_EQ(k.cipher, n->cipher_);
    EXPECT_EQ(0, n->flag_);
    EXPECT_NE(4711u, n->sequence_) << "a sequence number of the login server's own";
    std::map<std::string, std::string> expected = {{"content-length", std::to_string(body.size())}};
    const auto zip = k.headers.find("DataZip");
    if (zip != k.headers.end()) expected["datazip"] = zip->second;
    EXPECT_EQ(expected, n->headers_);
  }
  EXPECT_EQ(0u, rig().status->count(817)) << "never passed back to the status server";
}

// A status document longer than 4000 bytes travels compressed; the status
// server gets back every session with its values, as the clients gave them.
TEST_F(SessionFlowTest, ALongStatusDocumentIsCompressedAndHoldsEverySession) {
  RigOptions o;
  o.statusLoginHeaders = {{"syncstatus", "1"}};
  START_RIG(o);
  // Each link opened at start asked already, while nobody was logged in:
  // a short document goes plain.
  ASSERT_TRUE(rig().status->waitCount(773, 3));
  {
    const auto first = rig().status->frames(773).front().request;
    EXPECT_EQ("<l></l>", first->content_);
    EXPECT_FALSE(hasHeader(*first, "datazip"));
    EXPECT_EQ("7", header(*first, "content-length"));
  }

  const std::string filler(1500, 'm');
  const std::string mac1 = "\"/><u s1=\"evil\"><p s1='1' s2=\"&amp;<&>" + filler;
  const std::string mac2 = "mob-" + filler;
  const std::string mac3 = "web'" + filler;
  auto pc = rig().loggedIn("10010840", "T1", "1", {{"macaddr", mac1}});
  auto mob = rig().connect();
  auto r = rig().login(*mob, "10010841", "T2", "4",
                       {{"macaddr", mac2}, {"ipushid", "push<1>"}, {"ibundleid", "com.example&app"}},
                       500, "4096");
  ASSERT_TRUE(r);
  ASSERT_EQ(0, r->flag_);
  auto web = rig().loggedIn("10010842", "T1", "6", {{"macaddr", mac3}});
  const std::string status = "away<&>\"";
  const std::string desc = "at lunch & <b>back</b> 'soon'";
  pc->send(frame(769, {status}, {{"StatusDesc", desc}}, {}, 77));
  ASSERT_TRUE(rig().status->waitCount(769, 1)) << "the status is stored before it is forwarded";

  const auto before = std::chrono::system_clock::now();
  RequestPtr sync = rig().nextStatusDocument();
  ASSERT_TRUE(sync);
  ASSERT_EQ("1", header(*sync, "datazip"));
  EXPECT_EQ(std::to_string(sync->content_.size()), header(*sync, "content-length"));
  ASSERT_EQ(1u, sync->params_.size());
  const long long sentAt = std::stoll(sync->params_[0]);
  EXPECT_GE(sentAt, std::chrono::duration_cast<std::chrono::microseconds>(
                        before.time_since_epoch()).count() - 1000000)
      << "microseconds since 1970";

  std::string document;
  ASSERT_TRUE(TorvikServer::WexUtils::Utils::instance().UnCompress(sync->content_, document));
  EXPECT_GT(document.size(), 4000u);
  EXPECT_LT(sync->content_.size(), document.size());
  TiXmlDocument doc;
  doc.Parse(document.c_str());
  ASSERT_FALSE(doc.Error()) << document;
  const TiXmlElement* root = doc.RootElement();
  ASSERT_TRUE(root);
  EXPECT_EQ(std::string("l"), root->Value());

  auto attr = [](const TiXmlElement* e, const char* name) {
    const char* v = e->Attribute(name);
    return v ? std::string(v) : std::string("<absent>");
  };
  // tenant -> user -> session type -> attributes of the session
  std::map<std::string, std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>> seen;
  std::map<std::string, std::string> names;
  std::vector<std::string> tenantOrder;
  for (const TiXmlElement* s = root->FirstChildElement("s"); s; s = s->NextSiblingElement("s")) {
    tenantOrder.push_back(attr(s, "s1"));
    for (const TiXmlElement* u = s->FirstChildElement("u"); u; u = u->NextSiblingElement("u")) {
      names[attr(u, "s1")] = attr(u, "s2");
      auto& sessions = seen[attr(s, "s1")][attr(u, "s1")];
      for (const TiXmlElement* p = u->FirstChildElement("p"); p; p = p->NextSiblingElement("p")) {
        auto& a = sessions[attr(p, "s1")];
        for (const TiXmlAttribute* x = p->FirstAttribute(); x; x = x->Next()) a[x->Name()] = x->Value();
      }
    }
  }
  EXPECT_EQ((std::vector<std::string>{"T1", "T2"}), tenantOrder);
  ASSERT_EQ(2u, seen["T1"].size()) << document;
  ASSERT_EQ(1u, seen["T2"].size()) << document;
  EXPECT_EQ(displayName("10010840"), names["10010840"]);
  EXPECT_EQ(displayName("10010841"), names["10010841"]);

  auto& desktop = seen["T1"]["10010840"]["1"];
  EXPECT_EQ(status, desktop["s2"]);
  EXPECT_EQ(desc, desktop["s3"]);
  EXPECT_EQ(mac1, desktop["s4"]);
  EXPECT_EQ("127.0.0.1", desktop["s5"]);
  EXPECT_GT(std::stoll(desktop["s6"]), 1600000000000000LL);
  EXPECT_EQ("5.0.1", desktop["s7"]);
  EXPECT_EQ(7u, desktop.size()) << "the short form for a desktop session";

  auto& mobile = seen["T2"]["10010841"]["4"];
  EXPECT_EQ("1", mobile["s2"]);
  EXPECT_EQ("", mobile["s3"]);
  EXPECT_EQ(mac2, mobile["s4"]);
  EXPECT_EQ("push<1>", mobile["s8"]);
  EXPECT_EQ("com.example&app", mobile["s9"]);
  EXPECT_EQ("1", mobile["s10"]) << "login flag bit 4096";
  EXPECT_EQ("0", mobile["s11"]);
  EXPECT_EQ(11u, mobile.size());

  auto& browser = seen["T1"]["10010842"]["6"];
  EXPECT_EQ(mac3, browser["s4"]);
  EXPECT_EQ(7u, browser.size());
}

}  // namespace
}  // namespace e2e
