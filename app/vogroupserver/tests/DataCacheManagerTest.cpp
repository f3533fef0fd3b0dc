#include "DataCacheManager.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/CacheByteBudget.h"

using namespace TorvikServer::VOGroupServer;

namespace {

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
  DataCacheManager cache{DataCacheManager::kDefaultCapacity, [this] { return now; }};
};

TEST_F(GroupCacheTest, CopiesInAndOut) {
  auto m = message("hello");
  cache.SetMsgDataCache("M1", m);
  m->content = "changed by the caller";
  auto got = cache.GetMsgDataCache("M1");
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
  EXPECT_EQ("hello", cache.GetMsgDataCache("M1")->content) << "a copy out is the caller's own";

  // Ids are compared byte by byte.
  cache.SetMsgDataCache("ab", message("lower"));
  cache.SetMsgDataCache("AB", message("upper"));
  EXPECT_EQ("lower", cache.GetMsgDataCache("ab")->content);
  EXPECT_EQ("upper", cache.GetMsgDataCache("AB")->content);
  EXPECT_EQ(3u, cache.size());

  // Refused stores, and removals of what is not there.
  cache.SetMsgDataCache("", message("x"));
  cache.SetMsgDataCache("M2", nullptr);
  EXPECT_FALSE(cache.GetMsgDataCache(""));
  EXPECT_FALSE(cache.GetMsgDataCache("M2"));
  cache.RemoveMsgDataCache("never");
  EXPECT_EQ(3u, cache.size());
  cache.RemoveMsgDataCache("M1");
  EXPECT_FALSE(cache.GetMsgDataCache("M1"));

  // Empty texts and a record without any text.
  cache.SetMsgDataCache("E", std::make_shared<MsgDataCache>());
  auto empty = cache.GetMsgDataCache("E");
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
  EXPECT_TRUE(cache.GetMsgDataCache("old")) << "kept at T+3599";
  now += 1;
  cache.ClearExpired();
  EXPECT_FALSE(cache.GetMsgDataCache("old")) << "swept at T+3600";
  ASSERT_TRUE(cache.GetMsgDataCache("renewed"));
  EXPECT_EQ("2", cache.GetMsgDataCache("renewed")->content);
  EXPECT_EQ(1u, cache.size()) << "one entry per id";
  now += 1800;
  cache.ClearExpired();
  EXPECT_EQ(0u, cache.size());
}

// A client's large subject and body count against the byte budget: a few
// such messages push out the oldest, whatever the count allows.
TEST_F(GroupCacheTest, BoundedByBytes) {
  auto big = message(std::string(1 << 20, 'b'));
  big->subject = std::string(1 << 20, 's');
  wextest::expectBoundedByBytes(cache, big);
}

TEST_F(GroupCacheTest, BoundedOldestStoreFirst) {
  cache.setCapacity(2);
  cache.SetMsgDataCache("a", message("a"));
  cache.SetMsgDataCache("b", message("b"));
  cache.SetMsgDataCache("a", message("a2"));  // a is now the youngest
  cache.SetMsgDataCache("c", message("c"));
  EXPECT_FALSE(cache.GetMsgDataCache("b"));
  EXPECT_TRUE(cache.GetMsgDataCache("a"));
  EXPECT_TRUE(cache.GetMsgDataCache("c"));
}

}  // namespace
