/*
 * Checks how a settings object turns name, value and type texts into typed fields and maps. Each
 * test feeds fresh items through SetConfigValue and reads them back through the getters. The type
 * picks the target: "system" names land in single fields, while "client_ext" and "server_ext"
 * entries collect in maps. The last test also goes through the encryption helper, because the base
 * password is handed over enciphered and read back plain.
 */
#include "common/SysSaasConfigItem.h"

#include <gtest/gtest.h>

#include "wexutils/Utils.h"

using namespace TorvikServer::WexCommon;
using TorvikServer::WexUtils::Utils;

namespace {

std::string enciphered(const std::string& plain) {
  std::string text = plain;
  // The call rewrites its first argument in place, hence the copy of the const input. The round
  // trip below holds only while the item deciphers with this same default key.
  Utils::instance().encrypt(text, Utils::instance().defaultMsgEncryptKey().c_str());
  return text;
}

TEST(SysSaasConfigItem, DefaultsAndMessageLife) {
  const SysSaasConfigItem defaults;
  EXPECT_EQ(7, defaults.GetMsgLife());
  EXPECT_EQ(0, defaults.GetServerConfig());
  EXPECT_EQ(0, defaults.GetMsgEncrypt());
  EXPECT_TRUE(defaults.GetClientExt().empty());
  // Numbers are read from the front of the text: "14x" gives 14 and " -2" gives -2. Empty, "abc"
  // and "0" all end at the default 7, so zero cannot be set, yet a negative value is kept.
  const struct {
    const char* type;
    const char* name;
    const char* value;
    int64_t msglife;
  } cases[] = {{"system", "msglife", "3", 3},   {"SYSTEM", "MSGLIFE", "30", 30}, {"System", "MsgLife", "0", 7},
               {"system", "msglife", "", 7},    {"system", "msglife", "abc", 7}, {"system", "msglife", "14x", 14},
               {"system", "msglife", " -2", -2}, {"other", "msglife", "3", 7},   {"client_ext", "msglife", "3", 7}};
  for (const auto& c : cases) {
    SysSaasConfigItem item;
    item.SetConfigValue(c.name, c.value, c.type);
    // Prints the failing row, which the shared loop would otherwise hide.
    EXPECT_EQ(c.msglife, item.GetMsgLife()) << c.type << " " << c.name << "='" << c.value << "'";
  }
}

TEST(SysSaasConfigItem, EachSystemSettingLandsInItsField) {
  SysSaasConfigItem item;
  item.SetConfigValue("Server_Config", "322", "system");
  item.SetConfigValue("client_config", "5", "system");
  item.SetConfigValue("msg_encrypt", "2x", "system");
  item.SetConfigValue("p2pthreshold", "1024", "system");
  item.SetConfigValue("pwdcheck", "3", "system");
  item.SetConfigValue("pwdcheck_url", "http://verify", "system");
  item.SetConfigValue("pwdcheck_baseuser", "cn=base", "system");
  item.SetConfigValue("iospush_account", "acct", "system");
  item.SetConfigValue("iospush_pwd", "iospw", "system");
  // Unknown names and types change nothing.
  item.SetConfigValue("no_such_setting", "9", "system");
  // The type has to match as a whole. If "systems" passed for "system", this 9 would replace the
  // 322 stored above.
  item.SetConfigValue("server_config", "9", "systems");
  EXPECT_EQ(322, item.GetServerConfig());
  EXPECT_EQ(5, item.GetClientConfig());
  EXPECT_EQ(2, item.GetMsgEncrypt());
  // Kept as text, unlike the numeric settings around it, so the comparison is with a string.
  EXPECT_EQ("1024", item.GetP2PThreshold());
  EXPECT_EQ(3, item.GetPwdCheck());
  EXPECT_EQ("http://verify", item.GetPwdCheckUrl());
  EXPECT_EQ("cn=base", item.GetPwdCheckBaseUser());
  EXPECT_EQ("acct", item.GetIosPushAccount());
  EXPECT_EQ("iospw", item.GetIosPushPwd());
  EXPECT_TRUE(item.GetServerExt().empty());
  EXPECT_TRUE(item.GetClientExt().empty());
}

TEST(SysSaasConfigItem, ExtraSettingsByName) {
  SysSaasConfigItem item;
  item.SetConfigValue("ShowTab", "1", "client_ext");
  item.SetConfigValue("SHOWTAB", "2", "CLIENT_EXT");
  item.SetConfigValue("Other", "x", "Client_Ext");
  item.SetConfigValue("Limit", "1", "server_ext");
  item.SetConfigValue("LIMIT", "2", "SERVER_EXT");
  EXPECT_EQ((SysSaasConfigItem::TextMap{{"other", "x"}, {"showtab", "2"}}), item.GetClientExt())
      << "client names merge lower-cased, the later value wins";
  EXPECT_EQ((SysSaasConfigItem::TextMap{{"LIMIT", "2"}, {"Limit", "1"}}), item.GetServerExt())
      << "server names stay apart";
}

TEST(SysSaasConfigItem, BasePasswordIsDecipheredAndCopiesCarryEverything) {
  SysSaasConfigItem item;
  item.SetConfigValue("pwdcheck_basepwd", enciphered("Base'Pw&1"), "system");
  EXPECT_EQ("Base'Pw&1", item.GetPwdCheckBasePwd());
  SysSaasConfigItem plain;
  // The asterisk is outside the base64 alphabet, so this text cannot be decoded.
  plain.SetConfigValue("pwdcheck_basepwd", "not*base64", "system");
  EXPECT_EQ("not*base64", plain.GetPwdCheckBasePwd()) << "a value that does not decipher stays as read";

  item.SetConfigValue("pwdcheck_baseuser", "cn=base", "system");
  item.SetConfigValue("server_config", "2", "system");
  item.SetConfigValue("k", "v", "client_ext");
  item.SetConfigValue("K", "V", "server_ext");
  const SysSaasConfigItem copy(item);
  SysSaasConfigItem assigned;
  // Assigning to an already built object runs the assignment operator; initialising it from item
  // would only repeat the copy constructor.
  assigned = item;
  // The cast gives both list entries the same pointer-to-const type, without which the loop's list
  // type could not be deduced.
  for (const SysSaasConfigItem* c : {&copy, static_cast<const SysSaasConfigItem*>(&assigned)}) {
    EXPECT_EQ("Base'Pw&1", c->GetPwdCheckBasePwd());
    EXPECT_EQ("cn=base", c->GetPwdCheckBaseUser());
    EXPECT_EQ(2, c->GetServerConfig());
    EXPECT_EQ(item.GetClientExt(), c->GetClientExt());
    EXPECT_EQ(item.GetServerExt(), c->GetServerExt());
  }
}

}  // namespace
