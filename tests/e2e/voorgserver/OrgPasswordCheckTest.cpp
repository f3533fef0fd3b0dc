// Passwords the tenant checks elsewhere: LDAP and directory-service binds on
// a real slapd, the tenant web server's verification and token check over
// HTTPS with the test CA.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/FakeHttp.h"
#include "core/Gate.h"
#include "core/SlapdFixture.h"
#include "OrgClientSupport.h"
#include "wexutils/Utils.h"

namespace {

using namespace orgrig;
using wextest::SlapdFixture;

// One LDIF entry, with the password stored as a salted hash. The empty line at its end closes the
// entry, so several can be joined with a plus.
std::string person(const SlapdFixture& s, const std::string& uid, const std::string& password) {
  return "dn: cn=" + uid + "," + s.peopleDn() + "\nobjectClass: inetOrgPerson\ncn: " + uid + "\nsn: " + uid +
         "\nuid: " + uid + "\nuserPassword: " + SlapdFixture::sshaHash(password) + "\n\n";
}

std::string md5(std::string t) {
  TorvikServer::WexUtils::Utils::instance().MD5Encrypt(t);
  return t;
}

// The value of a form field of a body "&a=1&b=2".
std::string field(const std::string& body, const std::string& name) {
  // With "&" before and "=" after the name, "login" does not match inside "loginname". A first
  // field without a leading "&" is not found.
  const std::string key = "&" + name + "=";
  const std::size_t at = body.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + key.size();
  // For the last field find gives npos, and npos minus the start is still larger than what is
  // left, so substr runs to the end of the body.
  return body.substr(from, body.find('&', from) - from);
}

// Both modes run against the same slapd, each with a new organisation server. The stored password
// "local-pw" differs from the directory's, so the result shows which of the two was asked.
TEST(OrgPasswordCheck, LdapAndDirectoryServiceBinds) {
  SlapdFixture slapd;
  slapd.addLdif(person(slapd, "carol", "Carol-pw") + person(slapd, "dave", "Dave-pw"));
  // Mode 1 needs host, port and, after the "@", the base DN; mode 2 below gets host and port
  // alone.
  const std::string info = "127.0.0.1:" + std::to_string(slapd.port()) + "@" + slapd.baseDn();
  const std::string carolDn = "cn=carol," + slapd.peopleDn();
  for (const int mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    OrgRigOptions o;
    // The bind password is kept enciphered with the built-in key.
    auto& u = TorvikServer::WexUtils::Utils::instance();
    // Must be a copy: encrypt overwrites its argument, and the second mode needs the plain
    // password again.
    std::string basePwd = slapd.adminPassword();
    u.encrypt(basePwd, u.defaultMsgEncryptKey().c_str());
    o.tenantSettings = {{"pwdcheck", std::to_string(mode)},
                        {"pwdcheck_baseuser", slapd.adminDn()},
                        {"pwdcheck_basepwd", basePwd}};
    OrgLoginRig rig(o);
    const std::string adInfo = "127.0.0.1:" + std::to_string(slapd.port());
    const std::string target = mode == 1 ? info : adInfo;
    // The directory service binds with the login as given: here the DN.
    const std::string carol = mode == 1 ? "carol" : carolDn;
    rig.addUser(User("U1", carol, "local-pw").with("USER_ADLDAPINFO", SqlQuoted(target)));
    rig.addUser(User("U2", "erin", "local-pw").with("USER_ADLDAPINFO", SqlQuoted(target)));
    // This info lacks the "@" part and the next one the port. Mode 1 must answer both with 201, a
    // code apart from the 208 of a wrong password.
    rig.addUser(User("U3", "noat", "local-pw").with("USER_ADLDAPINFO", "'127.0.0.1:389'"));
    rig.addUser(User("U4", "nocolon", "local-pw").with("USER_ADLDAPINFO", "'127.0.0.1@dc=x'"));
    rig.addUser({"U5", "local", "local-pw"});
    rig.start();
    const auto code = [&](const std::string& login, const std::string& pw, int type = 0) {
      auto c = rig.client();
      return codeOf(rig.login(*c, login, pw, type));
    };
    EXPECT_EQ(0, code(carol, "Carol-pw"));
    EXPECT_EQ(208, code(carol, "wrong"));
    EXPECT_EQ(208, code(carol, "local-pw")) << "the directory decides, not the stored password";
    EXPECT_EQ(208, code(carol, md5("Carol-pw"), 1)) << "a digest cannot be checked by a bind";
    EXPECT_EQ(0, code("local", "local-pw")) << "no directory info: the local comparison";
    // These cases hold for mode 1 alone, since the info of mode 2 has no "@" part by design. Erin
    // is a user of the tenant but has no directory entry, hence 205.
    if (mode == 1) {
      EXPECT_EQ(205, code("erin", "any"));
      EXPECT_EQ(201, code("noat", "any"));
      EXPECT_EQ(201, code("nocolon", "any"));
    }
  }
}

TEST(OrgPasswordCheck, WebVerificationAndTokenLoginOverHttps) {
  // The web server presents a certificate of this CA, and the organisation server gets the CA's
  // file as HttpsCaFile below; without it the HTTPS calls would not be accepted.
  auto ca = std::make_shared<wextest::TestCa>();
  wextest::FakeHttp::Options ho;
  ho.tls = true;
  ho.ca = ca;
  wextest::FakeHttp web(ho);
  // The login name picks the verdict: "good" gets status 1, "bad" 0 and the others 2.
  web.post("/verify", [](const wextest::HttpRequest& req, wextest::HttpResponse& res) {
    const std::string login = field(req.body, "loginname");
    const std::string status = login == "good" ? "1" : login == "bad" ? "0" : "2";
    if (login == "silent") std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    res.setContent("<result><msg>m</msg><status>" + status + "</status></result>", "text/xml");
  });
  // The token picks the answer: t-good confirms the login that was asked about, t-other names
  // someone else, t-zero refuses, and t-two gives a status that is neither yes nor no.
  web.post("/api/oauth/get_token_info.html", [](const wextest::HttpRequest& req, wextest::HttpResponse& res) {
    const std::string token = field(req.body, "token");
    std::string body = "<result><err_code>0</err_code>";
    if (token == "t-good") body += "<status>1</status><login>" + field(req.body, "login") + "</login>";
    if (token == "t-other") body += "<status>1</status><login>someone</login>";
    if (token == "t-zero") body += "<status>0</status><err_msg>refused</err_msg>";
    if (token == "t-two") body += "<status>2</status>";
    res.setContent(body + "</result>", "text/xml");
  });
  OrgRigOptions o;
  // The scheme is written in capitals on purpose: it has to be recognised in any case.
  o.tenantSettings = {{"pwdcheck", "3"}, {"pwdcheck_url", "HTTPS://127.0.0.1:" + std::to_string(web.port()) + "/verify"}};
  o.systemSettings = {{"webserver_inner", web.baseUrl()}};
  o.orgSettings = {{"HttpsCaFile", web.caFile()}, {"WebAppSecret", "web-app-secret"}};
  OrgLoginRig rig(o);
  // The stored password is "x" and the tests send "pw", so a login that passes can only have been
  // confirmed by the web server.
  for (const char* login : {"good", "bad", "odd", "silent"}) rig.addUser({std::string("U-") + login, login, "x"});
  rig.start();
  const auto code = [&](const std::string& login, const std::string& pw, int type = 0) {
    auto c = rig.client();
    return codeOf(rig.login(*c, login, pw, type));
  };
  // Status 1 lets the user in and 0 is a wrong password, 208. Anything else is no verdict and
  // gives 521, so a web server in trouble is not reported as a wrong password.
  EXPECT_EQ(0, code("good", "pw"));
  EXPECT_EQ(208, code("bad", "pw"));
  EXPECT_EQ(521, code("odd", "pw"));
  EXPECT_EQ(521, code("silent", "pw")) << "no verdict in time";
  // A plain password travels as its MD5 digest with entype 1.
  const auto posts = web.requests();
  ASSERT_FALSE(posts.empty());
  // The first request belongs to the login of "good", so the order of the logins above matters
  // here.
  EXPECT_EQ(md5("pw"), field(posts.front().body, "password"));
  EXPECT_EQ("1", field(posts.front().body, "entype"));

  // Type -2 marks the password parameter as a token, which goes to the token address and not to
  // /verify.
  EXPECT_EQ(0, code("good", "t-good", -2));
  EXPECT_EQ(540, code("good", "t-other", -2)) << "a token vouching for another login";
  EXPECT_EQ(540, code("good", "t-zero", -2));
  EXPECT_EQ(521, code("good", "t-two", -2));
  // The loop keeps the last token request, that of "t-two", whose login was "good" as well.
  std::string tokenPost;
  for (const auto& r : web.requests())
    if (r.path == "/api/oauth/get_token_info.html") tokenPost = r.body;
  EXPECT_EQ("good", field(tokenPost, "login"));
  const std::string authen = TorvikServer::WexUtils::Utils::instance().SHA256Encrypt(
      std::string("system") + "web-app-secret" + kTenantId + "1");
  // The request proves its origin by a SHA-256 over "system", the shared secret, the tenant id and
  // "1". The test builds the same digest, so a change in the order of the parts breaks both sides'
  // agreement.
  EXPECT_EQ(authen, field(tokenPost, "authen"));
  EXPECT_EQ(std::string::npos, rig.orgLog().find("web-app-secret"));
}

// While a login or a password change waits seconds for the web server's
// verdict, the administration renames the user and puts him in a
// department; what the command then stores is only what it changed
// itself, on the record as it is at that moment.
TEST(OrgPasswordCheck, ChangesMadeWhileACheckWaitsAreKept) {
  wextest::FakeHttp web;
  // The first and the third verification wait for their gates.
  wextest::Gate loginVerdict, changeVerdict;
  // Counted on the web server's threads and read by the test's, hence atomic.
  std::atomic<int> asked{0};
  web.post("/verify", [&](const wextest::HttpRequest&, wextest::HttpResponse& res) {
    // Each request takes its own number: 1 is the first login, 2 the second, 3 the password change
    // and 4 the last login. A further check added between them would shift which request waits at
    // a gate.
    const int n = ++asked;
    if (n == 1) loginVerdict.wait();
    if (n == 3) changeVerdict.wait();
    res.setContent("<result><msg>m</msg><status>1</status></result>", "text/xml");
  });
  OrgRigOptions o;
  o.tenantSettings = {{"pwdcheck", "3"}, {"pwdcheck_url", web.url("/verify")}};
  OrgLoginRig rig(o);
  rig.addUser({"U1", "slow", "x"});
  rig.tenant.exec("INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME) VALUES ('D1', 'D1', 'Dept')");
  rig.start();
  auto api = rig.link("10");
  // Changes the row behind the server's back and then has the API link announce it with 1028. The
  // row must be written first, as the command carries just the ids and not the new name.
  const auto rename = [&](const std::string& name) {
    rig.tenant.exec("UPDATE hs_user SET USER_NAME = " + SqlQuoted(name) + " WHERE USER_ID = 'U1'");
    auto r = rig.ask(*api, 1028, {kTenantId, "U1"});
    ASSERT_TRUE(r);
    EXPECT_EQ("0", param(*r, 0));
  };

  auto c = rig.client();
  // Sent without waiting for the reply, which cannot come before the gate opens.
  c->send(frame(8, {"slow", kTenantName, "1", "pw", "0", "0", "", "pc-app"}, {}, {}, 5));
  // Once the web server has been asked, the login is in the middle of its check; a rename made
  // earlier would prove nothing.
  ASSERT_TRUE(wextest::waitUntil([&] { return asked == 1; }));
  rename("Renamed");
  rig.tenant.exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME) VALUES ('D1', 'U1', 'Renamed')");
  // The department row is in place before 1033 tells the server about it. Both happen while the
  // login still waits.
  ASSERT_TRUE(rig.ask(*api, 1033, {kTenantId, "2", "D1"}, {{"emtype", "1"}, {"emid", "U1"}}));
  loginVerdict.open();
  auto first = readCommand(*c, 8);
  ASSERT_TRUE(first);
  ASSERT_EQ(0, codeOf(first));

  // The second login takes the first one's place.
  c = rig.client();
  auto second = rig.login(*c, "slow", "pw");
  ASSERT_EQ(0, codeOf(second));
  EXPECT_EQ("Renamed", param(*second, 3)) << "the rename made during the login stays";
  EXPECT_EQ("D1", header(*second, "orgids")) << "and so does the department";

  // The password change is verified by the web server too, as request 3, and is held at the second
  // gate while the user is renamed again.
  c->send(frame(209, {"0"}, {{"OldPwd", "pw"}, {"NewPwd", "pw2"}}, {}, 6));
  ASSERT_TRUE(wextest::waitUntil([&] { return asked == 3; }));
  rename("Renamed again");
  changeVerdict.open();
  auto changed = readCommand(*c, 209);
  ASSERT_TRUE(changed);
  EXPECT_EQ(209, changed->command_);
  EXPECT_EQ(0, changed->flag_);
  // The temporary client lives until the end of this statement, long enough for the login to be
  // answered.
  auto third = rig.login(*rig.client(), "slow", "pw2");
  ASSERT_EQ(0, codeOf(third));
  EXPECT_EQ("Renamed again", param(*third, 3)) << "the rename made during the password change stays";
}

}  // namespace
