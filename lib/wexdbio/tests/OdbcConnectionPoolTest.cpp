/*
 * Checks the ODBC pool, which opens its full size at init and, when nothing is idle, makes a
 * caller wait and then opens one connection more instead of failing. SetUp registers a data source
 * for the test database, and makePool connects through that name or through a missing one. What
 * the pool did is read from its trace lines on standard output, its idle count and the server's
 * session list.
 */
#include "OdbcConnectionPool.h"

#include <future>

#include <gtest/gtest.h>

#include "DbPeriods.h"
#include "DbioTestSupport.h"
#include "db/MariaDbFixture.h"
#include "db/OdbcDataSources.h"

using wextest::MariaDbFixture;
using wextest::OdbcDataSources;
using wextest::TestDatabase;
using Ptr = OdbcConnectionPool::Ptr;

namespace {

// The search moves on by one character after each hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class OdbcConnectionPoolTest : public ::testing::Test {
 protected:
  // Has to run before makePool(dsn_, ...), since dsn_ is empty until the data source is
  // registered.
  void SetUp() override { dsn_ = sources_.addMariaDb("pool", db_.name()); }
  // Puts back the 10 s wait, so that the 200 ms or 30 s of one test does not reach the next.
  void TearDown() override { wexdbio::setOdbcPoolGrowAfter(std::chrono::seconds(10)); }
  std::shared_ptr<OdbcConnectionPool> makePool(const std::string& dsn, uint64_t size) {
    const auto& f = MariaDbFixture::instance();
    auto pool = std::make_shared<OdbcConnectionPool>();
    // The data source name stands where the MySQL pool takes its host, and the port is passed as
    // 0.
    pool->setConnectionSettings(dsn, 0, f.user(), f.password(), db_.name(), size);
    EXPECT_TRUE(pool->initConnection());
    return pool;
  }

  TestDatabase db_{"odbcpool"};
  OdbcDataSources& sources_ = OdbcDataSources::instance();
  std::string dsn_;
};

TEST_F(OdbcConnectionPoolTest, InitOpensTheMaximumAtOnce) {
  dbiotest::StdoutCapture out;
  auto pool = makePool(dsn_, 3);
  // Taken before any connection is lent, so the counts below cover init alone.
  const std::string printed = out.take();
  EXPECT_EQ(countOf(printed, "OdbcConnectionPool::initConnection\n"), 1u);
  EXPECT_EQ(countOf(printed, "OdbcConnectionPool::createConnection\n"), 3u);
  EXPECT_EQ(countOf(printed, "Connected !\n"), 3u);
  EXPECT_EQ(pool->idleCount(), 3u);
  EXPECT_EQ(MariaDbFixture::instance().sessionIds(db_.name()).size(), 3u);
  // Three are idle, so none of these calls has to wait, even though no connection is given back in
  // between.
  for (int i = 0; i < 3; ++i) {
    Ptr c = pool->getConnection();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isConnected());
  }
  EXPECT_FALSE(pool->beginTransaction(Ptr()));
  EXPECT_FALSE(pool->commitTransaction(Ptr()));
  EXPECT_FALSE(pool->rollBack(Ptr()));
}

TEST_F(OdbcConnectionPoolTest, MissingDataSourceGivesUnconnectedConnectionsThatTheCheckRetries) {
  dbiotest::StdoutCapture out;
  auto pool = makePool("no_such_data_source", 2);
  EXPECT_EQ(pool->idleCount(), 2u);
  pool->checkConnections();
  pool->checkConnections();
  const std::string printed = out.take();
  // Two at the start and two fresh attempts per check.
  EXPECT_EQ(countOf(printed, "OdbcConnectionPool::createConnection\n"), 6u);
  // A retry replaces the unconnected entry and does not add to it, so the ring stays at 2.
  EXPECT_EQ(pool->idleCount(), 2u);
  Ptr c = pool->getConnection();
  ASSERT_TRUE(c);  // never empty
  // Callers have to look at isConnected, as a pointer that is set does not mean a working link.
  EXPECT_FALSE(c->isConnected());
  // makePool passed the real password, so this shows that the failed attempts do not print it.
  EXPECT_EQ(printed.find(MariaDbFixture::instance().password()), std::string::npos);
}

TEST_F(OdbcConnectionPoolTest, CallerWithNothingIdleGetsANewConnectionAfterTheWait) {
  dbiotest::NoStallWithinTest longStall;
  wexdbio::setOdbcPoolGrowAfter(std::chrono::milliseconds(200));
  auto pool = makePool(dsn_, 1);
  Ptr held = pool->getConnection();
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  // The pool's only connection is held, so this call waits out the 200 ms and then gets a second
  // one, beyond the size of 1.
  Ptr extra = pool->getConnection();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(extra);
  EXPECT_NE(extra.get(), held.get());
  EXPECT_TRUE(extra->isConnected());
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // The upper bound lies below the usual 10 s, which shows that the shortened wait was the one
  // used.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(OdbcConnectionPoolTest, ConnectionGivenBackWakesAWaitingCaller) {
  dbiotest::NoStallWithinTest longStall;
  // With 30 s before the pool grows, a caller served within 5 s can only have been woken by the
  // release.
  wexdbio::setOdbcPoolGrowAfter(std::chrono::seconds(30));
  auto pool = makePool(dsn_, 1);
  Ptr held = pool->getConnection();
  auto waiter = std::async(std::launch::async, [&] { return pool->getConnection(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The address is kept because held is moved away on the next line.
  CppODBC* raw = held.get();
  pool->releaseConnection(std::move(held));
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get().get(), raw);
}

TEST_F(OdbcConnectionPoolTest, CloseLeavesNothingIdle) {
  auto pool = makePool(dsn_, 2);
  pool->close();
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_TRUE(dbiotest::eventually(
      [&] { return MariaDbFixture::instance().sessionIds(db_.name()).empty(); }));
}

}  // namespace
