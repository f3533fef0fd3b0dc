/*
 * Checks how passwords are turned into their stored forms and how a login is verified, by a
 * relogin credential or against a directory. The settings singleton holds the process secrets
 * behind relogin keys, so renewing them invalidates credentials already issued. The directory
 * cases return an error code for input they cannot use.
 */
#include "PasswordCheck.h"

#include <gtest/gtest.h>

#include "OrgSettings.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {
namespace {

WexUtils::Utils& u() { return WexUtils::Utils::instance(); }
// MD5Encrypt overwrites its argument, so the text is taken by value; the SHA calls return their
// result instead.
std::string md5(std::string t) {
  u().MD5Encrypt(t);
  return t;
}

TEST(PasswordCheck, HashPasswordByTypeGivesEachStoredForm) {
  std::string t = "pw";
  HashPasswordByType(t, kPwdMd5);
  EXPECT_EQ(md5("pw"), t);
  t = "pw";
  HashPasswordByType(t, kPwdSha256);
  EXPECT_EQ(u().SHA256Encrypt("pw"), t);
  t = "pw";
  HashPasswordByType(t, kPwdSha1);
  EXPECT_EQ(u().SHA1Encrypt("pw"), t);
  t = "pw";
  HashPasswordByType(t, kPwdPlain);
  EXPECT_EQ("pw", t);
}

TEST(PasswordCheck, ReloginCredentialsNameOneUserOfOneProcess) {
  OrgSettings& s = OrgSettings::instance();
  const std::string key = s.reloginKey("t1", "Alice");
  EXPECT_EQ(key, s.reloginKey("T1", "ALICE")) << "ids and logins match in any case";
  EXPECT_NE(key, s.reloginKey("T1", "bob"));
  EXPECT_NE(key, s.reloginKey("T2", "alice"));
  PasswordCheckInput in;
  in.tenantId = "T1";
  in.login = "alice";
  in.passwordType = kPwdRelogin;
  in.password = ReloginCredential("T1", "alice");
  int64_t error = -1;
  EXPECT_TRUE(CheckPassword(in, error));
  EXPECT_EQ(0, error);
  // The input is left unchanged, so only the new secrets can make the same credential fail.
  s.renewProcessSecrets();
  EXPECT_FALSE(CheckPassword(in, error)) << "a new process makes new keys";
}

TEST(PasswordCheck, DirectoryChecksRefuseWhatTheyCannotCheck) {
  // An MD5 digest gives 208 even with a complete address. The plain password gets 201 because the
  // address lacks the part after @ in one case and the port in the other.
  EXPECT_EQ(208, LdapCheck("h:1@dc=x", "", "", "a", md5("p"), kPwdMd5));
  EXPECT_EQ(201, LdapCheck("h:1", "", "", "a", "p", kPwdPlain));
  EXPECT_EQ(201, LdapCheck("h@dc=x", "", "", "a", "p", kPwdPlain));
  EXPECT_EQ(208, AdCheck("h", "a", md5("p"), kPwdMd5));
}

}  // namespace
}  // namespace VOOrgServer
}  // namespace TorvikServer
