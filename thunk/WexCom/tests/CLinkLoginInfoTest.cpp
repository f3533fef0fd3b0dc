/*
 * Checks how login and proxy settings are merged from one link object into another, and what a
 * reset clears or keeps.
 */
#include "CLinkLoginInfo.h"

#include <gtest/gtest.h>

namespace TorvikServer {
namespace WexCom {
namespace {

TEST(CLinkLoginInfo, ProxySettingsComeOnlyWhenComplete) {
  CLinkLoginInfo target;
  target.useProxy = 1;
  target.proxyServer = "old";
  target.proxyPort = 3128;
  CLinkLoginInfo source;
  source.loginName = "li";
  source.useProxy = 1;
  source.proxyServer = "new";
  // Port 0 makes the source's proxy incomplete, so the target keeps its old server and port
  // together, while loginName is still copied.
  source.proxyPort = 0;
  EXPECT_EQ(1, target.CopyFrom(&source));
  EXPECT_EQ("li", target.loginName);
  EXPECT_EQ("old", target.proxyServer);
  EXPECT_EQ(3128, target.proxyPort);
  source.proxyPort = 8080;
  source.proxyType = 2;
  target.CopyFrom(&source);
  EXPECT_EQ("new", target.proxyServer);
  EXPECT_EQ(8080, target.proxyPort);
  EXPECT_EQ(2, target.proxyType);
  EXPECT_EQ(0, target.CopyFrom(nullptr));
}

TEST(CLinkLoginInfo, PropertiesUniteAndAResetForgetsAnEarlierLogin) {
  CLinkLoginInfo link;
  CLinkLoginInfo a, b;
  a.properties = {{"x", "1"}, {"y", "1"}};
  b.properties = {{"y", "2"}, {"z", "2"}};
  link.CopyFrom(&a);
  // The later copy wins on a shared name: y goes from 1 to 2, and x, which b lacks, stays.
  link.CopyFrom(&b);
  EXPECT_EQ((std::map<std::string, std::string>{{"x", "1"}, {"y", "2"}, {"z", "2"}}), link.properties);

  // A new login never sends the roles an earlier one stored.
  link.roles = "admin";
  link.serverFlag = 3;
  link.userId = 9;
  // The link still holds x, y and z from the copies above, so the empty check below proves that
  // the reset cleared them.
  link.Reset();
  EXPECT_EQ("", link.roles);
  EXPECT_TRUE(link.properties.empty());
  EXPECT_EQ(0, link.userId);
  EXPECT_EQ(3, link.serverFlag) << "the server flag stays";
  CLinkLoginInfo withRoles;
  withRoles.roles = "r";
  link.CopyFrom(&withRoles);
  EXPECT_EQ("", link.roles) << "roles are never copied";
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
