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
  auto got = cache.GetMsgDataCache("M1");
  ASSERT_TRUE(got);
  EXPECT_EQ("", got->receivers);
  EXPECT_EQ("M1", got->msgId);
  EXPECT_EQ(now, got->storedAt);
  got->content = "changed";
  EXPECT_EQ("hello", cache.GetMsgDataCache("M1")->content) << "callers get copies";

  now += 10;
  cache.SetMsgDataCache("M1", message("1", "second"));
  EXPECT_EQ(1u, cache.size());
  got = cache.GetMsgDataCache("M1");
  EXPECT_EQ("second", got->content);
  EXPECT_EQ("U2;Bob", got->receivers);
  EXPECT_EQ(now, got->storedAt) << "a new store renews the time";

  // The caller's record may name another id; the cache keeps its own.
  auto other = message("1", "third");
  other->msgId = std::string(100, 'z');
  cache.SetMsgDataCache("M1", other);
  ASSERT_TRUE(cache.GetMsgDataCache("M1"));
  EXPECT_EQ("M1", cache.GetMsgDataCache("M1")->msgId);
  EXPECT_EQ("third", cache.GetMsgDataCache("M1")->content);

  cache.SetMsgDataCache("", message("1"));
  cache.SetMsgDataCache("M2", nullptr);
  EXPECT_EQ(1u, cache.size());
  EXPECT_FALSE(cache.GetMsgDataCache("M2"));
  cache.RemoveMsgDataCache("M1");
  cache.RemoveMsgDataCache("M1");
  EXPECT_FALSE(cache.GetMsgDataCache("M1"));
}

TEST_F(DataCacheManagerTest, AnHourlyPurgeDropsWhatIsAnHourOld) {
  cache.SetMsgDataCache("old", message("1"));
  now += 1;
  cache.SetMsgDataCache("young", message("1"));
  now += 3599;  // "old" is 3,600 s old, "young" 3,599 s
  cache.Purge();
  EXPECT_FALSE(cache.GetMsgDataCache("old"));
  EXPECT_TRUE(cache.GetMsgDataCache("young")) << "3,599 s survive";
  now += 3600;
  cache.Purge();
  EXPECT_FALSE(cache.GetMsgDataCache("young")) << "gone at the next purge";
  EXPECT_EQ(0u, cache.size());
}

TEST_F(DataCacheManagerTest, BoundedOldestStoreFirst) {
  cache.setCapacity(3);
  for (const char* id : {"a", "b", "c"}) cache.SetMsgDataCache(id, message("1"));
  cache.SetMsgDataCache("a", message("1"));  // stored again: now the youngest
  cache.SetMsgDataCache("d", message("1"));
  EXPECT_EQ(3u, cache.size());
  EXPECT_FALSE(cache.GetMsgDataCache("b")) << "the oldest store went";
  for (const char* id : {"a", "c", "d"}) EXPECT_TRUE(cache.GetMsgDataCache(id)) << id;
  cache.setCapacity(1);
  EXPECT_EQ(1u, cache.size());
  EXPECT_TRUE(cache.GetMsgDataCache("d"));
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
  EXPECT_FALSE(cache.ClaimMsgDataCache("M1", first));
  now += 5;
  auto again = cache.ClaimMsgDataCache("M1", message("1", "second"));
  ASSERT_TRUE(again);
  EXPECT_EQ("first", again->content);
  EXPECT_EQ(now - 5, again->storedAt) << "the claim that lost renews nothing";
  EXPECT_EQ("first", cache.GetMsgDataCache("M1")->content);
  EXPECT_FALSE(cache.ClaimMsgDataCache("", message("1")));
  EXPECT_EQ(1u, cache.size());
}

}  // namespace
