/*
 * Checks how a user record turns its fields into a u element and keeps the text. Setters change
 * fields without touching the kept text; GenUserXmlData builds and stores it, GetCachedUserXml
 * returns what is stored, and GetUserXml builds only when nothing is stored. Access by key reaches
 * the same fields through their names.
 */
#include "UserItem.h"

#include <gtest/gtest.h>

#include "UserMgr.h"

using namespace TorvikServer::VOOrgServer;

namespace {

class UserItemTest : public ::testing::Test {
 protected:
  // The types in the table decide which zeros are left out, so it has to exist before an element
  // is built.
  void SetUp() override { UserMgr::InitUserInfoNameData(); }
};

TEST_F(UserItemTest, ElementOfTheExample) {
  UserItem u;
  u.SetUserID("u1");
  u.SetUserName("Ann");
  u.SetLogin("ann");
  u.SetNote("hi");
  u.SetMobile("123");
  u.SetStatus(1);
  // The order was not set, so s4 shows its default of 10000, and the note becomes a child element
  // rather than an attribute.
  EXPECT_EQ("<u s1=\"u1\" s2=\"Ann\" s3=\"ann\" s4=\"10000\" s8=\"123\" s17=\"1\"><s6>hi</s6></u>", u.GenUserXmlData());
  EXPECT_EQ(u.GenUserXmlData(), u.GetCachedUserXml());
}

TEST_F(UserItemTest, ZerosAreLeftOutOfNumberFieldsOnly) {
  UserItem empty;
  EXPECT_EQ("<u s4=\"10000\"></u>", empty.GenUserXmlData());
  UserItem u;
  u.SetOrderID(0);
  u.SetStatus(2);
  u.SetSex(0);
  EXPECT_EQ("<u s4=\"0\" s17=\"2\"></u>", u.GenUserXmlData()) << "the order has no entry: its zero stays";
  u.SetSex(1);
  u.SetStatus(0);
  EXPECT_EQ("<u s4=\"0\" s15=\"1\"></u>", u.GenUserXmlData());
}

TEST_F(UserItemTest, EveryValueIsEscapedAndBrandsAreListed) {
  UserItem u;
  u.SetUserID("id\"1");
  u.SetNote("a & <b> \"c\"");
  u.SetBirthday("1990'01");
  u.AddBrandId("b1");
  u.AddBrandId("B2");
  // Brand ids are stored in upper case, so this repeats b1 and the list holds two.
  u.AddBrandId("B1");
  u.SetLevelColumn("L<1");
  u.SetDeptID("D1");
  EXPECT_EQ("<u s1=\"id&quot;1\" s4=\"10000\" s16=\"1990&apos;01\" s18=\"B1;B2\" s19=\"D1\" s20=\"L&lt;1\">"
            "<s6>a &amp; &lt;b&gt; &quot;c&quot;</s6></u>",
            u.GenUserXmlData());
  EXPECT_EQ("B1;B2", u.GetBrandIdsText());
  u.RemoveBrandId("b1");
  u.RemoveBrandId("B2");
  EXPECT_EQ("", u.GetBrandIdsText());
}

TEST_F(UserItemTest, FieldsByKey) {
  UserItem u;
  u.SetLevelColumn("L7");
  u.AddSecLevel("a1");
  u.AddBrandId("x");
  // Leading digits count, so 12x becomes 12, and text without digits becomes 0.
  u.SetInfoByName("ORDERID", "12x");
  u.SetInfoByName("SEX", "abc");
  u.SetInfoByName("NAME", "Neu");
  // Writing BRAND or SECLEVEL by key has no effect: the values stay X and L7 below.
  u.SetInfoByName("BRAND", "ZZ");
  u.SetInfoByName("SECLEVEL", "L9");
  u.SetInfoByName("id", "lower");
  u.SetInfoByName("CHANGE_PWD", "1");
  // Starts non-empty to show that an unknown key clears the output.
  std::string out = "old";
  const struct {
    const char* key;
    const char* value;
  } cases[] = {{"ORDERID", "12"}, {"SEX", "0"},      {"NAME", "Neu"},  {"BRAND", "X"}, {"SECLEVEL", "L7"},
               {"ID", ""},        {"CHANGE_PWD", "1"}, {"STATUS", "0"}, {"unknown", ""}};
  for (const auto& c : cases) {
    u.GetInfoByName(c.key, out);
    EXPECT_EQ(c.value, out) << c.key;
  }
  EXPECT_EQ((UserItem::IdSet{"a1"}), u.SecLevels()) << "security levels keep their case";
  u.AddRoleId("r1");
  u.AddOrgId("d1");
  EXPECT_EQ((UserItem::IdSet{"R1"}), u.RoleIds());
  EXPECT_EQ((UserItem::IdSet{"D1"}), u.OrgIds());
  UserItem copy;
  copy = u;
  EXPECT_EQ(u.RoleIds(), copy.RoleIds());
  EXPECT_EQ(u.GetCachedUserXml(), copy.GetCachedUserXml());
}

TEST_F(UserItemTest, GetUserXmlBuildsOnlyWhenEmpty) {
  UserItem u;
  u.SetUserID("U1");
  EXPECT_EQ("", u.GetCachedUserXml());
  EXPECT_EQ("<u s1=\"U1\" s4=\"10000\"></u>", u.GetUserXml());
  u.SetUserID("U2");
  EXPECT_EQ("<u s1=\"U1\" s4=\"10000\"></u>", u.GetUserXml()) << "the kept element until it is rebuilt";
}

}  // namespace
