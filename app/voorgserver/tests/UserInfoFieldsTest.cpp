/*
 * Checks the shared table that gives each user field key a column, a type number and a weight. The
 * table is reached through static functions and outlives a single test, so tests that need a known
 * start clear it before building it. Lookups by key and by numbered XML attribute read the same
 * table, and both have fallback answers for an absent entry.
 */
#include "UserInfoFields.h"

#include <gtest/gtest.h>

#include "UserMgr.h"

using namespace TorvikServer::VOOrgServer;

namespace {

TEST(UserInfoFields, NothingIsFoundBeforeTheTableIsBuilt) {
  ClearUserInfoNameData();
  // The outputs start with junk values, so a failed lookup is seen to reset them to empty and 0.
  std::string column = "x";
  int32_t type = 9;
  EXPECT_FALSE(UserMgr::GetUserFieldColumn("NAME", column, type));
  EXPECT_EQ("", column);
  EXPECT_EQ(0, type);
  EXPECT_EQ(27, UserMgr::GetUserFieldType("SEX"));
  EXPECT_EQ(0, UserMgr::GetUserFieldWeight("NAME"));
  // Index 14 is SEX, whose type is 4 once the table is built.
  EXPECT_EQ(27, UserXmlKeyType(14));
}

TEST(UserInfoFields, LookupsMatchKeysExactly) {
  ClearUserInfoNameData();
  ASSERT_TRUE(UserMgr::InitUserInfoNameData());
  const struct {
    const char* key;
    bool found;
    const char* column;
    int32_t type;
  } cases[] = {
      {"BIRTHDAY", true, "USER_BIRTHDAY", 24}, {"NAME", true, "USER_Name", 27},
      {"SEX", true, "USER_SEX", 4},           {"QQ", true, "USER_QQ", 27},
      {"DEPTINFO", false, "", 27},             // an entry without a column
      {"name", false, "", 0},                  // keys match case-sensitively
      {"ORDERID", false, "", 0},               {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string column;
    int32_t type = -1;
    EXPECT_EQ(c.found, UserMgr::GetUserFieldColumn(c.key, column, type)) << c.key;
    EXPECT_EQ(c.column, column) << c.key;
    EXPECT_EQ(c.type, type) << c.key;
  }
  // A missing key answers 27 here, while GetUserFieldColumn sets the type to 0 for the same key.
  EXPECT_EQ(27, UserMgr::GetUserFieldType("ORDERID"));
  EXPECT_EQ(27, UserMgr::GetUserFieldType("BRAND"));
  EXPECT_EQ(27, UserMgr::GetUserFieldType("sex"));
  EXPECT_EQ(4, UserMgr::GetUserFieldType("SEX"));
  EXPECT_EQ(4, UserMgr::GetUserFieldType("STATUS"));
}

TEST(UserInfoFields, EntryNWeighsTwoToTheNMinusOne) {
  UserMgr::InitUserInfoNameData();
  // The weight follows the position, so index 0 gives 1, index 3 gives 8, and reordering entries
  // changes the weights.
  for (std::size_t n = 0; n < kUserInfoFieldCount; ++n)
    EXPECT_EQ(1 << n, UserMgr::GetUserFieldWeight(UserInfoFields[n].key)) << UserInfoFields[n].key;
  EXPECT_EQ(0, UserMgr::GetUserFieldWeight("ORDERID"));
}

TEST(UserInfoFields, BuildingTwiceChangesNothing) {
  ClearUserInfoNameData();
  UserMgr::InitUserInfoNameData();
  const auto first = UserInfoNameData().at("MOBILE");
  UserMgr::InitUserInfoNameData();
  EXPECT_EQ(23u, UserInfoNameData().size());
  EXPECT_EQ(first, UserInfoNameData().at("MOBILE"));
  // The user element's numbered attributes take their kinds from the table.
  EXPECT_EQ(4, UserXmlKeyType(14));   // s15 SEX
  EXPECT_EQ(4, UserXmlKeyType(16));   // s17 STATUS
  EXPECT_EQ(27, UserXmlKeyType(3));   // s4 ORDERID
  EXPECT_EQ(24, UserXmlKeyType(15));  // s16 BIRTHDAY
}

}  // namespace
