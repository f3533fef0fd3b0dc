#include "wexdbio/DBIOMysql.h"

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mysql.h>

#include "DbPeriods.h"
#include "DbioTestSupport.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"

using dbiotest::quoteSql;
using wextest::MariaDbFixture;
using wextest::TestDatabase;

namespace {

auto* const kPools = ::testing::AddGlobalTestEnvironment(new dbiotest::UtilsPoolsEnvironment);

class DBIOMysqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.reset(new TestDatabase("dbio"));
    db_->exec(
        "CREATE TABLE t_user (id VARCHAR(64) PRIMARY KEY, name VARCHAR(200), note TEXT, "
        "n INT, created BIGINT)");
    // The server lists a closed session for a while; tests that count the
    // pool's sessions must not count the set-up's as well.
    ASSERT_TRUE(dbiotest::eventually([&] { return sessions() == 0; }));
    dbio_ = std::make_shared<DBIOMysql>();
  }
  void TearDown() override {
    if (dbio_) dbio_->close();
    dbio_.reset();
    db_.reset();
  }
  bool open(uint64_t poolSize = 4) {
    const auto& f = MariaDbFixture::instance();
    return dbio_->initConnectionPool(f.host(), f.user(), f.password(), db_->name(), poolSize,
                                     static_cast<uint64_t>(f.port()));
  }
  size_t sessions() { return MariaDbFixture::instance().sessionIds(db_->name()).size(); }
  // A session lent from the pool, in a transaction that has inserted the row
  // id and is not yet ended.
  void beginWithRow(const std::string& id, DBIO::ConnPtr& conn, int32_t& code) {
    conn = dbio_->connection();
    ASSERT_TRUE(dbio_->beginTransaction(conn));
    ASSERT_TRUE(dbio_->execData("INSERT INTO t_user (id) VALUES ('" + id + "')", conn, code));
  }

  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<DBIOMysql> dbio_;
};

TEST_F(DBIOMysqlTest, RowsComeBackAsTextWithNullsEmpty) {
  ASSERT_TRUE(open());
  int32_t code = -1;
  ASSERT_TRUE(dbio_->insertData(
      "INSERT INTO t_user VALUES ('u1','Ann','first',1,1700000000000000),('u2',NULL,NULL,NULL,NULL)",
      code));
  EXPECT_EQ(code, 0);
  const auto rows = dbio_->selectData("SELECT id,name,note,n,created FROM t_user ORDER BY id", code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DBIO::Row{"u1", "Ann", "first", "1", "1700000000000000"}));
  EXPECT_EQ(rows[1], (DBIO::Row{"u2", "", "", "", ""}));
  EXPECT_EQ(dbio_->selectDataRow("SELECT name,n FROM t_user WHERE id='u2'"), (DBIO::Row{"", ""}));
  EXPECT_EQ(dbio_->selectDataRow("SELECT id FROM t_user ORDER BY id"), DBIO::Row{"u1"});
  EXPECT_TRUE(dbio_->selectDataRow("SELECT id FROM t_user WHERE id='none'").empty());
  EXPECT_TRUE(dbio_->selectData("SELECT id FROM t_user WHERE id='none'").empty());
}

TEST_F(DBIOMysqlTest, QuotedValuesWithBackslashesAreStoredAsGiven) {
  // Sessions run with NO_BACKSLASH_ESCAPES, so doubling quotes is the whole
  // escape: a backslash is an ordinary character, even before a quote or at
  // the end of the text.
  ASSERT_TRUE(open());
  const std::string values[] = {"it's", "a\\'b", "ends\\", "\\", "' OR '1'='1", "x\\' OR 1=1 -- ",
                                "中文 ünï"};
  int i = 0;
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    const std::string id = "v" + std::to_string(i++);
    int32_t code = -1;
    ASSERT_TRUE(dbio_->insertData("INSERT INTO t_user (id,name) VALUES (" + quoteSql(id) + "," +
                                      quoteSql(v) + ")",
                                  code));
    EXPECT_EQ(dbio_->selectDataRow("SELECT name FROM t_user WHERE name=" + quoteSql(v)),
              DBIO::Row{v});
  }
  EXPECT_EQ(dbio_->selectData("SELECT id FROM t_user").size(), i);
}

TEST_F(DBIOMysqlTest, ResultCodesOfFailedStatements) {
  ASSERT_TRUE(open());
  struct Case {
    const char* statement;
    bool query;
    int32_t code;
  } cases[] = {
      {"INSERT INTO t_missing VALUES (1)", false, 4},  // 1146
      {"DROP TABLE t_missing", false, 4},              // 1051
      {"UPDATE t_missing SET a=1", false, 4},
      {"INSERT INTO t_user (nope) VALUES (1)", false, 5},
      {"THIS IS NOT SQL", false, 5},
      {"INSERT INTO t_user (id) VALUES ('dup')", false, 0},
      {"INSERT INTO t_user (id) VALUES ('dup')", false, 5},  // duplicate key
      {"SELECT * FROM t_missing", true, 5},                  // queries never give 4
      {"SELECT nope FROM t_user", true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    int32_t code = -1;
    if (c.query) {
      EXPECT_TRUE(dbio_->selectData(c.statement, code).empty());
    } else {
      EXPECT_EQ(dbio_->insertData(c.statement, code), c.code == 0);
    }
    EXPECT_EQ(code, c.code);
  }
  EXPECT_FALSE(dbio_->insertData("INSERT INTO t_missing VALUES (1)"));
  EXPECT_FALSE(dbio_->deleteData("DELETE FROM t_missing"));
  EXPECT_FALSE(dbio_->updateData("UPDATE t_missing SET a=1"));
  EXPECT_TRUE(dbio_->updateData("UPDATE t_user SET n=7"));
  EXPECT_TRUE(dbio_->deleteData("DELETE FROM t_user WHERE id='nobody'"));  // no row touched
}

TEST_F(DBIOMysqlTest, SelectOnAnUpdateRunsItAndReturnsNothing) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(dbio_->insertData("INSERT INTO t_user (id,n) VALUES ('a',1)"));
  int32_t code = -1;
  EXPECT_TRUE(dbio_->selectData("UPDATE t_user SET n=2 WHERE id='a'", code).empty());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dbio_->selectDataRow("SELECT n FROM t_user"), DBIO::Row{"2"});
  // A statement handed to insertData that does return rows leaves the
  // session clean for the next caller.
  EXPECT_TRUE(dbio_->insertData("SELECT * FROM t_user"));
  EXPECT_EQ(dbio_->selectDataRow("SELECT n FROM t_user"), DBIO::Row{"2"});
}

// A conditional update (a claim) tells its caller whether it took the row.
TEST_F(DBIOMysqlTest, UpdatesCountTheRowsTheyFound) {
  ASSERT_TRUE(open());
  ASSERT_TRUE(dbio_->insertData("INSERT INTO t_user (id,name) VALUES ('a','0'),('b','0'),('c','1')"));
  dbiotest::expectUpdatesCountFoundRows(*dbio_, "t_user", "name");
  dbio_->close();
  int64_t affected = 0;
  EXPECT_FALSE(dbio_->updateData("UPDATE t_user SET n=1", affected)) << "no pool";
  EXPECT_EQ(affected, -1);
}

TEST_F(DBIOMysqlTest, StatementIsSentUpToItsFirstZeroByte) {
  ASSERT_TRUE(open());
  const std::string statement("INSERT INTO t_user (id) VALUES ('z')\0; DROP TABLE t_user", 56);
  ASSERT_TRUE(dbio_->insertData(statement));
  EXPECT_EQ(dbio_->selectDataRow("SELECT id FROM t_user"), DBIO::Row{"z"});
}

TEST_F(DBIOMysqlTest, WithoutPoolEverythingFailsWithCode1) {
  int32_t code = -1;
  auto check = [&] {
    EXPECT_TRUE(dbio_->selectData("SELECT 1", code).empty());
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(dbio_->insertData("SELECT 1", code));
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(dbio_->selectDataRow("SELECT 1").empty());
    EXPECT_FALSE(dbio_->connection());
    dbio_->checkDbConnections();
  };
  check();
  ASSERT_TRUE(open());
  EXPECT_EQ(dbio_->selectDataRow("SELECT 1"), DBIO::Row{"1"});
  dbio_->close();
  check();
  ASSERT_TRUE(open());  // a pool can be made again after close
  EXPECT_EQ(dbio_->selectDataRow("SELECT 1"), DBIO::Row{"1"});
}

TEST_F(DBIOMysqlTest, UnreachableServerGivesTrueThenCode1AtOnce) {
  const int port = wextest::freePort();  // nothing listens there
  ASSERT_TRUE(dbio_->initConnectionPool("127.0.0.1", "u", "p", "db", 0, port));
  int32_t code = -1;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(dbio_->selectData("SELECT 1", code).empty());
  EXPECT_EQ(code, 1);
  EXPECT_FALSE(dbio_->insertData("SELECT 1", code));
  EXPECT_EQ(code, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(DBIOMysqlTest, DatabaseNameMustBeAPlainIdentifier) {
  const auto& f = MariaDbFixture::instance();
  for (const char* bad : {"", "a;DROP DATABASE x", "db name", "db`x", "db-1", "../x"}) {
    SCOPED_TRACE(bad);
    auto dbio = std::make_shared<DBIOMysql>();
    EXPECT_FALSE(dbio->initConnectionPool(f.host(), f.user(), f.password(), bad, 1, f.port()));
    int32_t code = -1;
    EXPECT_FALSE(dbio->insertData("SELECT 1", code));
    EXPECT_EQ(code, 1);
    dbio->close();
  }
}

TEST_F(DBIOMysqlTest, SessionsAreSetUpPerSessionNotGlobally) {
  // An account limited to its own database can use the pool: nothing the
  // session set-up does needs a global privilege, and the server's global
  // settings stay as they were.
  const auto& f = MariaDbFixture::instance();
  const std::string user = "lim_" + db_->name().substr(3, 20);
  f.createUser(user, "Pw'\\x", db_->name());
  const auto globalBefore = f.query("SELECT @@GLOBAL.init_connect, @@GLOBAL.sql_mode");
  ASSERT_TRUE(dbio_->initConnectionPool(f.host(), user, "Pw'\\x", db_->name(), 2, f.port()));
  const auto row = dbio_->selectDataRow(
      "SELECT @@SESSION.autocommit, @@SESSION.sql_mode, @@SESSION.tx_isolation, DATABASE(), "
      "@@SESSION.character_set_client");
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(row[0], "1");
  EXPECT_NE(row[1].find("NO_BACKSLASH_ESCAPES"), std::string::npos) << row[1];
  EXPECT_NE(row[1].find("STRICT_TRANS_TABLES"), std::string::npos) << row[1];  // kept
  EXPECT_EQ(row[2], "READ-COMMITTED");
  EXPECT_EQ(row[3], db_->name());
  EXPECT_EQ(row[4], "utf8mb4");
  EXPECT_EQ(f.query("SELECT @@GLOBAL.init_connect, @@GLOBAL.sql_mode"), globalBefore);
  dbio_->close();
  f.dropUser(user);
}

TEST_F(DBIOMysqlTest, FourByteCharactersAreStoredAndReadBack) {
  // An emoji in a name or a message: four bytes in UTF-8, which a three-byte
  // session character set cannot carry.
  ASSERT_TRUE(open());
  const std::string name = "Ann \xF0\x9F\x98\x80 \xE4\xB8\xAD";
  int32_t code = -1;
  ASSERT_TRUE(dbio_->insertData("INSERT INTO t_user (id, name) VALUES ('u1', " + quoteSql(name) + ")", code));
  EXPECT_EQ(code, 0);
  const auto row = dbio_->selectDataRow("SELECT name FROM t_user WHERE id = 'u1'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], name);
  // Stored as the character itself, not as replacement bytes.
  EXPECT_EQ(db_->query("SELECT HEX(name) FROM t_user WHERE id = 'u1'").at(0).at(0),
            "416E6E20F09F988020E4B8AD");
  dbio_->close();
}

TEST_F(DBIOMysqlTest, PasswordNeverReachesStandardOutput) {
  const auto& f = MariaDbFixture::instance();
  const std::string secret = "S3cret-never-printed";
  dbiotest::StdoutCapture out;
  auto dbio = std::make_shared<DBIOMysql>();
  ASSERT_TRUE(dbio->initConnectionPool(f.host(), f.user(), secret, db_->name(), 1, f.port()));
  int32_t code = -1;
  dbio->insertData("SELECT 1", code);
  EXPECT_EQ(code, 1);  // wrong password: no connection
  dbio->close();
  const std::string printed = out.take();
  EXPECT_EQ(printed.find(secret), std::string::npos);
  EXPECT_EQ(printed, "MySqlConnectionPool::initConnection\n");
}

TEST_F(DBIOMysqlTest, DeadConnectionIsFoundDiscardedAndReplaced) {
  ASSERT_TRUE(open(2));
  ASSERT_EQ(dbio_->selectDataRow("SELECT 1"), DBIO::Row{"1"});
  const auto ids = MariaDbFixture::instance().sessionIds(db_->name());
  ASSERT_EQ(ids.size(), 1u);
  MariaDbFixture::instance().killSession(ids[0]);
  ASSERT_TRUE(dbiotest::eventually([&] { return sessions() == 0; }));

  // Found dead before the statement was sent: dropped, and the statement
  // runs once on a new session.
  int32_t code = -1;
  EXPECT_TRUE(dbio_->insertData("INSERT INTO t_user (id) VALUES ('after')", code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dbio_->selectData("SELECT id FROM t_user", code), DBIO::Rows{{"after"}});
  EXPECT_EQ(code, 0);
}

TEST_F(DBIOMysqlTest, TransactionsCommitAndRollBack) {
  ASSERT_TRUE(open(2));
  auto conn = dbio_->connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(dbio_->beginTransaction(conn));
  int32_t code = -1;
  EXPECT_TRUE(dbio_->execData("INSERT INTO t_user (id) VALUES ('tx1')", conn, code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(dbio_->execData("INSERT INTO t_missing VALUES (1)", conn, code));
  EXPECT_EQ(code, 4);
  EXPECT_FALSE(dbio_->execData("INSERT INTO t_user (nope) VALUES (1)", conn, code));
  EXPECT_EQ(code, 5);
  // Not visible to other sessions before the commit (READ COMMITTED).
  EXPECT_TRUE(dbio_->selectData("SELECT id FROM t_user").empty());
  EXPECT_TRUE(dbio_->commitTransaction(conn));
  EXPECT_EQ(dbio_->selectDataRow("SELECT id FROM t_user"), DBIO::Row{"tx1"});

  auto conn2 = dbio_->connection();
  ASSERT_TRUE(dbio_->beginTransaction(conn2));
  EXPECT_TRUE(dbio_->execData("DELETE FROM t_user", conn2, code));
  EXPECT_TRUE(dbio_->rollBack(conn2));
  EXPECT_EQ(dbio_->selectDataRow("SELECT id FROM t_user"), DBIO::Row{"tx1"});
  // The session given back runs with autocommit on again.
  EXPECT_EQ(dbio_->selectDataRow("SELECT @@autocommit"), DBIO::Row{"1"});
}

TEST_F(DBIOMysqlTest, ASessionIsEndedBeforeItsOutcomeIsTakenAsFinal) {
  ASSERT_TRUE(open(2));
  DBIO::ConnPtr conn;
  int32_t code = -1;
  ASSERT_NO_FATAL_FAILURE(beginWithRow("open", conn, code));
  const DBIO::Session id = dbio_->session(conn);
  ASSERT_GT(id.id, 0);
  EXPECT_FALSE(id.instance.empty()) << "the server's run is read at the connect";
  // The session is ended on the database (a killed session may show a
  // moment longer): its open transaction is rolled back and a COMMIT sent on
  // it later cannot keep anything.
  EXPECT_TRUE(wextest::waitUntil([&] { return dbio_->sessionEnded(id, code); }));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(dbio_->commitTransaction(conn));
  EXPECT_TRUE(dbio_->selectData("SELECT id FROM t_user").empty());
  EXPECT_TRUE(dbio_->sessionEnded(id, code)) << "a session gone already";
  EXPECT_EQ(code, 0);
}

TEST_F(DBIOMysqlTest, ASessionOfAnotherServerRunIsGoneAndItsIdEndsNobody) {
  ASSERT_TRUE(open(2));
  DBIO::ConnPtr conn;
  int32_t code = -1;
  ASSERT_NO_FATAL_FAILURE(beginWithRow("live", conn, code));
  // The id of a live session, as a server restarted since would number a
  // session of another client: the earlier run's session is gone, and the
  // live one is not ended.
  DBIO::Session earlier = dbio_->session(conn);
  earlier.instance = "4294967295:1";
  EXPECT_TRUE(dbio_->sessionEnded(earlier, code));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(dbio_->commitTransaction(conn, code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dbio_->selectDataRow("SELECT id FROM t_user"), DBIO::Row{"live"});
}

TEST_F(DBIOMysqlTest, AStatementWaitingLongWithNoneAnsweredIsAStall) {
  DBIO::setPoolStallPeriod(200);
  ASSERT_TRUE(open(2));
  EXPECT_FALSE(dbio_->stalled());
  std::thread sleeper([&] { dbio_->selectData("SELECT SLEEP(2)"); });
  EXPECT_TRUE(wextest::waitUntil([&] { return dbio_->stalled(); }));
  sleeper.join();
  EXPECT_FALSE(dbio_->stalled()) << "it answered";
  DBIO::setPoolStallPeriod(0);
}

TEST_F(DBIOMysqlTest, EmptyAndSpentHandlesTouchNoConnection) {
  ASSERT_TRUE(open(1));
  int32_t code = -1;
  DBIO::ConnPtr none;
  EXPECT_FALSE(dbio_->beginTransaction(none));
  EXPECT_FALSE(dbio_->commitTransaction(none));
  EXPECT_FALSE(dbio_->rollBack(none));
  EXPECT_FALSE(dbio_->execData("SELECT 1", none, code));
  EXPECT_EQ(code, 1);
  dbio_->releaseConnection(none);

  // A handle whose connection went back to the pool is spent: using it again
  // must not reach the connection another caller holds now.
  auto conn = dbio_->connection();
  ASSERT_TRUE(dbio_->beginTransaction(conn));
  ASSERT_TRUE(dbio_->commitTransaction(conn));
  auto other = dbio_->connection();  // the same session, lent again
  ASSERT_TRUE(other);
  EXPECT_FALSE(dbio_->commitTransaction(conn));
  EXPECT_FALSE(dbio_->execData("INSERT INTO t_user (id) VALUES ('stale')", conn, code));
  EXPECT_EQ(code, 1);
  dbio_->releaseConnection(conn);  // no second copy in the idle ring
  dbio_->releaseConnection(other);
  EXPECT_EQ(dbio_->selectData("SELECT id FROM t_user").size(), 0u);
}

TEST_F(DBIOMysqlTest, FailedCommitLeavesNextUserWithAutocommit) {
  ASSERT_TRUE(open(1));
  DBIO::ConnPtr conn;
  int32_t code = -1;
  ASSERT_NO_FATAL_FAILURE(beginWithRow("kept", conn, code));
  // The transaction's own statements can leave autocommit off: the next
  // plain statement must switch it back on before running.
  ASSERT_TRUE(dbio_->execData("SET AUTOCOMMIT=0", conn, code));
  dbio_->releaseConnection(conn);
  EXPECT_TRUE(dbio_->insertData("INSERT INTO t_user (id) VALUES ('next')", code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(MariaDbFixture::instance().query("SELECT COUNT(*) FROM t_user", db_->name())[0][0], "2");
}

TEST_F(DBIOMysqlTest, ForgottenTransactionHandleGivesItsSlotBack) {
  ASSERT_TRUE(open(1));
  {
    DBIO::ConnPtr conn;
    int32_t code = -1;
    ASSERT_NO_FATAL_FAILURE(beginWithRow("lost", conn, code));
  }  // dropped without commit or roll-back
  wexdbio::setMysqlPoolWaitLimit(std::chrono::milliseconds(2000));
  int32_t code = -1;
  EXPECT_TRUE(dbio_->selectData("SELECT id FROM t_user", code).empty());
  EXPECT_EQ(code, 0);
  wexdbio::setMysqlPoolWaitLimit(std::chrono::seconds(10));
}

TEST_F(DBIOMysqlTest, ManyThreadsShareASmallPool) {
  const uint64_t poolSize = 4;
  ASSERT_TRUE(open(poolSize));
  std::atomic<int> failures{0};
  std::atomic<size_t> maxSessions{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        const std::string id = "t" + std::to_string(t) + "_" + std::to_string(i);
        int32_t code = -1;
        if (!dbio_->insertData("INSERT INTO t_user (id,n) VALUES (" + quoteSql(id) + "," +
                                   std::to_string(i) + ")",
                               code))
          ++failures;
        const auto row = dbio_->selectDataRow("SELECT n FROM t_user WHERE id=" + quoteSql(id));
        if (row != DBIO::Row{std::to_string(i)}) ++failures;
        if (i % 20 == 0) {
          auto conn = dbio_->connection();
          if (!conn || !dbio_->beginTransaction(conn) ||
              !dbio_->execData("UPDATE t_user SET n=n+1000 WHERE id=" + quoteSql(id), conn, code) ||
              !dbio_->commitTransaction(conn))
            ++failures;
        }
      }
    });
  }
  std::thread watcher([&] {
    for (int i = 0; i < 20; ++i) {
      const size_t n = sessions();
      if (n > maxSessions) maxSessions = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& t : threads) t.join();
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(maxSessions.load(), poolSize);
  EXPECT_LE(sessions(), poolSize);
  EXPECT_EQ(dbio_->selectDataRow("SELECT COUNT(*), SUM(n >= 1000) FROM t_user"),
            (DBIO::Row{"960", "48"}));
}

// Counts the health check's steps and its own destruction.
class CountingDbio : public DBIOMysql {
 public:
  explicit CountingDbio(dbiotest::Signal* checks, std::promise<void>* gone = nullptr)
      : checks_(checks), gone_(gone) {}
  ~CountingDbio() override {
    if (gone_) gone_->set_value();
  }
  void checkDbConnections() override {
    DBIOMysql::checkDbConnections();
    checks_->notify();
  }

 private:
  dbiotest::Signal* checks_;
  std::promise<void>* gone_;
};

class HealthCheckTest : public DBIOMysqlTest {
 protected:
  void SetUp() override {
    DBIOMysqlTest::SetUp();
    wexdbio::setHealthCheckPeriod(std::chrono::milliseconds(50));
  }
  void TearDown() override {
    wexdbio::setHealthCheckPeriod(std::chrono::seconds(30));
    DBIOMysqlTest::TearDown();
  }
};

TEST_F(HealthCheckTest, CheckRunsPeriodicallyAndDropsDeadIdleConnections) {
  dbiotest::Signal checks;
  auto dbio = std::make_shared<CountingDbio>(&checks);
  const auto& f = MariaDbFixture::instance();
  ASSERT_TRUE(dbio->initConnectionPool(f.host(), f.user(), f.password(), db_->name(), 3, f.port()));
  EXPECT_GE(checks.count(), 1);  // the first check runs at once
  ASSERT_TRUE(checks.waitFor(3));

  // Three idle sessions, all killed by the server.
  auto a = dbio->connection(), b = dbio->connection(), c = dbio->connection();
  dbio->releaseConnection(a);
  dbio->releaseConnection(b);
  dbio->releaseConnection(c);
  ASSERT_EQ(sessions(), 3u);
  for (const auto& id : f.sessionIds(db_->name())) f.killSession(id);
  ASSERT_TRUE(dbiotest::eventually([&] { return sessions() == 0; }));
  const int seen = checks.count();
  ASSERT_TRUE(checks.waitFor(seen + 2));
  // The check has dropped all three: nothing fails with code 2.
  for (int i = 0; i < 3; ++i) {
    int32_t code = -1;
    EXPECT_EQ(dbio->selectDataRow("SELECT 1"), DBIO::Row{"1"});
    EXPECT_EQ((dbio->selectData("SELECT 1", code), code), 0);
  }
  dbio->close();
  const int atClose = checks.count();
  EXPECT_FALSE(checks.waitFor(atClose + 1, std::chrono::milliseconds(300)));
}

TEST_F(HealthCheckTest, PendingCheckKeepsTheObjectUntilStopped) {
  dbiotest::Signal checks;
  std::promise<void> gone;
  auto destroyed = gone.get_future();
  auto owner = std::make_shared<CountingDbio>(&checks, &gone);
  const auto& f = MariaDbFixture::instance();
  ASSERT_TRUE(owner->initConnectionPool(f.host(), f.user(), f.password(), db_->name(), 1, f.port()));
  CountingDbio* raw = owner.get();
  std::weak_ptr<DBIO> watch = owner;
  owner.reset();
  ASSERT_TRUE(checks.waitFor(checks.count() + 2));
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(raw->selectDataRow("SELECT 1"), DBIO::Row{"1"});
  raw->stopCheckConnection();
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
}

TEST_F(HealthCheckTest, ObjectWithoutSharedOwnerRunsOneCheckAndNoTimer) {
  dbiotest::Signal checks;
  CountingDbio local(&checks);
  const auto& f = MariaDbFixture::instance();
  ASSERT_TRUE(local.initConnectionPool(f.host(), f.user(), f.password(), db_->name(), 1, f.port()));
  EXPECT_EQ(checks.count(), 1);
  EXPECT_FALSE(checks.waitFor(2, std::chrono::milliseconds(300)));
  local.close();
}

// An owner that shares threads between databases takes the steps: each
// runs where its runner puts it, one chain still, and a step the runner
// refuses or lets go unrun does not end the chain.
TEST_F(HealthCheckTest, StepsGoThroughTheOwnersRunner) {
  dbiotest::Signal checks;
  auto dbio = std::make_shared<CountingDbio>(&checks);
  std::atomic<int> handed{0};
  std::mutex runnerMutex;
  std::vector<std::function<void()>> later;
  dbio->setCheckRunner([&](std::function<void()> run, std::function<void()> dropped) {
    const int n = ++handed;
    if (n % 3 == 1) return false;  // refused: skipped
    std::lock_guard<std::mutex> lock(runnerMutex);
    later.push_back(n % 3 == 2 ? std::move(run) : std::move(dropped));
    return true;
  });
  // The runner's own thread runs what it took.
  std::atomic<bool> done{false};
  std::thread runner([&] {
    while (!done) {
      std::vector<std::function<void()>> due;
      {
        std::lock_guard<std::mutex> lock(runnerMutex);
        due.swap(later);
      }
      for (auto& job : due) job();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto& f = MariaDbFixture::instance();
  ASSERT_TRUE(dbio->initConnectionPool(f.host(), f.user(), f.password(), db_->name(), 1, f.port()));
  ASSERT_TRUE(checks.waitFor(3)) << "taken steps run; refused and dropped ones keep the chain";
  EXPECT_GE(handed.load(), 8);
  dbio->close();
  done = true;
  runner.join();
}

TEST_F(HealthCheckTest, StopThenInitStartsOneNewChain) {
  dbiotest::Signal checks;
  auto dbio = std::make_shared<CountingDbio>(&checks);
  const auto& f = MariaDbFixture::instance();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(dbio->initConnectionPool(f.host(), f.user(), f.password(), db_->name(), 1, f.port()));
    dbio->close();
  }
  ASSERT_TRUE(dbio->initConnectionPool(f.host(), f.user(), f.password(), db_->name(), 1, f.port()));
  const int start = checks.count();
  ASSERT_TRUE(checks.waitFor(start + 10));
  const auto t0 = std::chrono::steady_clock::now();
  const int before = checks.count();
  ASSERT_TRUE(checks.waitFor(before + 10));
  // One chain of 50 ms steps: ten steps take about half a second, not less.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
  dbio->close();
}

TEST(DBIOMysqlRestartTest, StaleSessionsAfterServerRestart) {
  // A server of its own: restarting the shared one would break other tests.
  wextest::TempDir dir("mdbrestart");
  wextest::MariaDbServer server(dir.path() + "/srv", false);
  const auto& ep = server.endpoint();
  {
    MYSQL* conn = wextest::connectMariaDb(ep, "");
    ASSERT_TRUE(conn);
    EXPECT_EQ(mysql_query(conn, "CREATE DATABASE rs"), 0);
    EXPECT_EQ(mysql_query(conn, "CREATE TABLE rs.t (id INT PRIMARY KEY)"), 0);
    mysql_close(conn);
  }
  auto dbio = std::make_shared<DBIOMysql>();
  ASSERT_TRUE(dbio->initConnectionPool(ep.host, ep.user, ep.password, "rs", 3, ep.port));
  auto a = dbio->connection(), b = dbio->connection(), c = dbio->connection();
  dbio->releaseConnection(a);
  dbio->releaseConnection(b);
  dbio->releaseConnection(c);
  server.restart();

  // Every stale session is dropped as it is met, however many the pool
  // held: no statement fails for them, whether the check ran or not.
  int32_t code = -1;
  EXPECT_TRUE(dbio->insertData("INSERT INTO t VALUES (1)", code));
  EXPECT_EQ(code, 0);
  dbio->checkDbConnections();
  for (int i = 2; i < 6; ++i) {
    EXPECT_TRUE(dbio->insertData("INSERT INTO t VALUES (" + std::to_string(i) + ")", code));
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(dbio->selectDataRow("SELECT COUNT(*) FROM t"), DBIO::Row{"5"});
  dbio->close();
}

}  // namespace
