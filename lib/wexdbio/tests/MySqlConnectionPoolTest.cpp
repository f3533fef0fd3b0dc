/*
 * Runs the MySQL pool against a live MariaDB server to pin down how it limits, waits for, lends,
 * drops and closes connections. Tests get their pool from the fixture's makePool, or build one by
 * hand where the set-up or the connect must fail. Results are read from two sides: the pool's own
 * openCount and idleCount, and the sessions the server lists for the test database. The two can
 * differ, because a session lives on while anybody holds its pointer, so several tests reset their
 * pointers before they count.
 */
#include "MySqlConnectionPool.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <mysql.h>

#include "DbPeriods.h"
#include "DbioTestSupport.h"
#include "core/TempDir.h"
#include "db/MariaDbFixture.h"

using wextest::MariaDbFixture;
using wextest::TestDatabase;
using Ptr = MySqlConnectionPool::Ptr;

namespace {

class MySqlConnectionPoolTest : public ::testing::Test {
 protected:
  // A refused initConnection is recorded as a failure, yet the pool is still returned. No
  // connection is opened here; that waits for the first getConnection.
  std::shared_ptr<MySqlConnectionPool> makePool(uint64_t poolSize) {
    const auto& f = MariaDbFixture::instance();
    auto pool = std::make_shared<MySqlConnectionPool>();
    pool->setConnectionSettings(f.host(), f.port(), f.user(), f.password(), db_.name(), poolSize);
    EXPECT_TRUE(pool->initConnection());
    return pool;
  }
  // The server lists a closed session for a while; tests that count the
  // pool's sessions must not count the set-up's as well.
  void SetUp() override { ASSERT_TRUE(dbiotest::eventually([&] { return sessions() == 0; })); }
  // The limit is not tied to one pool, so a test that shortens it would hand 150 ms to the tests
  // after it. TearDown also runs when an ASSERT ends a test early.
  void TearDown() override { wexdbio::setMysqlPoolWaitLimit(std::chrono::seconds(10)); }
  size_t sessions() { return MariaDbFixture::instance().sessionIds(db_.name()).size(); }

  TestDatabase db_{"pool"};
};

// A size of 0 counts as not given, while any other size, here 7, is taken as it is.
TEST_F(MySqlConnectionPoolTest, SizeZeroKeepsTheDefaultMaximumOfOne) {
  auto pool = makePool(0);
  EXPECT_EQ(pool->maximum(), 1u);
  EXPECT_EQ(pool->openCount(), 0u);  // nothing opened before the first demand
  EXPECT_EQ(makePool(7)->maximum(), 7u);
}

TEST_F(MySqlConnectionPoolTest, NeverOpensMoreThanItsMaximum) {
  dbiotest::NoStallWithinTest longStall;
  // With a maximum of 1 a second caller waits for the first one's connection
  // instead of opening a second.
  auto pool = makePool(1);
  Ptr first = pool->getConnection();
  ASSERT_TRUE(first);
  auto second = std::async(std::launch::async, [&] { return pool->getConnection(); });
  // Still blocked after 200 ms, with the count at 1: the second caller is waiting and has not
  // opened a connection of its own.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(pool->openCount(), 1u);
  pool->releaseConnection(first);
  Ptr got = second.get();
  // The test still holds first, so its address cannot have been reused; equal pointers prove that
  // the waiter got the very connection given back.
  EXPECT_EQ(got.get(), first.get());
  EXPECT_EQ(pool->openCount(), 1u);
  EXPECT_EQ(sessions(), 1u);
}

TEST_F(MySqlConnectionPoolTest, WaitForAConnectionHasALimit) {
  dbiotest::NoStallWithinTest longStall;
  wexdbio::setMysqlPoolWaitLimit(std::chrono::milliseconds(150));
  auto pool = makePool(2);
  Ptr a = pool->getConnection(), b = pool->getConnection();
  ASSERT_TRUE(a && b);
  const auto start = std::chrono::steady_clock::now();
  // Both connections of this pool of 2 are lent, so the third call can only run into the limit and
  // come back empty.
  EXPECT_FALSE(pool->getConnection());
  // 140 rather than 150 leaves room for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  // A connection found dead frees its slot for a waiting caller.
  wexdbio::setMysqlPoolWaitLimit(std::chrono::seconds(10));
  // The limit is back at 10 s before this caller starts, so it cannot give up before the discard.
  // It makes no difference whether it is already waiting when the discard comes.
  auto waiting = std::async(std::launch::async, [&] { return pool->getConnection(); });
  pool->discardConnection(a);
  a.reset();
  Ptr c = waiting.get();
  ASSERT_TRUE(c);
  // The discard took the count from 2 to 1, and the replacement opened for the waiter brings it
  // back to 2.
  EXPECT_EQ(pool->openCount(), 2u);
}

TEST_F(MySqlConnectionPoolTest, ManyWaitersAllServedWithinTheMaximum) {
  auto pool = makePool(3);
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 30; ++j) {
        Ptr c = pool->getConnection();
        // An empty result is skipped and not tried again, so a single caller that timed out leaves
        // served below 360.
        if (!c) continue;
        if (mysql_query(c.get(), "SELECT 1") == 0) {
          // The result has to be fetched before the connection goes back, or the next thread's
          // query on it would fail as out of sync.
          mysql_free_result(mysql_store_result(c.get()));
          ++served;
        }
        pool->releaseConnection(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 12 threads times 30 rounds make 360.
  EXPECT_EQ(served, 360);
  EXPECT_LE(pool->openCount(), 3u);
  EXPECT_LE(sessions(), 3u);
}

TEST_F(MySqlConnectionPoolTest, UnreachableServerGivesNoConnectionAtOnce) {
  auto pool = std::make_shared<MySqlConnectionPool>();
  pool->setConnectionSettings("127.0.0.1", wextest::freePort(), "u", "p", "db", 2);
  // Init succeeds though the server cannot be reached, because it does not connect; the failure
  // shows at the first demand.
  ASSERT_TRUE(pool->initConnection());
  EXPECT_FALSE(pool->getConnection());
  // If failed attempts were counted, two of them would fill this pool of 2 and later callers could
  // only wait.
  EXPECT_EQ(pool->openCount(), 0u);
}

TEST_F(MySqlConnectionPoolTest, ConnectionsThatCannotBeSetUpAreNotCounted) {
  const auto& f = MariaDbFixture::instance();
  // Here the server does answer but turns the session down, once for the password and once for the
  // database.
  struct Case {
    std::string user, password, database;
  } cases[] = {
      {f.user(), "wrong", db_.name()},
      {f.user(), f.password(), "no_such_database_here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database);
    auto pool = std::make_shared<MySqlConnectionPool>();
    pool->setConnectionSettings(f.host(), f.port(), c.user, c.password, c.database, 2);
    ASSERT_TRUE(pool->initConnection());
    EXPECT_FALSE(pool->getConnection());
    EXPECT_EQ(pool->openCount(), 0u);
  }
}

TEST_F(MySqlConnectionPoolTest, InitRefusesDatabaseNamesThatAreNotPlain) {
  const auto& f = MariaDbFixture::instance();
  // The empty name and names with a space, semicolon, backtick, quote or backslash are refused by
  // initConnection itself, ahead of any connect.
  for (const char* name : {"", "x;DROP DATABASE y", "a b", "a`b", "a'b", "a\\"}) {
    SCOPED_TRACE(name);
    auto pool = std::make_shared<MySqlConnectionPool>();
    pool->setConnectionSettings(f.host(), f.port(), f.user(), f.password(), name, 1);
    EXPECT_FALSE(pool->initConnection());
  }
}

TEST_F(MySqlConnectionPoolTest, DeadIdleConnectionsAreDroppedByTheCheck) {
  auto pool = makePool(3);
  // All three are taken before one is given back, which forces the pool to open three.
  Ptr a = pool->getConnection(), b = pool->getConnection(), c = pool->getConnection();
  pool->releaseConnection(a);
  pool->releaseConnection(b);
  pool->releaseConnection(c);
  a.reset();
  b.reset();
  c.reset();
  ASSERT_EQ(pool->openCount(), 3u);
  const auto ids = MariaDbFixture::instance().sessionIds(db_.name());
  ASSERT_EQ(ids.size(), 3u);
  // The sessions are ended on the server's side, so the pool still counts 3 until its check looks
  // at them.
  MariaDbFixture::instance().killSession(ids[0]);
  MariaDbFixture::instance().killSession(ids[2]);
  // Without this wait the check could meet a session that is still on its way out and keep it.
  ASSERT_TRUE(dbiotest::eventually([&] { return sessions() == 1; }));
  pool->checkConnections();
  EXPECT_EQ(pool->openCount(), 1u);
  EXPECT_EQ(pool->idleCount(), 1u);

  // After every connection was found dead the count is 0 and the next
  // demand opens a new one.
  Ptr last = pool->getConnection();
  // Discarding the one survivor takes the count from 1 to 0.
  pool->discardConnection(last);
  last.reset();
  EXPECT_EQ(pool->openCount(), 0u);
  Ptr fresh = pool->getConnection();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(mysql_ping(fresh.get()), 0);
  EXPECT_EQ(pool->openCount(), 1u);
}

TEST_F(MySqlConnectionPoolTest, FullRingPushesOutTheOldestIdleConnection) {
  auto pool = makePool(2);
  // createConnection puts each new connection into the ring as well as returning it, so a is the
  // oldest when c arrives.
  Ptr a = pool->createConnection();
  Ptr b = pool->createConnection();
  Ptr c = pool->createConnection();  // a third into a ring of two
  EXPECT_EQ(pool->idleCount(), 2u);
  EXPECT_EQ(pool->openCount(), 2u);
  // The oldest left the ring; it is closed once its last holder lets go.
  Ptr first = pool->getConnection(), second = pool->getConnection();
  // Either order will do; what matters is that a is no longer lent.
  EXPECT_TRUE((first == b && second == c) || (first == c && second == b));
  // Until this reset the test's pointer keeps a's session open, so the server would list three.
  a.reset();
  ASSERT_TRUE(dbiotest::eventually([&] { return sessions() == 2; }));
}

TEST_F(MySqlConnectionPoolTest, ThreadGetsBackTheConnectionItGaveBackLast) {
  auto pool = makePool(2);
  Ptr a = pool->getConnection(), b = pool->getConnection();
  pool->releaseConnection(a);
  pool->releaseConnection(b);  // the ring holds a (oldest), then b
  // b is preferred although a has been idle longer. It is not released again, which leaves a in
  // the ring for the next caller.
  EXPECT_EQ(pool->getConnection(), b);
  // Another thread, with nothing given back, takes the oldest.
  EXPECT_EQ(std::async(std::launch::async, [&] { return pool->getConnection(); }).get(), a);
}

TEST_F(MySqlConnectionPoolTest, CloseEmptiesTheRingAndClosesIdleSessions) {
  auto pool = makePool(3);
  Ptr a = pool->getConnection(), b = pool->getConnection();
  pool->releaseConnection(a);
  pool->releaseConnection(b);
  // Closing the pool can end only sessions that nobody else holds, so the test lets go of its
  // pointers first.
  a.reset();
  b.reset();
  ASSERT_EQ(sessions(), 2u);
  pool->close();
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_EQ(pool->openCount(), 2u);  // the count stays: the pool is dropped next
  EXPECT_TRUE(dbiotest::eventually([&] { return sessions() == 0; }));
}

TEST_F(MySqlConnectionPoolTest, TransactionStatementsAndHandBack) {
  auto pool = makePool(1);
  EXPECT_FALSE(pool->beginTransaction(Ptr()));
  EXPECT_FALSE(pool->commitTransaction(Ptr()));
  EXPECT_FALSE(pool->rollBack(Ptr()));
  Ptr c = pool->getConnection();
  ASSERT_TRUE(pool->beginTransaction(c));
  EXPECT_EQ(pool->idleCount(), 0u);  // begin never gives it back
  ASSERT_EQ(mysql_query(c.get(), "SELECT @@autocommit"), 0);
  MYSQL_RES* res = mysql_store_result(c.get());
  // A value of 0 shows that beginTransaction switches autocommit off; START TRANSACTION alone
  // would leave this variable at 1.
  EXPECT_STREQ(mysql_fetch_row(res)[0], "0");
  mysql_free_result(res);
  EXPECT_TRUE(pool->commitTransaction(c));
  // The commit itself gives the connection back, so idle goes from 0 to 1 without a
  // releaseConnection.
  EXPECT_EQ(pool->idleCount(), 1u);
}

TEST_F(MySqlConnectionPoolTest, InitPrintsItsTraceLine) {
  dbiotest::StdoutCapture out;
  // The pool is destroyed at the end of this statement, so the exact match below also covers
  // whatever its destruction might print.
  makePool(1);
  EXPECT_EQ(out.take(), "MySqlConnectionPool::initConnection\n");
}

}  // namespace
