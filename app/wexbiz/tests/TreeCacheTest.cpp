/*
 * Exercises the cache through GetOrBuild with builders that return fixed text, so the text and the
 * hit flag together show whether a reply was kept or built anew. Most cases go through get(); the
 * concurrent and the failing build pass builders of their own.
 */
#include "TreeCache.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using TorvikServer::WexBiz::TreeCache;

namespace {

TreeCache::Entry body(const std::string& text) {
  TreeCache::Entry e;
  e.body = std::make_shared<const std::string>(text);
  return e;
}

// Asks with a builder that would return built, so any other text in the result must have come from
// the cache.
std::string get(TreeCache& cache, const std::string& version, const std::string& key, const std::string& built,
                bool* hit = nullptr) {
  bool h = false;
  auto e = cache.GetOrBuild(version, key, [&] { return body(built); }, h);
  if (hit) *hit = h;
  return *e.body;
}

TEST(TreeCache, HitsUntilANewerVersionDropsEverything) {
  TreeCache cache(1 << 20);
  // Starts as the opposite of what is expected, so the check below proves that a miss clears the
  // flag.
  bool hit = true;
  EXPECT_EQ("a5", get(cache, "5", "k", "a5", &hit));
  EXPECT_FALSE(hit);
  EXPECT_EQ("a5", get(cache, "5", "k", "other", &hit));
  EXPECT_TRUE(hit);
  get(cache, "5", "k2", "b5");
  EXPECT_EQ(2u, cache.count());
  // An older id is served fresh and not kept; the newer entries stay.
  EXPECT_EQ("old", get(cache, "4", "k", "old", &hit));
  EXPECT_FALSE(hit);
  EXPECT_EQ("5", cache.version());
  EXPECT_EQ(2u, cache.count());
  // The newer id drops both k and k2 before the new k is stored, which leaves a count of 1.
  EXPECT_EQ("a10", get(cache, "10", "k", "a10"));
  EXPECT_EQ("10", cache.version()) << "10 is later than 5, as a number";
  EXPECT_EQ(1u, cache.count());
}

TEST(TreeCache, VersionsCompareAsNumbers) {
  EXPECT_TRUE(TreeCache::IsNewer("10", "9"));
  EXPECT_TRUE(TreeCache::IsNewer("0010", "9"));
  EXPECT_FALSE(TreeCache::IsNewer("9", "10"));
  // Leading zeros do not count, so these two are the same number and neither is newer.
  EXPECT_FALSE(TreeCache::IsNewer("7", "007"));
  EXPECT_TRUE(TreeCache::IsNewer("abc", "9")) << "any other text: a difference counts";
}

TEST(TreeCache, TheLeastRecentlyUsedGoesFirstWithinTheBudget) {
  const std::string big(1000, 'x');
  // All the keys have two characters and all the bodies 1000, so each entry counts the same and
  // the budget fits exactly three.
  const uint64_t one = TreeCache::EntryBytes("k1", body(big));
  TreeCache cache(3 * one);
  get(cache, "1", "k1", big);
  get(cache, "1", "k2", big);
  get(cache, "1", "k3", big);
  bool hit = false;
  get(cache, "1", "k1", big, &hit);  // k1 is now the most recent
  ASSERT_TRUE(hit);
  get(cache, "1", "k4", big);
  EXPECT_EQ(3u, cache.count());
  EXPECT_LE(cache.bytes(), 3 * one);
  get(cache, "1", "k2", big, &hit);
  EXPECT_FALSE(hit) << "k2 was the least recently used";
  get(cache, "1", "k1", big, &hit);
  EXPECT_TRUE(hit);
  // A body larger than the whole budget is served, not kept.
  TreeCache small(100);
  get(small, "1", "k", big);
  EXPECT_EQ(0u, small.count());
}

TEST(TreeCache, EntriesExpire) {
  // With a lifetime of zero an entry has run out as soon as it is stored, so the second call
  // builds again and Sweep() clears what that call left.
  TreeCache cache(1 << 20, std::chrono::seconds(0));
  get(cache, "1", "k", "a");
  bool hit = true;
  get(cache, "1", "k", "b", &hit);
  EXPECT_FALSE(hit);
  cache.Sweep();
  EXPECT_EQ(0u, cache.count());
}

TEST(TreeCache, ConcurrentMissesOfOneKeyBuildOnce) {
  TreeCache cache(1 << 20);
  std::atomic<int> builds{0};
  // Holds the first build open until the main thread has seen it begin, which gives the other
  // threads time to arrive as waiters.
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  std::vector<std::string> got(16);
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      bool hit = false;
      auto e = cache.GetOrBuild("1", "k",
                                [&] {
                                  ++builds;
                                  while (!release) std::this_thread::yield();
                                  return body("tree");
                                },
                                hit);
      // Each thread writes a slot of its own, and the slots are read after the joins, so got needs
      // no lock.
      got[i] = *e.body;
    });
  // Every thread is either building or waiting once the build has begun.
  while (builds == 0) std::this_thread::yield();
  release = true;
  for (auto& t : threads) t.join();
  // A thread that comes late, after the build is done, finds the stored entry, so the count is 1
  // whatever the timing.
  EXPECT_EQ(1, builds);
  for (const auto& g : got) EXPECT_EQ("tree", g);
}

TEST(TreeCache, AFailedBuildLeavesTheKeyToTheNextCaller) {
  TreeCache cache(1 << 20);
  bool hit = false;
  // The exception must reach this caller and leave no unfinished build behind, or the next call
  // for the key would wait for it without end.
  EXPECT_THROW(cache.GetOrBuild("1", "k", []() -> TreeCache::Entry { throw std::runtime_error("db"); }, hit),
               std::runtime_error);
  EXPECT_EQ("ok", get(cache, "1", "k", "ok", &hit));
  EXPECT_FALSE(hit);
}

}  // namespace
