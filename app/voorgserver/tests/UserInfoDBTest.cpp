// User fields read and written one by one on the tenant's hs_user.
#include <gtest/gtest.h>

#include "DirectoryPeriods.h"
#include "core/IoPools.h"
#include "support/DirectoryRig.h"
#include "support/HandBuiltTenant.h"
#include "support/RecordingDBIO.h"

using namespace directorytest;
using TorvikServer::WexCommon::DbSettings;
using TorvikServer::WexCommon::DBManager;

namespace {

const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class UserInfoDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setDirectoryClock([this] { return now.load(); });
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(users.InitCacheMemData("T1"));
  }
  void TearDown() override { setDirectoryClock(nullptr); }

  std::string column(const std::string& name, const std::string& user = "U01") {
    return db.query("SELECT " + name + " FROM hs_user WHERE USER_ID = " + SqlQuoted(user)).at(0).at(0);
  }
  UserBaseInfoPtr read(const std::string& keys, bool cached = true) {
    auto info = std::make_shared<UserBaseInfo>();
    const bool ok = cached ? users.GetUserBaseInfo("T1", "U01", keys, info) : users.LoadUserBaseInfoDB("T1", "U01", keys, info);
    return ok ? info : nullptr;
  }

  std::atomic<int64_t> now{5000};
  DirectoryRig d;
  const wextest::TestDatabase& db = d.addTenant("T1");
  UserMgr& users = d.users();
};

TEST_F(UserInfoDBTest, ReadsTheColumnsOfTheKeysNamed) {
  const auto info = read("NAME,MOBILE", false);
  ASSERT_TRUE(info);
  EXPECT_EQ("<u><i s1=\"MOBILE\"><![CDATA[123]]></i><i s1=\"NAME\"><![CDATA[Ann]]></i></u>", info->GenUserInfoXml());
  EXPECT_EQ("U01", info->GetUserId());
  EXPECT_EQ("66", info->GetSignature());
  EXPECT_FALSE(users.GetUserListItem("T1")->GetUserBaseInfo("U01")) << "a load leaves the cache alone";
  for (const char* keys : {"name,mobile", "DEPTINFO", "", "ORDERID"}) EXPECT_FALSE(read(keys, false)) << keys;
  UserMgr::TextMap map;
  EXPECT_FALSE(users.SelectUserInfoColumns("T1", "U99", "NAME", map));
  EXPECT_FALSE(users.SelectUserInfoColumns("T1", "", "NAME", map));
  const auto sex = read("SEX,STATUS,BIRTHDAY", false);
  EXPECT_EQ("<u><i s1=\"BIRTHDAY\"><![CDATA[1990-01-02]]></i><i s1=\"SEX\">2</i></u>", sex->GenUserInfoXml());
  const auto parsed = UserMgr::ParseUserFieldList("NAME,,name,DEPTINFO,NAME");
  ASSERT_EQ(2u, parsed.size()) << "unknown and column-less keys dropped, duplicates kept";
  EXPECT_EQ("USER_Name", parsed[1].column);
}

TEST_F(UserInfoDBTest, CachedRecordsServeTheSameKeysForThreeHundredSeconds) {
  const auto first = read("NAME");
  ASSERT_TRUE(first);
  EXPECT_EQ(first, users.GetUserListItem("T1")->GetUserBaseInfo("U01")) << "the record itself is cached";
  execPlain(db, "UPDATE hs_user SET USER_NAME = 'Ann Neu', USER_MOBILE = '999' WHERE USER_ID = 'U01'");
  now += 300;
  UserBaseInfo::FieldMap fields;
  read("NAME")->GetFields(fields);
  EXPECT_EQ("Ann", fields["NAME"]) << "from the cache";
  read("MOBILE")->GetFields(fields);
  EXPECT_EQ("999", fields["MOBILE"]) << "a record read for NAME does not answer MOBILE";
  EXPECT_EQ(0u, fields.count("NAME"));
  now += 301;
  read("MOBILE")->GetFields(fields);
  EXPECT_EQ("999", fields["MOBILE"]);
  now += 301;
  read("NAME")->GetFields(fields);
  EXPECT_EQ("Ann Neu", fields["NAME"]) << "older than 300 seconds: read again";
  EXPECT_FALSE(users.GetUserBaseInfo("NOPE", "U01", "NAME", std::make_shared<UserBaseInfo>()));
  EXPECT_FALSE(users.GetUserBaseInfo("T1", "U01", "NAME", nullptr));
}

TEST_F(UserInfoDBTest, WritesValuesVerbatim) {
  auto info = std::make_shared<UserBaseInfo>();
  ASSERT_TRUE(users.SetUserInfoDB(
      "T1", "U01",
      "<u><i s1=\"NAME\"><![CDATA[O'Brien]]></i><i s1=\"NOTE\"><![CDATA[it\\'s]]></i>"
      "<i s1=\"JOB\"><![CDATA[end\\]]></i><i s1=\"EMAIL\">a'); DROP TABLE hs_user; --</i></u>",
      info));
  EXPECT_EQ("O'Brien", column("USER_NAME"));
  EXPECT_EQ("it\\'s", column("USER_NOTE"));
  EXPECT_EQ("end\\", column("USER_JOB"));
  EXPECT_EQ("a'); DROP TABLE hs_user; --", column("USER_EMAIL"));
  EXPECT_GT(std::stoll(column("USER_MODIFY_DATE")), 1000) << "stamped";
  EXPECT_EQ("U01", info->GetUserId());
  EXPECT_TRUE(info->HasField("NAME"));
  EXPECT_EQ(UserBaseInfo::SignatureOfKeyList("NAME,NOTE,JOB,EMAIL"), info->GetSignature());
  EXPECT_EQ("Bob", column("USER_NAME", "U02")) << "one user's row only";
}

TEST_F(UserInfoDBTest, AUserNeverSetsWhoHeIs) {
  auto info = std::make_shared<UserBaseInfo>();
  EXPECT_FALSE(users.SetUserInfoDB("T1", "U01", "<u><i s1=\"id\">X</i><i s1=\"DEPTINFO\">x</i></u>", info))
      << "nothing to write: no statement";
  EXPECT_EQ("1000", column("USER_MODIFY_DATE"));
  ASSERT_TRUE(users.SetUserInfoDB("T1", "U01",
                                  "<u><i s1=\"LOGIN\">root</i><i s1=\"STATUS\">0</i><i s1=\"SECLEVEL\">9</i>"
                                  "<i s1=\"DEPTID\">D09</i><i s1=\"PIC\">p.png</i></u>",
                                  info));
  EXPECT_EQ("ann", column("USER_LOGIN"));
  EXPECT_EQ("0", column("USER_STATUS"));
  EXPECT_EQ("", column("USER_SECLEVEL"));
  EXPECT_EQ("D02", column("USER_DEPTID"));
  EXPECT_EQ("p.png", column("USER_PICTURE"));
  UserBaseInfo::FieldMap fields;
  info->GetFields(fields);
  EXPECT_EQ((UserBaseInfo::FieldMap{{"PIC", "p.png"}}), fields);
  EXPECT_FALSE(users.SetUserInfoDB("NOPE", "U01", "<u><i s1=\"PIC\">x</i></u>", info));
  EXPECT_FALSE(users.SetUserInfoDB("T1", "U01", "<u><i s1=\"PIC\">x</i></u>", nullptr));
}

TEST_F(UserInfoDBTest, OneColumnAtATime) {
  EXPECT_TRUE(users.UpdateUserInfoDB("T1", "U01", "LAST_OFFLINEDATE", "12345"));
  EXPECT_EQ("12345", column("LAST_OFFLINEDATE"));
  EXPECT_TRUE(users.UpdateUserInfoDB("T1", "U01", "USER_NOTE", "a'b\\"));
  EXPECT_EQ("a'b\\", column("USER_NOTE"));
  EXPECT_FALSE(users.UpdateUserInfoDB("T1", "U01", "USER_NOTE = 'x', USER_STATUS", "3"));
  EXPECT_FALSE(users.UpdateUserInfoDB("T1", "U01", "", "3"));
  EXPECT_EQ("0", column("USER_STATUS"));

  auto info = std::make_shared<UserBaseInfo>();
  info->SetUserId("u01");
  users.SetUserBaseInfo("T1", info);
  EXPECT_EQ(info, users.GetUserListItem("T1")->GetUserBaseInfo("U01"));
  users.SetUserBaseInfo("NOPE", info);
}

TEST(UserInfoOracle, DatesGoThroughTheirFormats) {
  // The Oracle statements, recorded by a database of the test's own.
  auto oracle = std::make_shared<backendtest::RecordingDBIO>();
  oracle->answer = [](const std::string& s) {
    return s.find("hs_user") == std::string::npos ? DBIO::Rows{{"1"}}
                                                  : DBIO::Rows{{"Ann", "1990-01-02 00:00:00"}};
  };
  HandBuiltTenant t("ORA");
  DBManager manager(&t.sys, [&](const std::string&, const std::string&) -> DBIOPtr { return oracle; });
  DbSettings settings;
  settings.dbtype = "oracle";
  t.sys.SetDbSettings(settings);
  ASSERT_TRUE(manager.AddSaasDB("ORA", "orauser"));
  UserMgr::instance().SetDBManager(&manager);
  auto info = std::make_shared<UserBaseInfo>();
  EXPECT_TRUE(UserMgr::instance().LoadUserBaseInfoDB("ORA", "U1", "NAME,BIRTHDAY", info));
  EXPECT_TRUE(UserMgr::instance().SetUserInfoDB(
      "ORA", "U1", "<u><i s1=\"BIRTHDAY\">1990-01-02</i><i s1=\"NAME\">O'B</i></u>", info));
  UserMgr::instance().SetDBManager(nullptr);
  ASSERT_GE(oracle->statements.size(), 2u);
  EXPECT_EQ("SELECT USER_Name, to_char(USER_BIRTHDAY, 'YYYY-MM-DD HH24:MI:SS') FROM hs_user WHERE USER_ID = 'U1'",
            oracle->statements[oracle->statements.size() - 2]);
  const std::string update = oracle->statements.back();
  EXPECT_EQ(0u, update.find("UPDATE hs_user SET USER_BIRTHDAY = to_date('1990-01-02', 'YYYY-MM-DD'), "
                            "USER_Name = 'O''B', USER_MODIFY_DATE = "))
      << update;
  EXPECT_NE(std::string::npos, update.find(" WHERE USER_ID = 'U1'"));
}

}  // namespace
