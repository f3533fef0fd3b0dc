#include "DataCacheManager.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/CacheByteBudget.h"

using namespace TorvikServer::VOMessageServer;

namespace {

MsgDataCachePtr message(const std::string& type, const std::string& body = "hello") {
  auto m = std::make_shared<MsgDataCache>();
  m->receivers = "U2;Bob";
  m->senderId = "U1";
  m->tenantId = "T1";
  m->msgType = type;
  m->msgFlag = 4;
  m->content = body;
  return m;
}

class DataCacheManagerTest : public ::testing::Test {
 protected:
  int64_t now = 1700000000;
  DataCacheManager cache{DataCacheManager::kDefaultCapacity, [this] { return now; }};
};

TEST_F(DataCacheManagerTest, StoresCopiesByMessageId) {
  auto m = message("3");
  cache.SetMsgDataCache("M1", m);
  EXPECT_EQ("", m->receivers) << "type 3 keeps no receivers, in the caller's record too";
  auto got = cache.GetMsgDataCache("T1", "M1");
  ASSERT_TRUE(got);
  EXPECT_EQ("", got->receivers);
  EXPECT_EQ("M1", got->msgId);
  EXPECT_EQ(now, got->storedAt);
  got->content = "changed";
  EXPECT_EQ("hello", cache.GetMsgDataCache("T1", "M1")->content) << "callers get copies";

  now += 10;
  cache.SetMsgDataCache("M1", message("1", "second"));
  EXPECT_EQ(1u, cache.size());
  got = cache.GetMsgDataCache("T1", "M1");
  EXPECT_EQ("second", got->content);
  EXPECT_EQ("U2;Bob", got->receivers);
  EXPECT_EQ(now, got->storedAt) << "a new store renews the time";

  // The caller's record may name another id; the cache keeps its own.
  auto other = message("1", "third");
  other->msgId = std::string(100, 'z');
  cache.SetMsgDataCache("M1", other);
  ASSERT_TRUE(cache.GetMsgDataCache("T1", "M1"));
  EXPECT_EQ("M1", cache.GetMsgDataCache("T1", "M1")->msgId);
  EXPECT_EQ("third", cache.GetMsgDataCache("T1", "M1")->content);

  cache.SetMsgDataCache("", message("1"));
  cache.SetMsgDataCache("M2", nullptr);
  EXPECT_EQ(1u, cache.size());
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "M2"));
  cache.RemoveMsgDataCache("T1", "M1");
  cache.RemoveMsgDataCache("T1", "M1");
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "M1"));
}

TEST_F(DataCacheManagerTest, AnHourlyPurgeDropsWhatIsAnHourOld) {
  cache.SetMsgDataCache("old", message("1"));
  now += 1;
  cache.SetMsgDataCache("young", message("1"));
  now += 3599;  // "old" is 3,600 s old, "young" 3,599 s
  cache.Purge();
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "old"));
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "young")) << "3,599 s survive";
  now += 3600;
  cache.Purge();
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "young")) << "gone at the next purge";
  EXPECT_EQ(0u, cache.size());
}

TEST_F(DataCacheManagerTest, BoundedOldestStoreFirst) {
  cache.setCapacity(3);
  for (const char* id : {"a", "b", "c"}) cache.SetMsgDataCache(id, message("1"));
  cache.SetMsgDataCache("a", message("1"));  // stored again: now the youngest
  cache.SetMsgDataCache("d", message("1"));
  EXPECT_EQ(3u, cache.size());
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "b")) << "the oldest store went";
  for (const char* id : {"a", "c", "d"}) EXPECT_TRUE(cache.GetMsgDataCache("T1", id)) << id;
  cache.setCapacity(1);
  EXPECT_EQ(1u, cache.size());
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "d"));
}

// A client's large subject and body count against the byte budget: a few
// such messages push out the oldest, whatever the count allows.
TEST_F(DataCacheManagerTest, BoundedByBytes) {
  auto big = message("1", std::string(1 << 20, 'b'));
  big->subject = std::string(1 << 20, 's');
  wextest::expectBoundedByBytes(cache, big);
}

}  // namespace

namespace {

// Of two claims of one id the first stores its record; the second gets that
// record back and changes nothing.
TEST_F(DataCacheManagerTest, TheFirstClaimOfAnIdWins) {
  auto first = message("1", "first");
  uint64_t pin = 0, lost = 0;
  EXPECT_FALSE(cache.ClaimMsgDataCache("M1", first, &pin));
  now += 5;
  auto again = cache.ClaimMsgDataCache("M1", message("1", "second"), &lost);
  ASSERT_TRUE(again);
  EXPECT_EQ("first", again->content);
  EXPECT_TRUE(again->pinned) << "its send is still in the stage";
  EXPECT_EQ(now - 5, again->storedAt) << "the claim that lost renews nothing";
  EXPECT_EQ("first", cache.GetMsgDataCache("T1", "M1")->content);
  EXPECT_FALSE(cache.ClaimMsgDataCache("", message("1"), &lost));
  EXPECT_EQ(1u, cache.size());

  // Kept: an ordinary record, which a later claim finds unpinned.
  cache.ReleaseMsgDataCache("T1", "M1", pin, true);
  again = cache.ClaimMsgDataCache("M1", message("1", "third"), &lost);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->pinned);
  EXPECT_EQ(0u, cache.pinned());
}

// One id to the tables is one record: the id folded as they fold it, and
// apart for each tenant.
TEST_F(DataCacheManagerTest, ATenantsIdInAnyCaseIsOneRecordAndTenantsAreApart) {
  uint64_t pin = 0;
  EXPECT_FALSE(cache.ClaimMsgDataCache("ab", message("1", "lower"), &pin));
  auto other = message("1", "other tenant");
  other->tenantId = "t2";
  EXPECT_FALSE(cache.ClaimMsgDataCache("ab", other, &pin)) << "another tenant's id is another record";
  auto upper = cache.ClaimMsgDataCache("AB", message("1", "upper"), &pin);
  ASSERT_TRUE(upper) << "the same tenant's id in another case is the same";
  EXPECT_EQ("lower", upper->content);
  EXPECT_EQ("ab", upper->msgId) << "kept as it was sent";
  EXPECT_EQ("lower", cache.GetMsgDataCache("t1", "AB")->content);
  EXPECT_EQ("other tenant", cache.GetMsgDataCache("T2", "Ab")->content);
  cache.RemoveMsgDataCache("T1", "aB");
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "ab"));
  EXPECT_TRUE(cache.GetMsgDataCache("T2", "ab"));
}

// A record whose message is still being stored stays whatever the count,
// the budget and the sweep would drop, and only its own job lets it go.
TEST_F(DataCacheManagerTest, APinnedRecordStaysUntilItsJobReleasesIt) {
  cache.setCapacity(2);
  uint64_t pin = 0, other = 0;
  ASSERT_FALSE(cache.ClaimMsgDataCache("HELD", message("1", "held"), &pin));
  for (int i = 0; i < 5; ++i) cache.SetMsgDataCache("later-" + std::to_string(i), message("1"));
  now += 7200;
  cache.Purge();
  cache.setByteBudget(1);
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "HELD")) << "pinned, it outlasts count, sweep and budget";
  EXPECT_EQ(1u, cache.pinned());

  cache.ReleaseMsgDataCache("T1", "HELD", pin + 1, false);
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "HELD")) << "another token lets nothing go";
  cache.ReleaseMsgDataCache("T1", "HELD", pin, false);
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "HELD")) << "not kept: it goes";

  // Kept, it is the youngest ordinary record, as any other then.
  cache.setByteBudget(DataCacheManager::kDefaultByteBudget);
  ASSERT_FALSE(cache.ClaimMsgDataCache("KEPT", message("1", "kept"), &pin));
  cache.ReleaseMsgDataCache("T1", "KEPT", pin, true);
  ASSERT_FALSE(cache.ClaimMsgDataCache("NEXT", message("1"), &other));
  cache.ReleaseMsgDataCache("T1", "NEXT", other, true);
  cache.SetMsgDataCache("LAST", message("1"));
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "KEPT")) << "the oldest went";
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "NEXT"));
  cache.ReleaseMsgDataCache("T1", "NEXT", other, false);
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "NEXT")) << "a job released once touches its record no more";
  EXPECT_EQ(0u, cache.pinned());
}

}  // namespace
