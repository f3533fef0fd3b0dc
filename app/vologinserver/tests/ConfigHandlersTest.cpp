// What the login server takes from the organisation server's configuration
// answers: the server list, the tenant flags and the message key.
#include "ConfigHandlers.h"

#include <gtest/gtest.h>

#include "common/ServerConfig.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::VOLoginServer;
using TorvikServer::WexCommon::ServerConfig;
using TorvikServer::WexUtils::Utils;

namespace {

TEST(ParseServerList, KeepsServersButFileServersAndReadsAnyCaseOfS) {
  const std::string body =
      "<l><s s1='org1' s2='x' s3='10.0.0.4' d4='6663' d5='4'/>"
      "<S s1='msg1' s3='msg.local' d4='40000' d5='5'/>"
      "<s s1='file1' s3='10.0.0.8' d4='6667' d5='8'/>"
      "<x s1='other' s3='h' d4='1' d5='3'/>"
      "<s s1='st1' d5='3'/></l>";
  std::vector<ListedServer> servers;
  ASSERT_TRUE(parseServerList(body, servers));
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].id, "org1");
  EXPECT_EQ(servers[0].host, "10.0.0.4");
  EXPECT_EQ(servers[0].port, 6663);
  EXPECT_EQ(servers[0].type, "4");
  EXPECT_EQ(servers[0].connections, 3);
  EXPECT_EQ(servers[1].id, "msg1");
  EXPECT_EQ(servers[1].port, 40000);
  // Missing attributes read as empty text.
  EXPECT_EQ(servers[2].host, "");
  EXPECT_EQ(servers[2].port, 0);
}

TEST(ParseServerList, NotXmlAddsNothing) {
  std::vector<ListedServer> servers;
  EXPECT_FALSE(parseServerList("not xml at all", servers));
  EXPECT_FALSE(parseServerList("", servers));
  EXPECT_TRUE(servers.empty());
}

TEST(ApplyTenantFlags, EntriesOfTheOrganisationServersForm) {
  ServerConfig& config = ServerConfig::instance();
  applyTenantFlags("ssid=t1;sflag=4;cflag=2;msgencrypt=1|ssid=T2;sflag=0;cflag=0;msgencrypt=2|");
  int64_t cipher = -1;
  // Stored under the upper-cased id, found whatever case is asked.
  ASSERT_TRUE(config.getTenantMsgEncrypt("T1", cipher));
  EXPECT_EQ(cipher, 1);
  EXPECT_EQ(config.getTenantServerFlags("T1"), 4);
  ASSERT_TRUE(config.getTenantMsgEncrypt("T2", cipher));
  EXPECT_EQ(cipher, 2);

  // A letter reads as 0 and a missing pair as 0.
  applyTenantFlags("ssid=T1;sflag=x;msgencrypt=2");
  EXPECT_EQ(config.getTenantServerFlags("T1"), 0);
  ASSERT_TRUE(config.getTenantMsgEncrypt("T1", cipher));
  EXPECT_EQ(cipher, 2);

  // A pair without "=" voids its entry only; the earlier flags stay.
  applyTenantFlags("ssid=T1;sflag=8;broken|ssid=T3;sflag=1;msgencrypt=0");
  EXPECT_EQ(config.getTenantServerFlags("T1"), 0);
  EXPECT_EQ(config.getTenantServerFlags("T3"), 1);

  // The first of two ssid pairs counts; an entry without one is ignored.
  applyTenantFlags("ssid=T4;ssid=T5;sflag=16|sflag=32;msgencrypt=1");
  EXPECT_EQ(config.getTenantServerFlags("T4"), 16);
  EXPECT_EQ(config.getTenantServerFlags("T5"), 65535);
}

TEST(ApplyMessageKey, InstallsTheDecipheredKeyAndKeepsItOnGarbage) {
  Utils& utils = Utils::instance();
  const std::string builtIn = utils.defaultMsgEncryptKey();
  std::string sent = "0123456789abcdef0123456789abcdef";
  utils.encrypt(sent, builtIn.c_str());
  applyMessageKey(sent);
  EXPECT_EQ(utils.GetMsgEncryptKey(), "0123456789abcdef0123456789abcdef");

  applyMessageKey("%%% not base64 %%%");
  EXPECT_EQ(utils.GetMsgEncryptKey(), "0123456789abcdef0123456789abcdef");

  // No key in the settings: the built-in key is in force again.
  applyMessageKey("");
  EXPECT_EQ(utils.GetMsgEncryptKey(), builtIn);
}

}  // namespace
