#include "common/RecentMsgCache.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/Wait.h"

using namespace TorvikServer::WexCommon;

namespace {

struct Record {
  std::string id;
  std::string text;
};
struct RecordKey {
  std::string_view operator()(const Record& r) const { return r.id; }
};
using Cache = RecentMsgCache<Record, RecordKey>;

TEST(RecentMsgCache, SweepPeriodFromTheTestSeam) {
  ::unsetenv("WEX_TEST_MSG_CACHE_SWEEP_MS");
  EXPECT_EQ(std::chrono::milliseconds(3600000), recentMsgSweepPeriod());
  EXPECT_EQ(3600, recentMsgSweepAgeSeconds());
  ::setenv("WEX_TEST_MSG_CACHE_SWEEP_MS", "2500", 1);
  EXPECT_EQ(std::chrono::milliseconds(2500), recentMsgSweepPeriod());
  EXPECT_EQ(2, recentMsgSweepAgeSeconds());
  ::setenv("WEX_TEST_MSG_CACHE_SWEEP_MS", "20", 1);
  EXPECT_EQ(1, recentMsgSweepAgeSeconds()) << "at least a second";

  // A running cache sweeps on that period, each sweep arming the next.
  std::atomic<int64_t> now{1000};
  Cache cache(10, [&] { return now.load(); });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  cache.startSweeping(io);
  cache.store(Record{"a", "x"});
  EXPECT_FALSE(wextest::waitUntil([&] { return cache.size() == 0; }, std::chrono::milliseconds(200)))
      << "younger than the age";
  now += 1;
  EXPECT_TRUE(wextest::waitUntil([&] { return cache.size() == 0; }));
  cache.store(Record{"b", "y"});
  now += 1;
  EXPECT_TRUE(wextest::waitUntil([&] { return cache.size() == 0; })) << "the next sweep came too";
  ::unsetenv("WEX_TEST_MSG_CACHE_SWEEP_MS");
  work.reset();
  io.stop();
  runner.join();
}

TEST(RecentMsgCache, ReplacingKeepsOneEntryFoundByItsNewKeyText) {
  Cache cache(10, [] { return int64_t{5}; });
  cache.store(Record{"id", "short"});
  // A longer text moves the record's storage; the index follows it.
  cache.store(Record{"id", std::string(1000, 'z')});
  EXPECT_EQ(1u, cache.size());
  EXPECT_EQ(1000u, cache.visit("id", [](const Record* r, int64_t at) {
    EXPECT_EQ(5, at);
    return r ? r->text.size() : 0;
  }));
  EXPECT_TRUE(cache.remove("id"));
  EXPECT_FALSE(cache.remove("id"));
}

}  // namespace
