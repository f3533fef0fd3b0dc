// A user's own changes through the login server: his fields (206) and his
// password (209) reach the database, his other clients (807, 808), the
// status server (806) and the tenant's push URLs; the notes of subscribed
// users come as 807 (768).
#include <gtest/gtest.h>

#include "OrgClientSupport.h"
#include "core/FakeHttp.h"

namespace {

using namespace orgrig;
using TorvikServer::WexUtils::Utils;

std::string noteOf(OrgLoginRig& rig, const std::string& id) {
  return rig.tenant.query("SELECT USER_NOTE FROM hs_user WHERE USER_ID = '" + id + "'").at(0).at(0);
}

struct PushRig {
  PushRig() {
    web.post("/push",
             [](const wextest::HttpRequest&, wextest::HttpResponse& res) { res.setContent("ok", "text/plain"); });
    OrgRigOptions o = perPlatformSessions();
    o.systemSettings = {{"webserver", "http://web.example/"}};
    rig = std::make_unique<OrgLoginRig>(o);
    rig->addUser(User("U1", "alice", "pw").with("USER_NOTE", "'old'"));
    rig->addUser(User("U2", "bob", "pw"));
    rig->addUser({"U3", "carol", Utils::instance().toLower(md5("c1")), 1});
    rig->tenant.exec("INSERT INTO im_push_type (type_id, type_status) VALUES ('user', 1)");
    rig->tenant.exec("INSERT INTO im_push_url (type_id, push_url) VALUES ('user', '" + web.url("/push") + "')");
    rig->start();
  }
  static std::string md5(std::string text) {
    Utils::instance().MD5Encrypt(text);
    return text;
  }
  std::vector<std::string> pushBodies() {
    std::vector<std::string> out;
    for (const auto& r : web.requests()) out.push_back(r.body);
    return out;
  }
  wextest::FakeHttp web;
  std::unique_ptr<OrgLoginRig> rig;
};

TEST(OrgUserChange, OwnFieldsReachDatabaseOtherClientsAndPushUrls) {
  PushRig p;
  OrgLoginRig& rig = *p.rig;
  auto pc = loggedInOn(rig, "alice", "pw", "1");
  auto mob = loggedInOn(rig, "alice", "pw", "4");
  const std::string text = "<u><i s1=\"NOTE\"><![CDATA[a & b=c]]></i><i s1=\"PIC\"><![CDATA[p2.png]]></i></u>";
  pc->send(frame(206, {"u1"}, {}, text, 61));
  auto reply = readCommand(*pc, 206);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->flag_);
  EXPECT_EQ(61u, reply->sequence_);
  EXPECT_EQ(text, reply->content_);
  EXPECT_EQ("a & b=c", noteOf(rig, "U1"));
  auto told = readCommand(*mob, 807);
  ASSERT_TRUE(told) << "the other platform hears of the change";
  EXPECT_EQ("u1", param(*told, 0));
  EXPECT_EQ(text, told->content_);
  EXPECT_TRUE(rig.status->take(806)) << "a note change goes on to the subscribers";
  ASSERT_TRUE(p.web.waitForRequests(2, Millis(5000)));
  EXPECT_EQ((std::vector<std::string>{
                "op=user_picture&user_id=u1&user_login=alice&user_picture=http%3A%2F%2Fweb.example%2Fp2.png",
                "op=user_update&user_id=u1&user_login=alice&user_note=a%20%26%20b%3Dc"}),
            p.pushBodies());

  // Keys outside the user's own details refuse the whole text; another
  // user's record is refused too.
  const std::string refused[][2] = {
      {"U1", "<u><i s1=\"NOTE\">x</i><i s1=\"LOGIN\">mallory</i></u>"},
      {"U1", "<u><i s1=\"STATUS\">0</i></u>"},
      {"U2", "<u><i s1=\"NOTE\">x</i></u>"},
      {"U1", ""},
  };
  for (const auto& r : refused) {
    pc->send(frame(206, {r[0]}, {}, r[1], 62));
    auto answer = readCommand(*pc, 206);
    ASSERT_TRUE(answer);
    EXPECT_EQ(1, answer->flag_) << r[1];
    EXPECT_EQ("201", param(*answer, 0)) << r[1];
  }
  EXPECT_EQ("a & b=c", noteOf(rig, "U1"));
  EXPECT_EQ("alice", rig.tenant.query("SELECT USER_LOGIN FROM hs_user WHERE USER_ID = 'U1'").at(0).at(0));
  // Quotes and backslashes are stored as sent.
  for (const std::string note : {"it's", "a\\'b", "end\\"}) {
    pc->send(frame(206, {"U1"}, {}, "<u><i s1=\"NOTE\"><![CDATA[" + note + "]]></i></u>", 63));
    ASSERT_TRUE(readCommand(*pc, 206));
    EXPECT_EQ(note, noteOf(rig, "U1"));
  }

  // 768: the notes of the listed users, one 807 each, to the subscriber.
  auto login = rig.link("2", "LoginServerX");
  login->send(frame(768, {}, identity("U2", "6"), "u1;;U3@OTHER;NOSUCH"));
  auto note = readCommand(*login, 807);
  ASSERT_TRUE(note);
  EXPECT_EQ("U1", param(*note, 0));
  EXPECT_EQ(0u, note->sequence_);
  EXPECT_EQ("U2", header(*note, "_userid_"));
  EXPECT_EQ("3", header(*note, "_resource_type_"));
  EXPECT_EQ("<u><i s1=\"NOTE\"><![CDATA[end\\]]></i></u>", note->content_);
  EXPECT_TRUE(quiet(*login)) << "carol has no note, NOSUCH is nobody";
}

// A 768 is bounded as the status server bounds it: each user once however
// often named, at most SubscriptionLimit distinct ids looked at (those of
// nobody count too), so a huge list makes a bounded number of 807s.
TEST(OrgUserChange, ASubscriptionsNotesAreBoundedAsTheStatusServerBoundsIt) {
  OrgRigOptions o;
  o.orgSettings = {{"SubscriptionLimit", "4"}};
  OrgLoginRig rig(o);
  for (const char* id : {"U1", "U2", "U3", "U4"})
    rig.addUser(User(id, std::string("login-") + id, "pw").with("USER_NOTE", std::string("'note ") + id + "'"));
  rig.start();
  auto login = rig.link("2", "LoginServerX");
  std::string body;
  body.reserve(4u << 20);
  for (int i = 0; i < 1000000; ++i) body += i % 2 ? "u1;" : "U1@X;";
  body += "NOSUCH;U2;U3;U4";
  login->send(frame(768, {}, identity("U9", "1"), body));
  std::vector<std::string> told;
  while (auto note = readCommand(*login, 807, Millis(told.empty() ? 20000 : 1000))) told.push_back(param(*note, 0));
  EXPECT_EQ((std::vector<std::string>{"U1", "U2", "U3"}), told)
      << "u1 once for a million names; NOSUCH is the fourth id, U4 past the bound";
}

TEST(OrgUserChange, PasswordChangeChecksTheOldOneUnlessTheApiServerSkipsIt) {
  PushRig p;
  OrgLoginRig& rig = *p.rig;
  auto pc = loggedInOn(rig, "alice", "pw", "1");
  auto mob = loggedInOn(rig, "alice", "pw", "4");
  auto change = [&](FrameClient& c, std::vector<std::string> params, const std::string& oldPwd,
                    const std::string& newPwd) {
    c.send(frame(209, std::move(params), {{"OldPwd", oldPwd}, {"NewPwd", newPwd}}, {}, 71));
    return readCommand(c, 209);
  };
  auto r = change(*pc, {"0", "0"}, "pw", "n&1");
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ((std::vector<std::string>{"0"}), r->params_);
  auto told = readCommand(*mob, 808);
  ASSERT_TRUE(told);
  EXPECT_TRUE(told->params_.empty());
  ASSERT_TRUE(p.web.waitForRequests(1, Millis(5000)));
  EXPECT_EQ("op=user_pwd&user_id=U1&user_login=alice&old_pwd=pw&new_pwd=n%261", p.pushBodies().back());

  // Enciphered passwords are answered with the format as sent.
  std::string oldEnc = "n&1", newEnc = "n2";
  Utils::instance().encrypt(oldEnc, Utils::instance().defaultMsgEncryptKey().c_str());
  Utils::instance().encrypt(newEnc, Utils::instance().defaultMsgEncryptKey().c_str());
  r = change(*pc, {"2", "0"}, oldEnc, newEnc);
  EXPECT_EQ((std::vector<std::string>{"2"}), r->params_);
  EXPECT_EQ(0, r->flag_);
  r = change(*pc, {"0", "0"}, "wrong", "n3");
  EXPECT_EQ("208", param(*r, 0));
  r = change(*pc, {"0", "1"}, "wrong", "n3");
  EXPECT_EQ("208", param(*r, 0)) << "a client's skip flag does not skip the check";
  r = change(*pc, {"1", "0"}, "n2", "n3");
  EXPECT_EQ("912", param(*r, 0)) << "a stored form the user's type does not have";
  auto api = rig.link("10");
  r = rig.ask(*api, 209, {"0", "1"}, identity("U1", "1", {{"OldPwd", "wrong"}, {"NewPwd", "n4"}}));
  EXPECT_EQ(0, r->flag_) << "the API server may skip the check";
  EXPECT_TRUE(loggedInOn(rig, "alice", "n4", "6")) << "on the web, beside the pc client";

  // A user of the MD5 type: his own stored form, or plain converted to it.
  auto carol = loggedInOn(rig, "carol", "c1", "1");
  r = change(*carol, {"1", "0"}, PushRig::md5("c1"), PushRig::md5("c2"));
  EXPECT_EQ(0, r->flag_);
  r = change(*carol, {"0", "0"}, "c2", "c3");
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ(PushRig::md5("c3"), rig.tenant.query("SELECT USER_PWD FROM hs_user WHERE USER_ID = 'U3'").at(0).at(0));
  EXPECT_EQ(std::string::npos, rig.orgLog().find("n&1")) << "passwords stay out of the log";

  // Switched off, nothing is posted. The fake records a post after it has
  // answered, so the five so far are waited for.
  ASSERT_TRUE(p.web.waitForRequests(5, Millis(5000)));
  const std::size_t posted = p.web.requestCount();
  rig.tenant.exec("UPDATE im_push_type SET type_status = 0");
  // The API link also got the 808 of its own change: the reload's answer
  // is waited for by its command.
  api->send(frame(1070, {kTenantId}));
  auto reloaded = readCommand(*api, 1070);
  ASSERT_TRUE(reloaded);
  ASSERT_EQ(0, reloaded->flag_);
  r = change(*pc, {"0", "0"}, "n4", "n5");
  EXPECT_EQ(0, r->flag_);
  EXPECT_FALSE(p.web.waitForRequests(posted + 1, Millis(500)));
}

}  // namespace
