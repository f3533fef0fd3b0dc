#include "UserBaseInfo.h"

#include <gtest/gtest.h>

#include "DirectoryPeriods.h"
#include "UserMgr.h"

using namespace TorvikServer::VOOrgServer;

namespace {

class UserBaseInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserMgr::InitUserInfoNameData();
    setDirectoryClock([this] { return now; });
  }
  void TearDown() override { setDirectoryClock(nullptr); }

  int64_t now = 1000000;
};

TEST_F(UserBaseInfoTest, FieldXmlInKeyOrderNumbersBareTextsInCData) {
  UserBaseInfo info;
  info.SetFields({{"name", "Ann"}, {"MOBILE", "123"}, {"SEX", "0"}, {"STATUS", "1"}, {"NOTE", ""},
                  {"JOB", "a]]>b]]>c"}, {"ORDERID", "7"}});
  EXPECT_EQ("<u><i s1=\"JOB\"><![CDATA[a]]&gt;b]]&gt;c]]></i><i s1=\"MOBILE\"><![CDATA[123]]></i>"
            "<i s1=\"NAME\"><![CDATA[Ann]]></i><i s1=\"ORDERID\"><![CDATA[7]]></i><i s1=\"STATUS\">1</i></u>",
            info.GenUserInfoXml());
  EXPECT_TRUE(info.HasField("mobile"));
  EXPECT_FALSE(info.HasField("EMAIL"));
  EXPECT_EQ("<u></u>", UserBaseInfo().GenUserInfoXml());
}

TEST_F(UserBaseInfoTest, SignaturesTellKeySetsApart) {
  // NAME is entry 2, MOBILE entry 7, DEPTINFO has no column, ORDERID no entry.
  EXPECT_EQ("2", UserBaseInfo::SignatureOfKeyList("NAME"));
  EXPECT_EQ("66", UserBaseInfo::SignatureOfKeyList("NAME,MOBILE"));
  EXPECT_EQ("66", UserBaseInfo::SignatureOfKeyList("MOBILE,NAME,NAME"));
  EXPECT_EQ("2", UserBaseInfo::SignatureOfKeyList("NAME,DEPTINFO,ORDERID,name"));
  EXPECT_EQ("0", UserBaseInfo::SignatureOfKeyList(""));
  // Cut at commas, as the read cuts the list: a semicolon is part of a key.
  EXPECT_EQ("0", UserBaseInfo::SignatureOfKeyList("NAME;MOBILE"));

  UserBaseInfo read;
  read.SetFields({{"NAME", "Ann"}});
  EXPECT_EQ("2", read.GetSignature());
  EXPECT_TRUE(read.IsValid("NAME"));
  EXPECT_FALSE(read.IsValid("MOBILE")) << "a record read for NAME answers no request for MOBILE";
  EXPECT_FALSE(read.IsValid("NAME,MOBILE"));
}

TEST_F(UserBaseInfoTest, ValidForThreeHundredSecondsOnTheClock) {
  UserBaseInfo info;
  info.SetFields({{"NAME", "Ann"}});
  now += 300;
  EXPECT_TRUE(info.IsValid("NAME"));
  now += 1;
  EXPECT_FALSE(info.IsValid("NAME"));
  DirectoryPeriods periods;
  periods.baseInfoMaxAge = std::chrono::seconds(400);
  setDirectoryPeriods(periods);
  EXPECT_TRUE(info.IsValid("NAME"));
  setDirectoryPeriods(DirectoryPeriods());
}

TEST_F(UserBaseInfoTest, AssignmentAddsFieldsAndKeepsTheCreationTime) {
  UserBaseInfo source;
  source.SetUserId("U1");
  source.SetFields({{"MOBILE", "1"}});
  now += 100;
  UserBaseInfo target;
  target.SetFields({{"NAME", "Ann"}});
  target = source;
  UserBaseInfo::FieldMap fields;
  target.GetFields(fields);
  EXPECT_EQ((UserBaseInfo::FieldMap{{"MOBILE", "1"}, {"NAME", "Ann"}}), fields);
  EXPECT_EQ("U1", target.GetUserId());
  EXPECT_EQ("66", target.GetSignature());
  EXPECT_EQ(now, target.GetCreated());
  EXPECT_EQ(now - 100, source.GetCreated());
}

TEST_F(UserBaseInfoTest, SetFieldLeavesTheSignatureUntilUpdated) {
  UserBaseInfo info;
  info.SetField("email", "a@b");
  EXPECT_EQ("", info.GetSignature());
  info.UpdateSignature();
  EXPECT_EQ("2048", info.GetSignature());
}

}  // namespace
