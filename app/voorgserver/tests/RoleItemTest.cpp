/*
 * Checks that a role stores ids in upper case, that setting the visible departments replaces
 * earlier ones, and that assignment carries members over.
 */
#include "RoleItem.h"

#include <gtest/gtest.h>

using namespace TorvikServer::VOOrgServer;

namespace {

TEST(RoleItem, IdSetsAreUpperCasedAndCopied) {
  RoleItem role;
  role.AddMemberOrgId("d1");
  role.AddMemberUserId("u1");
  role.AddVisibleOrgId("v1");
  role.SetVisibleOrgIds({"a", "B"});
  RoleItem::IdSet ids;
  role.GetVisibleOrgIds(ids);
  EXPECT_EQ((RoleItem::IdSet{"A", "B"}), ids);
  role.SetVisibleOrgIds(role.VisibleOrgIds());
  EXPECT_EQ((RoleItem::IdSet{"A", "B"}), role.VisibleOrgIds()) << "its own set given back";
  role.RemoveMemberUserId("U1");
  role.GetMemberUserIds(ids);
  // The ids still held A and B, so the getter must replace its output.
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(1, role.GetRoleStatus());
  RoleItem copy;
  copy = role;
  copy.GetMemberOrgIds(ids);
  EXPECT_EQ((RoleItem::IdSet{"D1"}), ids);
}

}  // namespace
