// The byte budget of a server's message cache, checked the same way for each
// server's own record: the record's large texts must count, not just its
// count of records.
#pragma once

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace wextest {

// big carries at least 2 MiB of subject and body; with room for three such
// records, ten stores keep the last three.
template <class Cache, class RecordPtr>
void expectBoundedByBytes(Cache& cache, const RecordPtr& big) {
  // Ids of one length: the group's record counts its id's bytes too.
  cache.SetMsgDataCache("m00", big);
  const std::size_t one = cache.bytes();
  EXPECT_GE(one, 2u << 20);
  cache.setByteBudget(3 * one);
  for (int i = 1; i <= 10; ++i) cache.SetMsgDataCache((i < 10 ? "m0" : "m") + std::to_string(i), big);
  EXPECT_EQ(3u, cache.size());
  EXPECT_EQ(3 * one, cache.bytes());
  EXPECT_FALSE(cache.GetMsgDataCache(big->tenantId, "m07"));
  EXPECT_EQ(big->subject, cache.GetMsgDataCache(big->tenantId, "m10")->subject);
}

}  // namespace wextest
