// A pool whose database stops answering fails its callers at once instead
// of parking them: the database held behind a black-hole relay (the
// MariaDB back end), a session lost under a statement (the ODBC back end),
// and a busy but healthy pool that must not trip.

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DbPeriods.h"
#include "DbioTestSupport.h"
#include "OdbcBackEnd.h"
#include "db/MariaDbFixture.h"
#include "db/OdbcDataSources.h"
#include "net/TcpRelay.h"
#include "wexdbio/DBIOMysql.h"
#include "wexdbio/DBIOOdbc.h"
#include "wexdbio/DBIOOdbcOracle.h"

using wextest::MariaDbFixture;
using wextest::TestDatabase;

namespace {

auto* const kPools = ::testing::AddGlobalTestEnvironment(new dbiotest::UtilsPoolsEnvironment);

class PoolHealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wexdbio::setPoolProbeInterval(std::chrono::milliseconds(50));
    wexdbio::setStatementTimeouts(std::chrono::seconds(3), std::chrono::seconds(3));
  }
  void TearDown() override {
    wexdbio::setPoolProbeInterval(std::chrono::milliseconds(0));
    wexdbio::setPoolStallAfter(std::chrono::milliseconds(0));
    wexdbio::setStatementTimeouts(std::chrono::seconds(0), std::chrono::seconds(0));
  }
  std::shared_ptr<DBIOMysql> mysql(uint16_t port, uint64_t size) {
    const auto& f = MariaDbFixture::instance();
    auto dbio = std::make_shared<DBIOMysql>();
    EXPECT_TRUE(dbio->initConnectionPool("127.0.0.1", f.user(), f.password(), db_.name(), size, port));
    return dbio;
  }
  static int32_t select(DBIO& dbio) {
    int32_t code = -1;
    dbio.selectData("SELECT 1", code);
    return code;
  }
  static bool pending(std::future<int32_t>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  }

  TestDatabase db_{"health"};
};

TEST_F(PoolHealthTest, AHungDatabaseFailsItsCallersAtOnceAndItsPoolComesBackByItself) {
  const auto& f = MariaDbFixture::instance();
  wextest::TcpRelay relay(f.host(), static_cast<uint16_t>(f.port()));
  relay.only(db_.name());
  auto dbio = mysql(relay.port(), 2);
  ASSERT_EQ(kDbOk, select(*dbio));
  relay.hold();
  // Two statements take both connections (one idle, one opened anew) and
  // hang until their time-out.
  auto a = std::async(std::launch::async, [&] { return select(*dbio); });
  auto b = std::async(std::launch::async, [&] { return select(*dbio); });
  ASSERT_TRUE(dbiotest::eventually([&] { return relay.heldConnections() >= 2; }));
  // Before the first time-out: every connection is out and none comes back,
  // so the next callers do not wait for the pool (10 s) but fail while the
  // two still hang.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kDbNoConnection, select(*dbio)) << i;
  EXPECT_TRUE(pending(a) && pending(b)) << "the callers failed only once the statements did";
  // The statement that outlasts its read time-out opens the breaker.
  const int32_t outcomes[] = {a.get(), b.get()};
  EXPECT_TRUE(outcomes[0] == kDbConnectionLost || outcomes[1] == kDbConnectionLost);
  // One probe connects at a time, through the held relay; meanwhile every
  // other caller fails at once.
  const std::size_t before = relay.heldConnections();
  auto probe = std::async(std::launch::async, [&] { return select(*dbio); });
  ASSERT_TRUE(dbiotest::eventually([&] { return relay.heldConnections() > before; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kDbNoConnection, select(*dbio)) << i;
  EXPECT_TRUE(pending(probe));
  EXPECT_EQ(relay.heldConnections(), before + 1) << "one probe at a time";
  // Once the database answers, the probe's connect goes through and the
  // pool lends again, with no restart.
  relay.resume();
  EXPECT_EQ(kDbOk, probe.get());
  EXPECT_EQ(kDbOk, select(*dbio));
}

// What a tenant's share of the handler threads asks: a database holds up
// its callers once a statement has been out for the stall period with
// nothing answered meanwhile; a busy pool whose statements are answered
// within the period never does, and one that answers again stops at once.
TEST_F(PoolHealthTest, ADatabaseHoldsUpOnlyWhileAStatementOutstaysThePeriodUnanswered) {
  wexdbio::setPoolStallAfter(std::chrono::milliseconds(200));
  const auto& f = MariaDbFixture::instance();
  wextest::TcpRelay relay(f.host(), static_cast<uint16_t>(f.port()));
  relay.only(db_.name());
  auto dbio = mysql(relay.port(), 3);
  ASSERT_EQ(kDbOk, select(*dbio));
  EXPECT_FALSE(dbio->stalled());
  std::atomic<bool> busy{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&] {
      while (busy) {
        // Slow statements, each answered within the period.
        int32_t code = -1;
        dbio->selectData(answered % 2 ? "SELECT SLEEP(0.1)" : "SELECT 1", code);
        if (code == kDbOk) ++answered;
      }
    });
  bool heldUp = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) heldUp = heldUp || dbio->stalled();
  busy = false;
  for (auto& c : callers) c.join();
  EXPECT_GT(answered.load(), 4);
  EXPECT_FALSE(heldUp) << "a pool that answers does not hold up";

  relay.hold();
  auto hung = std::async(std::launch::async, [&] { return select(*dbio); });
  ASSERT_TRUE(dbiotest::eventually([&] { return relay.heldConnections() >= 1; }));
  ASSERT_TRUE(dbiotest::eventually([&] { return dbio->stalled(); }));
  EXPECT_TRUE(pending(hung));
  relay.resume();
  EXPECT_EQ(kDbOk, hung.get());
  EXPECT_FALSE(dbio->stalled()) << "answered again";
}

// What a hung database's callers meet (the pool failing them at once, a
// statement's read time-out) is no answer: the
// database stays held up through all of it, and only an answer ends it.
TEST_F(PoolHealthTest, FailuresWithoutAnAnswerDoNotEndAHoldUp) {
  wexdbio::setPoolStallAfter(std::chrono::milliseconds(200));
  const auto& f = MariaDbFixture::instance();
  wextest::TcpRelay relay(f.host(), static_cast<uint16_t>(f.port()));
  relay.only(db_.name());
  auto dbio = mysql(relay.port(), 1);
  ASSERT_EQ(kDbOk, select(*dbio));
  relay.hold();
  auto hung = std::async(std::launch::async, [&] { return select(*dbio); });
  ASSERT_TRUE(dbiotest::eventually([&] { return dbio->stalled(); }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(kDbNoConnection, select(*dbio)) << i;
    EXPECT_TRUE(dbio->stalled()) << "a caller the pool failed is no answer";
  }
  EXPECT_EQ(kDbConnectionLost, hung.get());
  EXPECT_TRUE(dbio->stalled()) << "nor a statement that outstayed its read time-out";
  relay.resume();
  ASSERT_TRUE(dbiotest::eventually([&] { return select(*dbio) == kDbOk; }));
  EXPECT_FALSE(dbio->stalled()) << "answered again";
}

TEST_F(PoolHealthTest, AFailedProbeIsTriedAgainAfterTheInterval) {
  // A statement whose connection is cut opens the breaker; while every new
  // connection is cut too, a probe fails once an interval and the callers
  // between probes fail at once; once connections pass, the next probe
  // closes the breaker.
  const auto& f = MariaDbFixture::instance();
  wextest::TcpRelay relay(f.host(), static_cast<uint16_t>(f.port()));
  relay.only(db_.name());
  auto dbio = mysql(relay.port(), 1);
  ASSERT_EQ(kDbOk, select(*dbio));
  relay.cutAfter("SELECT 2");
  int32_t code = kDbOk;
  dbio->selectData("SELECT 2", code);
  EXPECT_EQ(kDbConnectionLost, code);
  // Every further connection is cut as it sends its first statement: each
  // probe fails, and between probes callers fail at once.
  relay.cutAfter("SET SESSION TRANSACTION", 1000);
  int failedFast = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300))
    if (select(*dbio) == kDbNoConnection) ++failedFast;
  relay.cutAfter("", 0);
  const std::size_t probes = relay.cuts() - 1;
  EXPECT_GE(probes, 2u);
  EXPECT_LE(probes, 10u) << "one probe every 50 ms, not one per caller";
  EXPECT_GT(failedFast, static_cast<int>(probes) * 10);
  EXPECT_TRUE(dbiotest::eventually([&] { return select(*dbio) == kDbOk; }));
}

TEST_F(PoolHealthTest, ABusyButHealthyPoolDoesNotTrip) {
  // Sixteen callers on two connections, each statement 20 ms, one of the
  // two held 300 ms by a transaction: connections come back all the time,
  // so every caller waits its turn and none fails.
  const auto& f = MariaDbFixture::instance();
  auto dbio = mysql(static_cast<uint16_t>(f.port()), 2);
  std::atomic<int> failed{0}, served{0};
  auto slow = std::async(std::launch::async, [&] {
    DBIO::ConnPtr conn = dbio->connection();
    if (!conn || !dbio->beginTransaction(conn)) return false;
    int32_t code = kDbOk;
    const bool ran = dbio->execData("SELECT SLEEP(0.3)", conn, code);
    return dbio->commitTransaction(conn) && ran;
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        int32_t code = kDbOk;
        dbio->selectData("SELECT SLEEP(0.02)", code);
        ++(code == kDbOk ? served : failed);
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_TRUE(slow.get());
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(160, served.load());
}

TEST_F(PoolHealthTest, OdbcPoolStallsAndTripsAsTheMysqlPoolDoes) {
  const auto& f = MariaDbFixture::instance();
  const std::string dsn = wextest::OdbcDataSources::instance().addMariaDb("health", db_.name());
  auto dbio = std::make_shared<DBIOOdbcOracle>();
  ASSERT_TRUE(dbio->initConnectionPool(dsn, f.user(), f.password(), db_.name(), 1, 0));
  int32_t code = -1;
  ASSERT_FALSE(dbio->selectData("SELECT 1", code).empty());
  // Its only connection held (a transaction that does not end): the next
  // caller fails after the stall period, where it waited 10 s and opened
  // one more before.
  {
    DBIO::ConnPtr held = dbio->connection();
    ASSERT_TRUE(held);
    ASSERT_TRUE(dbio->beginTransaction(held));
    dbio->selectData("SELECT 1", code);
    EXPECT_EQ(kDbNoConnection, code);
    ASSERT_TRUE(dbio->rollBack(held));
  }
  ASSERT_FALSE(dbio->selectData("SELECT 1", code).empty());
  // A statement whose session is gone opens the breaker; the next caller's
  // fresh connect closes it.
  const auto ids = f.sessionIds(db_.name());
  ASSERT_EQ(1u, ids.size());
  f.killSession(ids[0]);
  ASSERT_TRUE(dbiotest::eventually([&] { return f.sessionIds(db_.name()).empty(); }));
  dbio->selectData("SELECT 1", code);
  EXPECT_NE(kDbOk, code);
  EXPECT_TRUE(dbiotest::eventually([&] { return !dbio->selectData("SELECT 1", code).empty(); }));
  EXPECT_EQ(kDbOk, code);
  EXPECT_EQ(1u, f.sessionIds(db_.name()).size()) << "the lost connection was replaced, not kept";
}

// An ODBC statement whose session is gone is no answer, as the MariaDB back
// end's is; a refusal the database answered (a duplicate key, through a
// form that gives no code) is one and ends the hold-up.
TEST_F(PoolHealthTest, OdbcLostLinkIsNoAnswerAndARefusalIsOne) {
  wexdbio::setPoolStallAfter(std::chrono::milliseconds(200));
  db_.exec("CREATE TABLE k (id INT PRIMARY KEY)");
  const auto& f = MariaDbFixture::instance();
  const std::string dsn = wextest::OdbcDataSources::instance().addMariaDb("lost", db_.name());
  // The generic back end (which tracks its hold-up) with a schema statement
  // MariaDB takes.
  struct MariaOdbc : DBIOOdbc {
    MariaOdbc() : DBIOOdbc(std::string(), wexdbio::oracleDialect()) {}
  };
  auto dbio = std::make_shared<MariaOdbc>();
  ASSERT_TRUE(dbio->initConnectionPool(dsn, f.user(), f.password(), db_.name(), 1, 0));
  ASSERT_TRUE(dbio->insertData("INSERT INTO k VALUES (1)"));
  const auto ids = f.sessionIds(db_.name());
  ASSERT_EQ(1u, ids.size());
  f.killSession(ids[0]);
  ASSERT_TRUE(dbiotest::eventually([&] { return f.sessionIds(db_.name()).empty(); }));
  int32_t code = -1;
  dbio->selectData("SELECT 1", code);
  EXPECT_EQ(kDbConnectionLost, code);
  EXPECT_TRUE(dbiotest::eventually([&] { return dbio->stalled(); })) << "the lost statement is no answer";
  EXPECT_TRUE(dbiotest::eventually([&] { return !dbio->insertData("INSERT INTO k VALUES (1)") && !dbio->stalled(); }))
      << "the refused duplicate is an answer";
  dbio->close();
  dbio->stopCheckConnection();
}

}  // namespace
