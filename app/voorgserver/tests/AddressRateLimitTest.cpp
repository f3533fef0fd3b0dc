// The SMS requests one client address may make in a window, and how few
// addresses the counts keep.
#include "AddressRateLimit.h"

#include <string>

#include <gtest/gtest.h>

using TorvikServer::VOOrgServer::AddressRateLimit;

namespace {

TEST(AddressRateLimitTest, AnAddressMakesSoManyRequestsPerWindow) {
  AddressRateLimit limit(3, 60);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.admit("10.0.0.1", 1000 + i)) << i;
  EXPECT_FALSE(limit.admit("10.0.0.1", 1010));
  EXPECT_FALSE(limit.admit("10.0.0.1", 1059)) << "a refusal is not counted, and the window still runs";
  EXPECT_TRUE(limit.admit("10.0.0.2", 1010)) << "another address counts apart";
  EXPECT_TRUE(limit.admit("10.0.0.1", 1060)) << "a new window";
  EXPECT_TRUE(limit.admit("", 1060)) << "a request without an address counts as one address";
  limit.setLimits(0, 60);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limit.admit("10.0.0.1", 1061)) << "0: no limit";
}

TEST(AddressRateLimitTest, TheCountsKeepAtMostSoManyAddresses) {
  AddressRateLimit limit(1, 60, 4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(limit.admit("10.0.0." + std::to_string(i), 100 + i)) << i;
  EXPECT_FALSE(limit.admit("10.0.0.0", 104));
  // Full of live windows: a new address takes the place of the oldest.
  EXPECT_TRUE(limit.admit("10.0.1.0", 110));
  EXPECT_EQ(4u, limit.addresses());
  EXPECT_TRUE(limit.admit("10.0.0.0", 111)) << "the oldest was forgotten";
  // Windows that are over go first; the live ones keep their counts.
  EXPECT_TRUE(limit.admit("10.0.2.0", 165));
  EXPECT_EQ(3u, limit.addresses());
  EXPECT_FALSE(limit.admit("10.0.1.0", 166)) << "still counted";
}

}  // namespace
