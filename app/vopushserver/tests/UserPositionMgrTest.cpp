/*
 * Tests the per-user store of badge counts and positions. One record per tenant and user holds
 * both values, and the tests write and read it under different letter cases to show that they meet
 * the same record. The last test runs many increments at once to show that reading and raising a
 * count is one step.
 */
#include "UserPositionMgr.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace TorvikServer {
namespace VoPushServer {
namespace {

TEST(UserPositionMgr, BadgeRulesOfAPush) {
  UserPositionMgr store;
  // The steps share one store and build on each other, so their order matters. "0" and "abc" both
  // send badge 0, but "0" leaves the count alone while "abc" stores 0, and the next "+1" therefore
  // gives 1.
  const struct {
    const char* step;
    const char* rule;
    int32_t badge;   // the push's badge
    int32_t stored;  // the count afterwards
  } steps[] = {
      {"no record: +1 gives 1", "+1", 1, 1},
      {"a second +1", "+1", 2, 2},
      {"0 sends no badge and keeps the count", "0", 0, 2},
      {"+1 goes on from the count", "+1", 3, 3},
      {"a number is sent and stored", "7", 7, 7},
      {"a negative number", "-2", -2, -2},
      {"text that is no number", "abc", 0, 0},
      {"+1 after the number", "+1", 1, 1},
      {"leading digits", " 12x", 12, 12},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.badge, store.BadgeForPush("t1", "alice", s.rule)) << s.step;
    EXPECT_EQ(s.stored, store.GetBadge("T1", "ALICE")) << s.step;
  }
  // A count set by 904 is where the next push starts.
  store.SetBadge("T1", "bob", 5);
  EXPECT_EQ(6, store.BadgeForPush("t1", "Bob", "+1"));
  store.SetBadge("T1", "bob", 0);
  EXPECT_EQ(1, store.BadgeForPush("T1", "BOB", "+1"));
}

TEST(UserPositionMgr, PositionsAreKeptPerUserIgnoringCase) {
  UserPositionMgr store;
  // An unknown user reads as the origin, not as an error.
  EXPECT_EQ(std::make_pair(0.0, 0.0), store.GetPosition("t1", "nobody"));
  store.SetPosition("t1", "alice", 1.5, -3);
  EXPECT_EQ(std::make_pair(1.5, -3.0), store.GetPosition("T1", "ALICE"));
  EXPECT_EQ(std::make_pair(0.0, 0.0), store.GetPosition("T2", "alice")) << "another tenant";
  // A badge record keeps its position and the other way round.
  store.SetBadge("t1", "alice", 4);
  EXPECT_EQ(std::make_pair(1.5, -3.0), store.GetPosition("t1", "alice"));
  store.SetPosition("t1", "alice", 0.1, 2);
  EXPECT_EQ(4, store.GetBadge("t1", "alice"));
}

TEST(UserPositionMgr, PushesAtOnceGetDifferentBadges) {
  UserPositionMgr store;
  constexpr int kThreads = 8, kEach = 500;
  // Sized before the threads start, so each thread appends to its own vector and needs no lock.
  std::vector<std::vector<int32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(store.BadgeForPush("T", "U", "+1"));
    });
  for (auto& t : threads) t.join();
  std::set<int32_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 8 threads with 500 pushes each must give 4000 different badges. With 1 as the smallest and
  // 4000 as the final count, no increment was lost or handed out twice.
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kEach), all.size());
  EXPECT_EQ(1, *all.begin());
  EXPECT_EQ(kThreads * kEach, store.GetBadge("t", "u"));
}

}  // namespace
}  // namespace VoPushServer
}  // namespace TorvikServer
