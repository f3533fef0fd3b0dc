// Logins through the real login server: local passwords in every stored
// form, the IP allow list, MAC and device bindings (written only once the
// login passed), expiry, activation, unknown tenants and users, and what
// the reply carries.
#include <ctime>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "OrgClientSupport.h"
#include "rig/OrgLoginRig.h"
#include "wexutils/Utils.h"

namespace {

using namespace orgrig;

TorvikServer::WexUtils::Utils& utils() { return TorvikServer::WexUtils::Utils::instance(); }
// MD5Encrypt replaces its argument with the digest, so the text is taken by value and the caller's
// string stays as it was.
std::string md5(std::string t) {
  utils().MD5Encrypt(t);
  return t;
}
std::string sha256(const std::string& t) { return utils().SHA256Encrypt(t); }
std::string sha1(const std::string& t) { return utils().SHA1Encrypt(t); }
// Enciphers a copy in place with the built-in message key, which gives the form a client sends as
// password type 2.
std::string enciphered(std::string t) {
  utils().encrypt(t, utils().defaultMsgEncryptKey().c_str());
  return t;
}

// The refusal's code: the last parameter of a reply with flag 1; 0 for a success.
constexpr const char* kPassword = "s3cret";

// The server starts once for the whole suite and the tests share its database. Some logins write
// to the user's row (status, MAC address, device), so each test that checks such a write has a
// user of its own: A0, M2 and D2. Reusing one of them elsewhere would make the results depend on
// the order of the tests.
class OrgLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The three server flags are added up and stored as decimal text: 2 + 32 + 256 gives "290".
    OrgRigOptions o;
    // Login log, one device per mobile user, MAC bound at login.
    o.tenantSettings = {{"server_config", std::to_string(0x2 | 0x20 | 0x100)}, {"client_config", "77"}};
    rig_ = new OrgLoginRig(o);
    OrgLoginRig& r = *rig_;
    // After the stored password comes the form it is stored in: 0 plain, 1 MD5, 3 SHA-256, 4
    // SHA-1. A fifth value, given for the last two users of this group, is the status: 0 is not
    // yet activated, and 2 is answered as if the user did not exist.
    r.addUser({"P0", "plain", kPassword, 0});
    r.addUser({"P1", "md5", md5(kPassword), 1});
    r.addUser({"P3", "sha256", sha256(kPassword), 3});
    r.addUser({"P4", "sha1", sha1(kPassword), 4});
    r.addUser({"E0", "empty0", "", 0});
    r.addUser({"E1", "empty1", "", 1});
    r.addUser({"S2", "listed", kPassword, 0, 2});
    r.addUser({"A0", "newcomer", kPassword, 0, 0});
    // Makes a user "ip-" plus the id whose allow list is the given text, so a case in the IP test
    // needs just the id.
    const auto ip = [&](const char* id, const char* list) {
      r.addUser(User(id, std::string("ip-") + id, kPassword).with("USER_LOGINADDR", SqlQuoted(list)));
    };
    ip("I1", "127.0.0.1");
    ip("I2", "10.0.0.5");
    ip("I3", "127.0.0.*");
    ip("I4", "127.0.0.1-127.0.0.9");
    ip("I5", "127.0.0.2-127.0.0.9");
    ip("I6", "10.0.0.1, 127.0.0.1");
    ip("I7", "10.0.0.1,127.0.0.1");
    ip("I8", "127.0.0.9-127.0.0.1");
    r.addUser(User("M1", "mac-bound", kPassword).with("USER_LOGINMAC", "'AA-BB-CC,DD-EE-FF'"));
    r.addUser({"M2", "mac-free", kPassword});
    r.addUser(User("D1", "dev-bound", kPassword).with("USER_DEVICE", "'DEV-1'"));
    r.addUser({"D2", "dev-free", kPassword});
    const long long now = static_cast<long long>(std::time(nullptr));
    // An account lasts one day (86400 s) past its expiry. This one expired a day less 120 seconds
    // ago, so it is still usable, but only if its test runs within two minutes of this line; the
    // next one ran out of its extra day 120 seconds ago.
    r.addUser(User("X1", "expires-late", kPassword).with("USER_EXPIRE", std::to_string(now - 86400 + 120)));
    r.addUser(User("X2", "expired", kPassword).with("USER_EXPIRE", std::to_string(now - 86400 - 120)));
    // The reply must name this application but not bring its secret, so the secret has to be a
    // real, non-empty value here.
    r.system.exec("INSERT INTO oauth_client (app_id, app_secret, app_is_system, app_status) "
                  "VALUES ('sysapp', 'the-app-secret', 1, 1)");
    r.start();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }

  // Each call logs in over a new connection that closes on return, so no session is left on a
  // shared link between two cases. The result is 0 for a passed login, else the refusal's code.
  int loginCode(const std::string& user, const std::string& password, int type = 0,
                std::map<std::string, std::string> headers = {}, const std::string& platform = "1",
                const std::string& tenant = kTenantName) {
    auto c = rig_->client();
    return codeOf(rig_->login(*c, user, password, type, std::move(headers), platform, tenant));
  }
  // Reads the database directly, not the server's view of the user. A missing row gives "?", so it
  // cannot pass for an empty column. The column name goes into the SQL unquoted and must be a
  // plain identifier.
  std::string column(const std::string& userId, const std::string& name) {
    auto rows = rig_->tenant.query("SELECT " + name + " FROM hs_user WHERE USER_ID = " + SqlQuoted(userId));
    return rows.empty() || rows[0].empty() ? std::string("?") : rows[0][0];
  }

  static OrgLoginRig* rig_;
};

OrgLoginRig* OrgLogin::rig_ = nullptr;

// The type says how the client sends the password: 0 plain, 1 MD5, 2 enciphered, 3 SHA-256, 4
// SHA-1.
struct PasswordCase {
  const char* login;
  std::string given;
  int type;
  int code;
};

// A password stored plain can be checked against each form, since the server can compute the
// digest itself. One stored as a digest matches the plain password or the same kind of digest; MD5
// sent against a stored SHA-256 gives 208, as neither can be turned into the other. A digest sent
// as type 0 is taken literally and fails too.
TEST_F(OrgLogin, LocalPasswordsInEveryStoredForm) {
  const PasswordCase cases[] = {
      {"plain", kPassword, 0, 0},          {"plain", "wrong", 0, 208},
      {"plain", md5(kPassword), 1, 0},     {"plain", sha256(kPassword), 3, 0},
      {"plain", sha1(kPassword), 4, 0},    {"plain", md5(kPassword), 0, 208},
      {"plain", enciphered(kPassword), 2, 0},
      {"md5", kPassword, 0, 0},            {"md5", md5(kPassword), 1, 0},
      {"md5", md5(kPassword), 0, 208},     {"md5", sha256(kPassword), 3, 208},
      {"MD5", kPassword, 0, 0},  // the login matches in any case
      {"sha256", kPassword, 0, 0},         {"sha256", sha256(kPassword), 3, 0},
      {"sha256", md5(kPassword), 1, 208},  {"sha1", kPassword, 0, 0},
      {"sha1", sha1(kPassword), 4, 0},     {"sha1", sha256(kPassword), 3, 208},
      {"empty0", "", 0, 0},                {"empty0", "x", 0, 208},
      {"empty1", "", 0, 0},                {"empty1", "x", 0, 208},
      {"nobody", kPassword, 0, 205},       {"listed", kPassword, 0, 205},
  };
  for (const PasswordCase& c : cases) {
    SCOPED_TRACE(std::string(c.login) + " type " + std::to_string(c.type) + " '" + c.given + "'");
    EXPECT_EQ(c.code, loginCode(c.login, c.given, c.type));
  }
  EXPECT_EQ(262, loginCode("plain", kPassword, 0, {}, "1", "No such tenant"));
  EXPECT_EQ(0, loginCode("plain", kPassword, 0, {}, "1", "TENANT ONE")) << "the tenant name in any case";
  // The search comes after all the logins above, so both passed and refused ones had their chance
  // to write the password.
  EXPECT_EQ(std::string::npos, rig_->orgLog().find(kPassword)) << "passwords stay out of the log";
}

// The client comes from 127.0.0.1. I3 matches by wildcard and I4 by a range that includes its
// first address, while I5 starts one address too late. I6 and I7 differ by the blank after the
// comma, which keeps the second entry from matching. I8 is a range written backwards and matches
// nothing.
TEST_F(OrgLogin, IpAllowListsFor127001) {
  const std::pair<const char*, int> cases[] = {{"I1", 0},   {"I2", 912}, {"I3", 0},   {"I4", 0},
                                               {"I5", 912}, {"I6", 912}, {"I7", 0},   {"I8", 912}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, loginCode(std::string("ip-") + c.first, kPassword));
  }
}

// The header may bring several addresses, and one that equals a bound entry in any case is enough:
// "dd-ee-ff" matches "DD-EE-FF" though "11-11" matches nothing. No header is refused, and so is
// "00-00,", whose trailing comma must not count as an empty address that matches.
TEST_F(OrgLogin, MacAddressMustEqualABoundEntry) {
  EXPECT_EQ(0, loginCode("mac-bound", kPassword, 0, {{"MacAddr", "11-11,dd-ee-ff"}}));
  EXPECT_EQ(912, loginCode("mac-bound", kPassword, 0, {{"MacAddr", "AA-BB"}})) << "a part of an entry is no match";
  EXPECT_EQ(912, loginCode("mac-bound", kPassword, 0, {}));
  EXPECT_EQ(912, loginCode("mac-bound", kPassword, 0, {{"MacAddr", "00-00,"}}));
  // A refused login binds nothing; a passed one binds the address it came with.
  EXPECT_EQ(208, loginCode("mac-free", "wrong", 0, {{"MacAddr", "11-22-33"}}));
  EXPECT_EQ("", column("M2", "USER_LOGINMAC"));
  EXPECT_EQ(0, loginCode("mac-free", kPassword, 0, {{"MacAddr", "11-22-33"}}));
  EXPECT_EQ("11-22-33", column("M2", "USER_LOGINMAC"));
}

// Platforms 4 and 5 are held to the bound device, platform 1 is not, and the device name matches
// in any case. For the free user the order matters: the wrong password must leave the column
// empty, the passed login then writes NEW-DEV, and only after that is OTHER refused with 260.
TEST_F(OrgLogin, MobileDeviceBinding) {
  EXPECT_EQ(0, loginCode("dev-bound", kPassword, 0, {{"UserDevice", "dev-1"}}, "4"));
  EXPECT_EQ(260, loginCode("dev-bound", kPassword, 0, {{"UserDevice", "DEV-2"}}, "5"));
  EXPECT_EQ(0, loginCode("dev-bound", kPassword, 0, {{"UserDevice", "DEV-2"}}, "1")) << "pc is not bound";
  EXPECT_EQ(208, loginCode("dev-free", "wrong", 0, {{"UserDevice", "NEW-DEV"}}, "4"));
  EXPECT_EQ("", column("D2", "USER_DEVICE"));
  EXPECT_EQ(0, loginCode("dev-free", kPassword, 0, {{"UserDevice", "NEW-DEV"}}, "4"));
  EXPECT_EQ("NEW-DEV", column("D2", "USER_DEVICE"));
  EXPECT_EQ(260, loginCode("dev-free", kPassword, 0, {{"UserDevice", "OTHER"}}, "4"));
}

TEST_F(OrgLogin, AnAccountStaysUsableOneDayPastItsExpiry) {
  EXPECT_EQ(0, loginCode("expires-late", kPassword));
  EXPECT_EQ(261, loginCode("expired", kPassword));
}

TEST_F(OrgLogin, AFirstLoginActivatesOnlyOnceEveryCheckPassed) {
  EXPECT_EQ(208, loginCode("newcomer", "wrong"));
  EXPECT_EQ("0", column("A0", "USER_STATUS"));
  // Counted before the login that passes, so the wait below needs one new notice and cannot be met
  // by an older one.
  const std::size_t before = rig_->status->count(806);
  EXPECT_EQ(0, loginCode("newcomer", kPassword));
  EXPECT_EQ("1", column("A0", "USER_STATUS"));
  // Notice 806 goes with the login to the status server.
  ASSERT_TRUE(rig_->status->waitCount(806, before + 1, Millis(5000)));
  const auto notice = rig_->status->frames(806).back().request;
  EXPECT_EQ(std::vector<std::string>{"A0"}, notice->params_);
  EXPECT_EQ("<u><i s1 = \"STATUS\"><![CDATA[1]]></i></u>", notice->content_);
  EXPECT_EQ("3", header(*notice, "_resource_type_"));
}

TEST_F(OrgLogin, TheReplyCarriesTheSessionAndNoServerSecret) {
  auto c = rig_->client();
  auto r = rig_->login(*c, "plain", kPassword, 0, {}, "1", kTenantName, 4321);
  ASSERT_EQ(0, codeOf(r));
  EXPECT_EQ(4321u, r->sequence_);
  // The checks below index into the parameters, so a shorter reply has to end the test here.
  ASSERT_EQ(10u, r->params_.size());
  EXPECT_EQ("P0", r->params_[0]);
  EXPECT_EQ(kTenantId, r->params_[1]);
  EXPECT_EQ("plain", r->params_[2]);
  EXPECT_EQ("Name plain", r->params_[3]);
  EXPECT_EQ(64u, r->params_[5].size()) << "the user's relogin key";
  EXPECT_EQ("240", r->params_[6]);
  EXPECT_EQ("10", r->params_[9]);
  EXPECT_EQ("77", header(*r, "cflag"));
  EXPECT_EQ("Show one", header(*r, "scname"));
  EXPECT_EQ("sysapp", header(*r, "appid"));
  EXPECT_EQ("", header(*r, "appsecret"));
  EXPECT_EQ(0u, r->headers_.count("p2pthreshold"));
  // No message key configured: the token carries the built-in one.
  std::string token = header(*r, "msgtoken");
  // decrypt works in place: afterwards the token holds the plain key, which the next line
  // compares.
  ASSERT_TRUE(utils().decrypt(token, utils().defaultMsgEncryptKey().c_str()));
  EXPECT_EQ(utils().defaultMsgEncryptKey(), token);
  // The login log (sflag 0x2) has the login.
  const std::string table = "im_log_" + utils().GetAllDateTimeFromMicroSeconds(utils().DateTimeMsecs());
  EXPECT_FALSE(rig_->tenant.query("SELECT 1 FROM " + table + " WHERE USER_ID = 'P0' AND LOG_ACTION = 1").empty());
}

// Anyone who reaches a login server can try a login: an unknown login name
// of about 10 MiB leaves one short line in the log (its start and its length),
// not the name. Sent on a login server's link, as the login server passes
// a client's login on.
TEST_F(OrgLogin, AHugeUnknownLoginNameLeavesAShortLogLine) {
  namespace fs = boost::filesystem;
  // Adds up every regular file below the log folder, so growth still counts if the server goes on
  // in a new file.
  const auto logBytes = [] {
    uintmax_t total = 0;
    for (fs::recursive_directory_iterator it(rig_->tree.file("bin/log/voorgserver")), end; it != end; ++it)
      if (fs::is_regular_file(it->path())) total += fs::file_size(it->path());
    return total;
  };
  auto link = rig_->link("2", "LoginE2E");
  // Measured once the link is up, so what is logged for the edge login before that is not counted.
  const uintmax_t before = logBytes();
  // As long as a frame can carry.
  const std::string huge((10u << 20) - 4096, 'h');
  auto r = rig_->ask(*link, 8, {huge, kTenantName, "1", kPassword, "0", "0", "", "pc-app"});
  // The name of 10 x 1048576 - 4096 = 10481664 bytes is handled as any unknown user, not refused
  // for its length.
  EXPECT_EQ(205, codeOf(r));
  ASSERT_TRUE(rig_->orgLogged("opname=" + huge.substr(0, 512) + "...(" + std::to_string(huge.size()) + " bytes)"));
  // Read after the shortened line was found, so that line is included. 8192 bytes leave room for
  // its 512 characters and a few other lines, but not for the name.
  EXPECT_LT(logBytes() - before, 8192u);
}

}  // namespace
