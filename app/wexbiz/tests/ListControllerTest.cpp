/*
 * Checks that cache keys are equal for the same set of roles and version, and differ as soon as
 * any of the inputs do.
 */
#include "ListController.h"

#include <gtest/gtest.h>

using namespace TorvikServer::WexBiz;

namespace {

TEST(ListCacheKey, SharedTreesAreKeyedByFormRolesAndVersion) {
  EXPECT_EQ("listcachekey_versionId_7", ListCacheKey(false, nullptr, "7"));
  EXPECT_EQ("listcachekey_gzip_versionId_7", ListCacheKey(true, nullptr, "7"));
  const std::vector<std::string> roles{"1", "R2", "R1", "R2"};
  EXPECT_EQ("listcachekey_gzip_roleid_1_R1_R2_versionId_7", ListCacheKey(true, &roles, "7"))
      << "sorted, once each";
  const std::vector<std::string> shuffled{"R2", "1", "R1"};
  EXPECT_EQ(ListCacheKey(false, &roles, "7"), ListCacheKey(false, &shuffled, "7"));
  const std::vector<std::string> none;
  // An empty role list is not the same as no list: it keeps the "_roleid" mark. An empty version
  // leaves out the version part.
  EXPECT_EQ("listcachekey_roleid", ListCacheKey(false, &none, ""));
}

TEST(ListCacheKey, DifferentInputsNeverShareAKey) {
  // Joined with "_" as they stand, the role "a_b" and the roles "a" and "b" would give the same
  // key. The role "a%5Fb" shows that an escaped underscore cannot be imitated by a role spelled
  // that way.
  const std::vector<std::string> joined{"a_b"}, apart{"a", "b"}, percent{"a%5Fb"};
  EXPECT_NE(ListCacheKey(false, &joined, "1"), ListCacheKey(false, &apart, "1"));
  EXPECT_NE(ListCacheKey(false, &joined, "1"), ListCacheKey(false, &percent, "1"));
  const std::vector<std::string> versionLike{"1_versionId_2"};
  EXPECT_NE(ListCacheKey(false, &versionLike, "3"), ListCacheKey(false, nullptr, "2"));
  const std::string shared = ListCacheKey(false, nullptr, "1");
  EXPECT_NE(UserCacheKey(shared, "u1"), UserCacheKey(shared, "u2"));
  EXPECT_NE(UserCacheKey(shared, "u_1"), UserCacheKey(shared + "_uid_u", "1"));
}

}  // namespace
