// Sessions around the login: relogin credentials, the QR-code login across
// two login servers, the logout and its login record, login and access
// tokens, the tenant description and a user's own settings.
#include <thread>

#include <gtest/gtest.h>

#include "rig/OrgLoginRig.h"
#include "wexutils/Utils.h"

namespace {

using namespace orgrig;

TorvikServer::WexUtils::Utils& utils() { return TorvikServer::WexUtils::Utils::instance(); }

// Login and key are joined, lower-cased as one text and then encrypted in place, so "Alice" and
// "alice" give the same credential for the same key.
std::string reloginCredential(const std::string& login, const std::string& key) {
  std::string text = utils().toLower(login + key);
  utils().encrypt(text, utils().defaultMsgEncryptKey().c_str());
  return text;
}

TEST(OrgSession, ARecredentialLogsInItsOwnUserUntilTheServerRestarts) {
  OrgLoginRig rig;
  rig.addUser({"U1", "alice", "pw"});
  rig.addUser({"U2", "bob", "pw"});
  rig.start();
  auto c = rig.client();
  auto first = rig.login(*c, "alice", "pw");
  ASSERT_TRUE(first);
  ASSERT_EQ(0, first->flag_);
  // The sixth parameter of a password login's reply is the key the credential is built from. at()
  // throws on a shorter reply, which fails the test instead of reading past the end.
  const std::string key = first->params_.at(5);
  const std::string credential = reloginCredential("Alice", key);
  auto again = rig.client();
  // The -1 goes with a credential sent in the password's place; the password logins here leave
  // that argument out.
  auto r = rig.login(*again, "alice", credential, -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->flag_) << "the credential logs its user in again";
  // Alice's key forges nobody else's login.
  auto forged = rig.client();
  // This credential is well formed for bob and only the key in it is Alice's, so the 208 shows
  // that a key counts for its own user alone.
  r = rig.login(*forged, "bob", reloginCredential("bob", key), -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ("208", r->params_.back());

  rig.restartOrg();
  // The login server's links come back; then the old credential is dead.
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        // The probe logs in as bob, so no new password login of alice comes between the restart
        // and the check of her old credential. A missing reply counts as not ready yet and is
        // tried again.
        auto probe = rig.client();
        auto p = rig.login(*probe, "bob", "pw");
        return p && p->flag_ == 0;
      },
      Millis(20000)));
  auto late = rig.client();
  r = rig.login(*late, "alice", credential, -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ("208", r->params_.back());
}

TEST(OrgSession, QrLoginReachesTheWaitingClientBehindAnyLoginServer) {
  OrgRigOptions o;
  o.loginServers = 2;
  // An age of one second lets the test see a code expire after a short sleep; the confirmation of
  // the first code has to come within it.
  o.orgEnv = {"WEX_TEST_SCAN_CODE_MAX_AGE_S=1"};
  OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "pw"});
  rig.start();
  // The screen waiting for a scan sits behind the first login server, the
  // phone that scans behind the second.
  auto screen = rig.client(0);
  auto codeReply = rig.ask(*screen, 265, {}, {}, {}, 31);
  ASSERT_TRUE(codeReply);
  ASSERT_EQ(0, codeReply->flag_);
  ASSERT_EQ(1u, codeReply->params_.size());
  const std::string code = codeReply->params_[0];
  // The last argument picks the second login server, while client(0) sits behind the first, so the
  // notice has to cross from one to the other.
  auto phone = rig.loggedIn("alice", "pw", 0, 1);
  auto confirmed = rig.ask(*phone, 266, {code, "p-one", "p-two"}, {}, {}, 32);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(0, confirmed->flag_);
  EXPECT_TRUE(confirmed->params_.empty());
  // The screen has sent nothing since it asked for the code, so this read takes a frame the server
  // sends unasked. It carries the login of the user who confirmed and then the phone's two values
  // in swapped order: p-one, p-two arrive as p-two, p-one.
  auto notice = screen->read(Millis(5000));
  ASSERT_TRUE(notice);
  EXPECT_EQ(829, notice->command_);
  EXPECT_EQ((std::vector<std::string>{"alice", "p-two", "p-one"}), notice->params_);

  // A code is confirmed once; a code past its age is refused too.
  auto second = rig.ask(*phone, 266, {code, "p-one", "p-two"}, {}, {}, 33);
  ASSERT_TRUE(second);
  EXPECT_EQ(1, second->flag_);
  EXPECT_EQ("34", second->params_.back());
  // A fresh code that nobody has confirmed, so the 34 below can come from its age alone and not
  // from an earlier use.
  auto stale = rig.ask(*screen, 265, {}, {}, {}, 34);
  ASSERT_TRUE(stale);
  std::this_thread::sleep_for(Millis(2200));  // the age is counted in whole seconds
  auto expired = rig.ask(*phone, 266, {stale->params_.at(0), "a", "b"}, {}, {}, 35);
  ASSERT_TRUE(expired);
  EXPECT_EQ("34", expired->params_.back());
  // The code was used up above, yet the answer is 220 and not 34: the number of parameters is
  // checked before the code is.
  auto tooFew = rig.ask(*phone, 266, {code, "a"}, {}, {}, 36);
  ASSERT_TRUE(tooFew);
  EXPECT_EQ("220", tooFew->params_.back());
}

TEST(OrgSession, LogoutIsRecordedInTheMonthsLoginLog) {
  OrgRigOptions o;
  o.tenantSettings = {{"server_config", "2"}};
  OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "pw"});
  rig.start();
  auto c = rig.loggedIn("alice", "pw");
  // The client's logout names neither tenant nor user, and its reply is not read; the test watches
  // the database for the effect instead.
  c->send(frame(11, {}, {}, {}, 12));
  // The table's name ends in a text made from the current time, so it has to be worked out while
  // the test runs.
  const std::string table = "im_log_" + utils().GetAllDateTimeFromMicroSeconds(utils().DateTimeMsecs());
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return !rig.tenant.query("SELECT 1 FROM " + table + " WHERE LOG_ACTION = 2").empty(); }, Millis(5000)));
  // Action 1 is the login and 2 the logout. The login's row is still there exactly once, so the
  // logout adds a row of its own and does not rewrite that one.
  EXPECT_EQ(1u, rig.tenant.query("SELECT 1 FROM " + table + " WHERE USER_ID = 'U1' AND LOG_ACTION = 1").size());
  // The time of going offline is written after the log row.
  EXPECT_TRUE(wextest::waitUntil(
      [&] { return rig.tenant.query("SELECT LAST_OFFLINEDATE FROM hs_user WHERE USER_ID = 'U1'").at(0).at(0) != ""; },
      Millis(5000)));
  // A user the cache does not hold.
  auto link = rig.link("2", "LoginX");
  // Sent over a login server's own link, where headers name the tenant and user. That way the
  // request can name a user who could not have logged in; the platform comes back in the reply
  // even with the error.
  auto unknown = rig.ask(*link, 11, {}, {{"_ssid_", kTenantId}, {"_userid_", "NOSUCH"}, {"_platform_", "4"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ("205", unknown->params_.back());
  EXPECT_EQ("4", header(*unknown, "_platform_"));
}

TEST(OrgSession, TokensGoOnlyToTheirOwnerAndOnlyOnceStored) {
  OrgRigOptions o;
  o.orgSettings = {{"AccessTokenPassword", "tok-pass"}};
  OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "pw"});
  rig.start();
  auto c = rig.loggedIn("alice", "pw");
  auto lg = rig.ask(*c, 33, {kTenantId, "U1"}, {}, {}, 50);
  ASSERT_TRUE(lg);
  ASSERT_EQ(0, lg->flag_);
  ASSERT_EQ(3u, lg->params_.size());
  std::string token = lg->params_[2];
  // decrypt works in place, so the size checked next is that of the plain token.
  ASSERT_TRUE(utils().decrypt(token, utils().defaultMsgEncryptKey().c_str()));
  EXPECT_EQ(36u, token.size());
  auto other = rig.ask(*c, 33, {kTenantId, "U2"}, {}, {}, 51);
  ASSERT_TRUE(other);
  EXPECT_EQ("201", other->params_.back()) << "no token for another user";

  // type and data travel as the verifyType and verifyData headers and login as the second
  // parameter; error and desc are what the reply's headers must say.
  struct AccessCase {
    std::string type, data, login;
    int error;
    std::string desc;
  };
  // Only type 1 with the configured password gets a token, and text after a "|" does not spoil the
  // match. Types 2 and 3 share one refusal, while 0, 1024 and a non-number share another. The last
  // row has the right password but a login without a user. The odd spellings are the server's own
  // texts and are compared exactly.
  const AccessCase cases[] = {
      {"1", "tok-pass|anything", "alice", 0, ""},
      {"1", "wrong", "alice", 1, "ACCESS_TOKEN_VER_PASSWORD Invliad verify data"},
      {"3", "tok-pass", "alice", 1, "ACCESS_TOKEN_VER_MAC un support"},
      {"2", "", "alice", 1, "ACCESS_TOKEN_VER_MAC un support"},
      {"0", "tok-pass", "alice", 1, "Invliad verify type"},
      {"1024", "tok-pass", "alice", 1, "Invliad verify type"},
      {"x", "tok-pass", "alice", 1, "Invliad verify type"},
      {"1", "tok-pass", "nobody", 1, "Access database error"},
  };
  for (const AccessCase& a : cases) {
    SCOPED_TRACE(a.type + " " + a.login);
    auto r = rig.ask(*c, 34, {"x", a.login}, {{"verifyType", a.type}, {"verifyData", a.data}}, {}, 60);
    ASSERT_TRUE(r);
    // A refused token still comes back with flag 0; the outcome is in the error header, so a check
    // of the flag alone would miss it.
    EXPECT_EQ(0, r->flag_);
    EXPECT_EQ(std::to_string(a.error), header(*r, "error"));
    EXPECT_EQ(a.desc, header(*r, "errordesc"));
    const std::string issued = header(*r, "accesstoken");
    if (a.error == 0) {
      // The row is looked up as soon as the reply is read, without waiting, so it must be stored
      // before the token is answered.
      ASSERT_EQ(1u, rig.tenant.query("SELECT uid FROM hs_app_center WHERE token = " + SqlQuoted(issued)).size());
      EXPECT_EQ("alice", header(*r, "appid"));
    } else {
      EXPECT_EQ("", issued) << "a token only once its row is written";
      EXPECT_EQ("0", header(*r, "expirtime"));
    }
  }
}

// Verify type 1, the one that succeeds in the test above, must yield no token while
// AccessTokenPassword is not set.
TEST(OrgSession, NoAccessTokenWithoutAConfiguredPassword) {
  OrgLoginRig rig;
  rig.addUser({"U1", "alice", "pw"});
  rig.start();
  auto c = rig.loggedIn("alice", "pw");
  auto r = rig.ask(*c, 34, {"x", "alice"}, {{"verifyType", "1"}, {"verifyData", ""}}, {}, 70);
  ASSERT_TRUE(r);
  EXPECT_EQ("1", header(*r, "error"));
  EXPECT_EQ("", header(*r, "accesstoken"));
}

TEST(OrgSession, TenantDescriptionAndUserSettings) {
  OrgLoginRig rig;
  rig.addUser({"U1", "alice", "pw"});
  rig.start();
  auto link = rig.link("2", "LoginY");
  // The tenant is taken from the _ssid_ header and the parameter is handed back as sent. The
  // second request, with no such header and "0" as its parameter, gets 201.
  auto info = rig.ask(*link, 119, {"7"}, {{"_ssid_", kTenantId}}, {}, 80);
  ASSERT_TRUE(info);
  EXPECT_EQ(std::vector<std::string>{"7"}, info->params_);
  EXPECT_EQ(kTenantId, header(*info, "ssid"));
  EXPECT_NE(std::string::npos, info->content_.find("Tenant one")) << info->content_;
  auto none = rig.ask(*link, 119, {"0"}, {}, {}, 81);
  ASSERT_TRUE(none);
  EXPECT_EQ("201", none->params_.back());

  auto c = rig.loggedIn("alice", "pw");
  // Quotes and backslashes would break or alter an SQL literal that is not escaped; a backslash at
  // the end could swallow the closing quote. The last value, 7999 characters, is the longest
  // accepted, since 8000 is refused below.
  const std::string values[] = {"it's", "back\\'slash", "ends in \\", std::string(7999, 'v')};
  for (const std::string& v : values) {
    SCOPED_TRACE(v.substr(0, 20));
    auto set = rig.ask(*c, 226, {"ui", "k"}, {{"SyncID", "s-1"}}, v, 90);
    ASSERT_TRUE(set);
    ASSERT_EQ(0, set->flag_) << param(*set, 0);
    EXPECT_EQ("s-1", header(*set, "syncid"));
    const std::string id = param(*set, 2);
    // Reading the row directly as well as through 225 catches a value that is changed on writing
    // and changed back on reading.
    auto rows = rig.tenant.query("SELECT CFG_ID, CFG_DATA_VALUE FROM hs_user_config WHERE CFG_ID = " + SqlQuoted(id));
    ASSERT_EQ(1u, rows.size()) << "the answered id names the stored row";
    EXPECT_EQ(v, rows[0][1]);
    auto get = rig.ask(*c, 225, {"ui", "k"}, {{"SyncID", "s-2"}}, {}, 91);
    ASSERT_TRUE(get);
    EXPECT_EQ(v, get->content_);
    EXPECT_EQ(id, param(*get, 2));
    // The two requests carry different SyncIDs, so an answer that repeated the id of the earlier
    // one would be noticed.
    EXPECT_EQ("s-2", header(*get, "syncid"));
  }
  auto tooLong = rig.ask(*c, 226, {"ui", "k"}, {}, std::string(8000, 'v'), 92);
  ASSERT_TRUE(tooLong);
  EXPECT_EQ("201", tooLong->params_.back());
  auto removed = rig.ask(*c, 227, {"ui", "k"}, {}, {}, 93);
  ASSERT_TRUE(removed);
  EXPECT_EQ((std::vector<std::string>{"ui", "k"}), removed->params_);
  // Reading a removed setting is still answered with its two names, but with an empty id and no
  // content.
  auto gone = rig.ask(*c, 225, {"ui", "k"}, {}, {}, 94);
  ASSERT_TRUE(gone);
  EXPECT_EQ((std::vector<std::string>{"ui", "k", ""}), gone->params_);
  EXPECT_EQ("", gone->content_);
}

}  // namespace
