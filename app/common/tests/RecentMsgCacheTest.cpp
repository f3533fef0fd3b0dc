#include "common/RecentMsgCache.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/Wait.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexCommon;

namespace {

struct Record {
  std::string id;
  std::string text;
};
struct RecordKey {
  std::string_view operator()(const Record& r) const { return r.id; }
};
struct RecordBytes {
  std::size_t operator()(const Record& r) const { return heapBytesOf(r.id) + heapBytesOf(r.text); }
};
using Cache = RecentMsgCache<Record, RecordKey, RecordBytes>;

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

// The budget counts what the records hold: large ones push out the oldest,
// the record just stored stays whatever its size, and every way out gives
// its bytes back. Dropping many records is told once, not per record.
TEST(RecentMsgCache, AByteBudgetKeepsTheYoungestRecordsWithinIt) {
  std::ostringstream log;
  TorvikServer::WexUtils::Utils::instance().initLogger(TorvikServer::WexUtils::TRACE, &log);
  const std::string kib(1024, 'k');
  Cache probe(10);
  probe.store(Record{"p", kib});
  const std::size_t one = probe.bytes();
  EXPECT_GT(one, kib.size());
  EXPECT_LT(one, kib.size() + 256) << "a record costs its texts and a little more";

  Cache cache(1000, Cache::Clock(), 3 * one);
  for (int i = 0; i < 100; ++i) cache.store(Record{"p" + std::to_string(i % 10), kib});
  EXPECT_EQ(3u, cache.size());
  EXPECT_EQ(3 * one, cache.bytes());
  for (const char* id : {"p7", "p8", "p9"})
    EXPECT_TRUE(cache.visit(id, [](const Record* r, int64_t) { return r != nullptr; })) << id;

  // One record larger than the whole budget stays, alone.
  cache.store(Record{"huge", std::string(10 * one, 'h')});
  EXPECT_EQ(1u, cache.size());
  EXPECT_TRUE(cache.visit("huge", [](const Record* r, int64_t) { return r != nullptr; }));
  // Replaced by a small one of the same id: its bytes count, not the old.
  cache.store(Record{"huge", kib});
  EXPECT_EQ(one, cache.bytes());
  EXPECT_TRUE(cache.storeIfAbsent(Record{"q1", kib}, [](const Record&, int64_t, bool) {}));
  EXPECT_TRUE(cache.remove("q1"));
  cache.sweep(0);
  EXPECT_EQ(0u, cache.size());
  EXPECT_EQ(0u, cache.bytes());

  // A lower budget trims at once.
  for (int i = 0; i < 3; ++i) cache.store(Record{"r" + std::to_string(i), kib});
  cache.setByteBudget(one);
  EXPECT_EQ(1u, cache.size());
  EXPECT_TRUE(cache.visit("r2", [](const Record* r, int64_t) { return r != nullptr; }));

  const std::string lines = log.str();
  TorvikServer::WexUtils::Utils::instance().initLogger(TorvikServer::WexUtils::ERROR, nullptr);
  const std::string line = "RecentMsgCache: at its budget of " + std::to_string(3 * one) + " bytes; 1 of the oldest";
  EXPECT_NE(std::string::npos, lines.find(line)) << lines;
  EXPECT_EQ(1u, std::count(lines.begin(), lines.end(), '\n')) << "one report a minute at most:\n" << lines;
}

}  // namespace
