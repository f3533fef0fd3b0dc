// The load steps of the side lists on the seeded tenant's rows.
#include <gtest/gtest.h>

#include "core/IoPools.h"
#include "support/DirectoryRig.h"

using namespace directorytest;

namespace {

// Runs during static initialisation, because gtest wants its environments registered before
// RUN_ALL_TESTS. gtest owns the object and deletes it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

// Starts each test from a tenant that already has its users, departments and memberships. The side
// lists attach to these: brands and levels are written into user records, and brands also into the
// members' elements.
class SideListLoadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.start());
    // Set before the load steps, which are handed the tenant item and nothing else.
    tenant->SetSSID("T1");
    ASSERT_TRUE(users.LoadUserInfoData(tenant));
    ASSERT_TRUE(users.LoadOrgInfoData(tenant));
    ASSERT_TRUE(users.LoadOrgMemberUserData(tenant));
    ASSERT_TRUE(tenant->GenOrgItemXmlData());
  }

  // Declared first because the members below are initialised from it, and being destroyed last it
  // outlives the tenant that holds pointers into its rig.
  DirectoryRig d;
  const wextest::TestDatabase& db = d.addTenant("T1");
  UserMgr& users = d.users();
  UserListItemPtr tenant = std::make_shared<UserListItem>(&d.rig.db, &d.rig.sys);
};

TEST_F(SideListLoadersTest, AddinsAppsAndPositions) {
  ASSERT_TRUE(users.LoadAddinInfoData(tenant));
  ASSERT_TRUE(users.LoadAppInfoData(tenant));
  ASSERT_TRUE(users.LoadPositionInfoData(tenant));
  IdSet ids;
  tenant->GetPublicAddinIds(ids);
  EXPECT_EQ((IdSet{"A1"}), ids);
  std::string xml;
  // The grants are made by hand, A2 included, so that its absence from the XML comes from the
  // add-in not being loaded and not from a missing grant.
  tenant->GetEmpPowerMgr()->AddEmpAddin("R", "A1");
  tenant->GetEmpPowerMgr()->AddEmpAddin("R", "A2");
  tenant->GetEmpPowerMgr()->AddEmpAddin("R", "A3");
  tenant->GenAddinListXml("R", xml);
  EXPECT_EQ(std::string::npos, xml.find("\"A2\"")) << "a disabled add-in is not loaded";
  EXPECT_NE(std::string::npos, xml.find("s1=\"A3\"")) << xml;
  // The timer status in s18 is the add-in's own, while s19 and s20 are its app's icon and chat
  // list flag, so this check needs the app rows too.
  EXPECT_NE(std::string::npos, xml.find("s18=\"3\" s19=\"[webserver]/m.png\" s20=\"1\"")) << xml;
  EXPECT_EQ("Chat", tenant->GetAppItem("APP2").APP_NAME);
  EXPECT_EQ("1", tenant->GetAppItem("app1").APP_SHOWIN_CHATLIST);
}

TEST_F(SideListLoadersTest, BrandsAndTheirUsers) {
  ASSERT_TRUE(users.LoadBrandInfoData(tenant));
  ASSERT_TRUE(users.LoadBrandUserInfoData(tenant));
  BrandItem::IdSet ids;
  tenant->GetBrandItem("B1", false)->GetUsers(ids);
  EXPECT_EQ((BrandItem::IdSet{"U01"}), ids);
  tenant->GetBrandItem("b2", false)->GetUsers(ids);
  EXPECT_EQ((BrandItem::IdSet{"U02"}), ids);
  const auto ann = tenant->GetUserItem("U01", false);
  EXPECT_EQ("B1;BX", ann->GetBrandIdsText()) << "a brand that is not loaded still goes into the user's set";
  EXPECT_NE(std::string::npos, ann->GetCachedUserXml().find("s18=\"B1;BX\""));
  // U01 sits in two departments, and each keeps its own member entry with a copy of the user's
  // element. A new brand changes that element, so both copies and the departments' cached member
  // XML have to follow.
  for (const char* org : {"D02", "D13"}) {
    const auto member = tenant->GetOrgItem(org, false)->GetOrgMemberItem("U01");
    EXPECT_EQ(ann->GetCachedUserXml(), member->GetUserXml()) << org;
    EXPECT_EQ("Ann", member->GetMemberName()) << "refreshed from the user record";
    EXPECT_NE(std::string::npos, tenant->GetOrgItem(org, false)->CachedMemberXml().find("s2=\"Ann\""));
  }
  // The order number belongs to the membership, so refreshing the member from the user record must
  // leave it at 20.
  EXPECT_EQ(20, tenant->GetOrgItem("D02", false)->GetOrgMemberItem("U01")->GetOrderID());
  std::string list;
  tenant->GenBrandListXml(list);
  // The brand id is written as its row spells it, b2, although lookups ignore case.
  EXPECT_EQ("<l><p s1=\"B1\" s2=\"Gold\" s3=\"g\" s4=\"/g.png\" /><p s1=\"b2\" s2=\"Silver\" s3=\"s\" s4=\"/s.png\" /></l>",
            list);
}

TEST_F(SideListLoadersTest, SecurityLevelsAndTheirUsers) {
  ASSERT_TRUE(users.LoadSecLevelInfoData(tenant));
  ASSERT_TRUE(users.LoadUserSecLevelData(tenant));
  SecItem::IdSet ids;
  tenant->GetSecItem("secret", false)->GetUsers(ids);
  EXPECT_EQ((SecItem::IdSet{"U01"}), ids) << "levels match as stored; EMP_TYPE 2 is not read";
  tenant->GetSecItem("Top", false)->GetUsers(ids);
  // The two directions differ here: the inactive level lists U02, yet the check below finds no
  // level on U02 himself.
  EXPECT_EQ((SecItem::IdSet{"U02"}), ids);
  EXPECT_EQ((UserItem::IdSet{"secret"}), tenant->GetUserItem("U01", false)->SecLevels());
  EXPECT_TRUE(tenant->GetUserItem("U02", false)->SecLevels().empty()) << "an inactive level is not given";
  EXPECT_TRUE(tenant->GetUserItem("U03", false)->SecLevels().empty());
}

TEST_F(SideListLoadersTest, FacesSettingsPushAndVersions) {
  ASSERT_TRUE(users.LoadCusFaceInfoData(tenant));
  ASSERT_TRUE(users.LoadUserConfigData(tenant));
  ASSERT_TRUE(users.LoadUserInfoPushData(tenant));
  ASSERT_TRUE(users.LoadUserPackInfo(tenant));
  std::string xml;
  ASSERT_TRUE(tenant->GenCusFaceListXml("U01", xml));
  EXPECT_EQ("<l><f s1=\"F1\" s2=\"file1\" s3=\"smile\" s4=\"/s\" s5=\"123\" s6=\"2\" />"
            "<f s1=\"F2\" s2=\"file2\" s3=\"odd\" s4=\"/o\" s5=\"0\" s6=\"0\" /></l>",
            xml)
      << "values that are not whole numbers read as 0 and the row stays";
  // Faces are found by user id in either case, and negative numbers are whole numbers, so they are
  // kept and not read as 0.
  ASSERT_TRUE(tenant->GenCusFaceListXml("u02", xml));
  EXPECT_NE(std::string::npos, xml.find("s5=\"-5\" s6=\"-1\""));
  EXPECT_EQ("big", tenant->GetUserConfigItem("U01", "UI", "FONT")->GetCfgDataValue()) << "keys ignore case";
  EXPECT_EQ("c2", tenant->GetUserConfigItem("u01", "ui", "size")->GetCfgId());
  EXPECT_EQ(1, tenant->GetPushTypeStatus());
  EXPECT_EQ((std::set<std::string>{"http://hook/1", "http://hook/2"}), tenant->GetPushUrls());
  std::string version;
  EXPECT_TRUE(tenant->GetUserPackMgr()->GetPackVersion("T1", "pc", version));
  EXPECT_EQ("1.2", version);
  EXPECT_TRUE(tenant->GetUserPackMgr()->GetSkinVersion("T1", "pc", version));
  EXPECT_EQ("s3", version);

  // Reloading the push settings without a type row keeps the switch and
  // replaces the URLs.
  execPlain(db, "DELETE FROM im_push_type; DELETE FROM im_push_url WHERE push_url = 'http://hook/1'");
  ASSERT_TRUE(users.LoadUserInfoPushData(tenant));
  EXPECT_EQ(1, tenant->GetPushTypeStatus());
  EXPECT_EQ((std::set<std::string>{"http://hook/2"}), tenant->GetPushUrls());
  execPlain(db, "DROP TABLE im_push_url");
  EXPECT_FALSE(users.LoadUserInfoPushData(tenant));
  // A failed load does not fall back on the previous result: the second URL, present a moment ago,
  // is gone too.
  EXPECT_TRUE(tenant->GetPushUrls().empty());
}

}  // namespace
