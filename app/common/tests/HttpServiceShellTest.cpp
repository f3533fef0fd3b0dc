/*
 * Checks three separate helpers: a reader for settings files with sections, a comparison of two
 * secrets, and the opening of a log file whose path is built from the local date. The tests share
 * no state, and the two that touch the disk each work in a temporary directory of their own.
 */
#include "common/HttpServiceShell.h"

#include <gtest/gtest.h>

#include "core/TempDir.h"

using namespace TorvikServer::WexCommon;

namespace {

TEST(AppConf, SectionsKeysAndDefaults) {
  wextest::TempDir tmp("appconf");
  AppConf conf;
  EXPECT_FALSE(conf.Load(tmp.file("missing.conf")));
  // Spaces around names and values must be trimmed, so "mysqluser = wex " reads back as "wex". The
  // list is split at commas and at runs of spaces alike.
  const std::string path = tmp.write("app.conf",
                                     "; a comment\n[mysql]\nmysqluser = wex \nmysqlport=13306\n"
                                     "[ip_server]\nip_R.1 = 10.0.0.1\n[cors]\nallow_origins = https://a, https://b  "
                                     "https://c\n[x]\nn = 12x\n");
  ASSERT_TRUE(conf.Load(path));
  EXPECT_EQ("wex", conf.Get("mysql", "mysqluser"));
  EXPECT_EQ(13306, conf.GetInt("mysql", "mysqlport", 3306));
  EXPECT_EQ("10.0.0.1", conf.Get("ip_server", "ip_R.1")) << "keys may hold dots";
  EXPECT_EQ("dflt", conf.Get("ip_server", "ip_R2", "dflt"));
  EXPECT_EQ("", conf.Get("none", "none"));
  EXPECT_EQ(7, conf.GetInt("x", "n", 7)) << "not a number";
  EXPECT_EQ((std::vector<std::string>{"https://a", "https://b", "https://c"}), conf.GetList("cors", "allow_origins"));
  // A key given twice in one section fails the whole load.
  EXPECT_FALSE(conf.Load(tmp.write("bad.conf", "[a]\nk=1\nk=2\n")));
  EXPECT_EQ("", conf.Get("mysql", "mysqluser")) << "a failed load leaves nothing";
}

TEST(SecretMatches, WholeSecretsOnly) {
  EXPECT_TRUE(SecretMatches("token", "token"));
  EXPECT_FALSE(SecretMatches("token", "tokenx"));
  EXPECT_FALSE(SecretMatches("token", "toke"));
  EXPECT_FALSE(SecretMatches("token", ""));
  EXPECT_FALSE(SecretMatches("", "")) << "no secret set matches nothing";
  EXPECT_FALSE(SecretMatches("", "x"));
}

TEST(OpenDatedLog, YearMonthAndTheDateWithoutLeadingZeros) {
  wextest::TempDir tmp("datedlog");
  std::ofstream stream;
  std::string path;
  ASSERT_TRUE(OpenDatedLog(tmp.file("log/vowexbiz"), stream, &path));
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0. to_string pads nothing, so 5 March 2024 gives
  // 2024/3/2024-3-5.log.
  const std::string y = std::to_string(local.tm_year + 1900), m = std::to_string(local.tm_mon + 1),
                    d = std::to_string(local.tm_mday);
  EXPECT_EQ(tmp.file("log/vowexbiz/" + y + "/" + m + "/" + y + "-" + m + "-" + d + ".log"), path);
}

}  // namespace
