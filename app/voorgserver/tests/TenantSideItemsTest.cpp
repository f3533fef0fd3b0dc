#include "TenantSideItems.h"

#include <gtest/gtest.h>

using namespace TorvikServer::VOOrgServer;

namespace {

TEST(TenantSideItems, BrandCopiesCarryTheirUsers) {
  BrandItem cached;
  cached.SetBrandId("B1");
  cached.AddUser("u1");
  cached.AddUser("U2");
  BrandItem copy;
  copy = cached;
  copy.AddUser("u3");
  BrandItem::IdSet users;
  copy.GetUsers(users);
  EXPECT_EQ((BrandItem::IdSet{"U1", "U2", "U3"}), users);
  cached.GetUsers(users);
  EXPECT_EQ((BrandItem::IdSet{"U1", "U2"}), users);
  copy.RemoveUser("u1");
  copy.GetUsers(users);
  EXPECT_EQ((BrandItem::IdSet{"U2", "U3"}), users);
  const BrandItem constructed(copy);
  constructed.GetUsers(users);
  EXPECT_EQ((BrandItem::IdSet{"U2", "U3"}), users);
}

TEST(TenantSideItems, Defaults) {
  EXPECT_EQ(1, SecItem().GetSecStatus());
  EXPECT_EQ(1, HsItem().GetType());
  EXPECT_EQ(0, HsItem().GetSex());
  SecItem level;
  level.AddUser("e1");
  SecItem copy;
  copy = level;
  SecItem::IdSet users;
  copy.GetUsers(users);
  EXPECT_EQ((SecItem::IdSet{"E1"}), users);
}

TEST(TenantSideItems, SmsCodeExpiresAfterItsWholeSeconds) {
  SMSCodeItem code;
  code.SetValidity("300");
  code.SetCreated("1000000000");
  EXPECT_FALSE(code.IsExpired(std::to_string(1000000000LL + 300999999)));
  EXPECT_TRUE(code.IsExpired(std::to_string(1000000000LL + 301000000)));
  EXPECT_FALSE(code.IsExpired("1000000000"));
  code.SetValidity("x");
  EXPECT_FALSE(code.IsExpired("1000999999"));
  EXPECT_TRUE(code.IsExpired("1001000000"));
}

}  // namespace
