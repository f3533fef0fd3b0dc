/*
 * Checks the message cache against a clock that the tests move by hand. Each test gets a fresh
 * cache from the fixture, stores records made by message() and looks at what can still be found.
 * Covered are copying in and out, the folding of ids, refused stores, the one-hour life, the
 * limits by count and by bytes, and pinned records. Nothing waits for real time: a test adds
 * seconds to now and calls ClearExpired itself.
 */
#include "DataCacheManager.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/CacheByteBudget.h"

using namespace TorvikServer::VOGroupServer;

namespace {

// Every field gets a different text, so two fields swapped while copying would show. The body sets
// both content and length: "hello" gives "5". The msgId differs from the key on purpose, as the
// cache has to replace it.
MsgDataCachePtr message(const std::string& body) {
  auto m = std::make_shared<MsgDataCache>();
  m->groupId = "G1";
  m->senderId = "U1";
  m->tenantId = "T1";
  m->senderName = "Ann";
  m->msgId = "ignored: the key names the message";
  m->extData = "x";
  m->sendDate = "1700000000000000";
  m->content = body;
  m->contentType = "text/plain";
  m->contentLength = std::to_string(body.size());
  m->msgFlag = "0";
  m->msgType = "1";
  m->subject = "s";
  return m;
}

class GroupCacheTest : public ::testing::Test {
 protected:
  int64_t now = 1700000000;
  // The lambda reads now through this at each call, so adding to now ages the stored records at
  // once.
  DataCacheManager cache{DataCacheManager::kDefaultCapacity, [this] { return now; }};
};

TEST_F(GroupCacheTest, CopiesInAndOut) {
  auto m = message("hello");
  cache.SetMsgDataCache("M1", m);
  // Changing the caller's record after the store must not reach the cached one.
  m->content = "changed by the caller";
  auto got = cache.GetMsgDataCache("T1", "M1");
  ASSERT_TRUE(got);
  EXPECT_EQ("hello", got->content);
  EXPECT_EQ("M1", got->msgId);
  EXPECT_EQ(now, got->storedAt);
  for (const auto& [field, value] :
       std::vector<std::pair<std::string, std::string>>{{got->groupId, "G1"}, {got->senderId, "U1"},
                                                        {got->tenantId, "T1"}, {got->senderName, "Ann"},
                                                        {got->extData, "x"}, {got->sendDate, "1700000000000000"},
                                                        {got->contentType, "text/plain"}, {got->contentLength, "5"},
                                                        {got->msgFlag, "0"}, {got->msgType, "1"}, {got->subject, "s"}})
    EXPECT_EQ(value, field);
  got->content = "changed";
  EXPECT_EQ("hello", cache.GetMsgDataCache("T1", "M1")->content) << "a copy out is the caller's own";

  // Ids are folded as the tables fold them, and apart for each tenant.
  cache.SetMsgDataCache("ab", message("lower"));
  // Same tenant and same folded id as the line before, so this replaces that record, its msgId
  // included, instead of adding one.
  cache.SetMsgDataCache("AB", message("upper"));
  auto other = message("other tenant");
  other->tenantId = "T2";
  cache.SetMsgDataCache("ab", other);
  EXPECT_EQ("upper", cache.GetMsgDataCache("t1", "ab")->content);
  EXPECT_EQ("AB", cache.GetMsgDataCache("T1", "ab")->msgId);
  EXPECT_EQ("other tenant", cache.GetMsgDataCache("T2", "aB")->content);
  // M1, T1's "ab"/"AB" and T2's "ab" make three.
  EXPECT_EQ(3u, cache.size());

  // Refused stores, and removals of what is not there.
  cache.SetMsgDataCache("", message("x"));
  // An empty id and a null record are both dropped without a trace; the size is still three below.
  cache.SetMsgDataCache("M2", nullptr);
  EXPECT_FALSE(cache.GetMsgDataCache("T1", ""));
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "M2"));
  cache.RemoveMsgDataCache("T1", "never");
  EXPECT_EQ(3u, cache.size());
  cache.RemoveMsgDataCache("T1", "M1");
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "M1"));

  // Empty texts and a record without any text.
  cache.SetMsgDataCache("E", std::make_shared<MsgDataCache>());
  auto empty = cache.GetMsgDataCache("", "E");
  ASSERT_TRUE(empty);
  EXPECT_EQ("E", empty->msgId);
  EXPECT_EQ("", empty->content);
}

TEST_F(GroupCacheTest, AnHourAfterItsLastStore) {
  cache.SetMsgDataCache("old", message("1"));
  cache.SetMsgDataCache("renewed", message("1"));
  now += 1800;
  cache.SetMsgDataCache("renewed", message("2"));  // its hour starts again
  now += 1799;                                     // old: 3599 s
  cache.ClearExpired();
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "old")) << "kept at T+3599";
  // Now exactly 1800 + 1799 + 1 = 3600 s since the store of "old". The lookup one second earlier
  // did not renew it; only a store does.
  now += 1;
  cache.ClearExpired();
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "old")) << "swept at T+3600";
  ASSERT_TRUE(cache.GetMsgDataCache("T1", "renewed"));
  EXPECT_EQ("2", cache.GetMsgDataCache("T1", "renewed")->content);
  EXPECT_EQ(1u, cache.size()) << "one entry per id";
  // "renewed" was stored again at 1800 and the clock now stands at 5400, so it too has reached
  // 3600 s.
  now += 1800;
  cache.ClearExpired();
  EXPECT_EQ(0u, cache.size());
}

// A client's large subject and body count against the byte budget: a few
// such messages push out the oldest, whatever the count allows.
TEST_F(GroupCacheTest, BoundedByBytes) {
  // Subject and body hold 1,048,576 bytes each, so one record weighs more than 2 MiB.
  auto big = message(std::string(1 << 20, 'b'));
  big->subject = std::string(1 << 20, 's');
  wextest::expectBoundedByBytes(cache, big);
}

// A record whose message is still being stored stays whatever the count
// and the sweep would drop; its claim is found pinned, and only its own job
// lets it go.
TEST_F(GroupCacheTest, APinnedRecordStaysUntilItsJobReleasesIt) {
  cache.setCapacity(1);
  uint64_t pin = 0, lost = 0;
  // No earlier record exists, so the claim stores this one pinned, gives back null and fills in
  // pin, which the release needs later.
  ASSERT_FALSE(cache.ClaimMsgDataCache("HELD", message("held"), &pin));
  cache.SetMsgDataCache("a", message("a"));
  cache.SetMsgDataCache("b", message("b"));
  // Twice the hour: without the pin, the sweep would take the record.
  now += 7200;
  cache.ClearExpired();
  // The folded id finds the pinned record, and its content is still "held": a claim that meets an
  // earlier record does not overwrite it.
  auto earlier = cache.ClaimMsgDataCache("held", message("again"), &lost);
  ASSERT_TRUE(earlier);
  EXPECT_TRUE(earlier->pinned);
  EXPECT_EQ("held", earlier->content);
  // The last argument, true, keeps the record after the pin is gone, so the next claim still finds
  // it.
  cache.ReleaseMsgDataCache("T1", "HELD", pin, true);
  earlier = cache.ClaimMsgDataCache("HELD", message("again"), &lost);
  ASSERT_TRUE(earlier);
  EXPECT_FALSE(earlier->pinned) << "kept: an ordinary record";
  EXPECT_EQ(0u, cache.pinned());
}

TEST_F(GroupCacheTest, BoundedOldestStoreFirst) {
  cache.setCapacity(2);
  cache.SetMsgDataCache("a", message("a"));
  cache.SetMsgDataCache("b", message("b"));
  // Storing again moves "a" behind "b", so the store of "c" drops "b". Were the first store to
  // count, "a" would go instead.
  cache.SetMsgDataCache("a", message("a2"));  // a is now the youngest
  cache.SetMsgDataCache("c", message("c"));
  EXPECT_FALSE(cache.GetMsgDataCache("T1", "b"));
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "a"));
  EXPECT_TRUE(cache.GetMsgDataCache("T1", "c"));
}

}  // namespace
