/*
 * Checks a tenant record from two sides: the XML it writes about itself and the settings it hands
 * on from an attached SysSaasConfigItem. The XML test reuses one object, first sparsely filled and
 * then complete, to show which attributes depend on content. The settings test fills a config
 * item, attaches it with SetSaasConfig and reads the values back through the tenant's own getters.
 */
#include "common/SysSaasItem.h"

#include <gtest/gtest.h>

using namespace TorvikServer::WexCommon;

namespace {

TEST(SysSaasItem, TenantXml) {
  SysSaasItem t;
  t.SetSaasID("ten1");
  t.SetSaasName("Acme");
  t.SetSaasCreateDate("1700000000000000");
  EXPECT_EQ("TEN1", t.GetSaasID()) << "kept upper-cased";
  EXPECT_EQ("<s s1='TEN1' s2='Acme' s4='1700000000000000'><o s1='' s2=''/></s>", t.GetSaasXml())
      << "empty description, address, fax and postcode leave their attributes out; contact and phone stay";

  // The id and creation date from above stay set, so the second XML still carries them. The new
  // texts together cover the five characters XML escapes: apostrophe, ampersand, both angle
  // brackets and the double quote.
  t.SetSaasName("O'Neil & Co");
  t.SetSaasDesc("<desc>");
  t.SetOrgContact("Ann \"A\"");
  t.SetOrgPhone("555");
  t.SetOrgAddress("1 King's Road");
  t.SetOrgFax("556");
  t.SetOrgPostcode("AB1");
  EXPECT_EQ(
      "<s s1='TEN1' s2='O&apos;Neil &amp; Co' s3='&lt;desc&gt;' s4='1700000000000000'>"
      "<o s1='Ann &quot;A&quot;' s2='555' s3='1 King&apos;s Road' s4='556' s5='AB1'/></s>",
      t.GetSaasXml());
}

TEST(SysSaasItem, SettingsAndLoginServers) {
  SysSaasItem t;
  SysSaasConfigItem c;
  c.SetConfigValue("pwdcheck", "2", "system");
  c.SetConfigValue("pwdcheck_url", "ldap://dir", "system");
  c.SetConfigValue("pwdcheck_baseuser", "cn=base", "system");
  c.SetConfigValue("pwdcheck_basepwd", "plainpw", "system");
  c.SetConfigValue("server_config", "34", "system");
  c.SetConfigValue("client_config", "8", "system");
  c.SetConfigValue("msg_encrypt", "1", "system");
  c.SetConfigValue("p2pthreshold", "100", "system");
  c.SetConfigValue("Tab", "1", "client_ext");
  t.SetSaasConfig(c);
  std::string url, user, pwd;
  // Starts at a value other than the expected 2, so the check passes only if the call writes it.
  int64_t mode = 0;
  t.GetPwdCheckInfo(url, mode, user, pwd);
  EXPECT_EQ("ldap://dir", url);
  EXPECT_EQ(2, mode);
  EXPECT_EQ("cn=base", user);
  EXPECT_EQ("plainpw", pwd);
  EXPECT_EQ(34, t.GetServerConfig());
  EXPECT_EQ(8, t.GetClientConfig());
  EXPECT_EQ(1, t.GetMsgEncrypt());
  EXPECT_EQ("100", t.GetP2PThreshold());
  SysSaasItem::TextMap ext{{"stale", "x"}};
  t.GetClientExt(ext);
  EXPECT_EQ((SysSaasItem::TextMap{{"tab", "1"}}), ext) << "the caller's map is replaced";
  EXPECT_EQ(34, t.GetSaasConfig().GetServerConfig());

  t.AddLoginServer("ls1", "0");
  // Ids are upper-cased before they are stored, so this meets the "ls1" entry and its "1" replaces
  // the "0".
  t.AddLoginServer("LS1", "1");
  t.AddLoginServer("ls2", "0");
  EXPECT_EQ((SysSaasItem::TextMap{{"LS1", "1"}, {"LS2", "0"}}), t.GetLoginServers());
}

}  // namespace
