// The ODBC back ends against the tests' MariaDB through the MariaDB ODBC
// driver. MariaDB understands neither "set schema" nor a search path, so the
// DM and KingbaseES kinds are seen failing with code 6 after sending their
// statement; Oracle's (no schema statement) runs the whole way. The SQL
// Server kind has DBIOOdbcSQLTest.
#include "wexdbio/DBIOOdbc.h"

#include <future>

#include <gtest/gtest.h>

#include "DbPeriods.h"
#include "DbioTestSupport.h"
#include "OdbcBackEnd.h"
#include "db/MariaDbFixture.h"
#include "db/OdbcDataSources.h"
#include "wexdbio/DBIOOdbcKdb.h"
#include "wexdbio/DBIOOdbcOracle.h"
#include "wexdbio/DBIOOdbcSQL.h"

using wextest::MariaDbFixture;
using wextest::OdbcDataSources;
using wextest::TestDatabase;

namespace {

auto* const kPools = ::testing::AddGlobalTestEnvironment(new dbiotest::UtilsPoolsEnvironment);

TEST(OdbcDialectTest, SchemaStatementsAsText) {
  EXPECT_EQ(DBIOOdbc("tenant_1").schemaStatement(), "set schema tenant_1;");
  EXPECT_EQ(DBIOOdbcKdb("tenant_1").schemaStatement(), "SET search_path TO tenant_1,public;");
  EXPECT_EQ(DBIOOdbcSQL("tenant_1").schemaStatement(), "use tenant_1");
  // A name that is not a plain identifier would change the statement: none
  // is sent at all.
  for (const char* bad : {"", "t;drop table x", "t x", "t'x", "t\\", "t,public"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(DBIOOdbc(bad).schemaStatement(), "");
    EXPECT_EQ(DBIOOdbcKdb(bad).schemaStatement(), "");
    EXPECT_EQ(DBIOOdbcSQL(bad).schemaStatement(), "");
  }
  EXPECT_EQ(DBIOOdbc().schemaStatement(), "");
}

TEST(OdbcDialectTest, KindNumbers) {
  EXPECT_EQ(DBIOOdbcOracle().getDbType(), 3);
  EXPECT_EQ(DBIOOdbcOracle("s").getDbType(), 3);
  EXPECT_EQ(DBIOOdbc("s").getDbType(), 0);
  EXPECT_EQ(DBIOOdbcKdb("s").getDbType(), 0);
  EXPECT_EQ(DBIOOdbcSQL("s").getDbType(), 0);
}

TEST(OdbcDialectTest, NativeCodesOfAMissingTable) {
  using namespace wexdbio;
  struct Case {
    const OdbcDialect& dialect;
    int32_t native;
    int32_t code;
  } cases[] = {
      {dmDialect(), -2106, 4},       {dmDialect(), 942, 5},         {dmDialect(), 1146, 5},
      {kingbaseDialect(), -2106, 4}, {kingbaseDialect(), 208, 5},   {oracleDialect(), 942, 4},
      {oracleDialect(), -2106, 5},   {sqlServerDialect(), -2106, 4}, {sqlServerDialect(), 208, 4},
      {sqlServerDialect(), 942, 5},  {sqlServerDialect(), 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.native);
    EXPECT_EQ(odbcFailureCode(c.dialect, c.native), c.code);
  }
}

class DBIOOdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec("CREATE TABLE t (id VARCHAR(64) PRIMARY KEY, name VARCHAR(100), d DATE, note TEXT)");
    // The signal stands for the missing-table errors of the other databases.
    db_.exec(
        "CREATE PROCEDURE raise942() SIGNAL SQLSTATE '42S02' SET MYSQL_ERRNO=942;"
        "CREATE PROCEDURE raise208() SIGNAL SQLSTATE '42S02' SET MYSQL_ERRNO=208;");
    dsn_ = sources_.addMariaDb("maria", db_.name());
  }
  template <typename T>
  std::shared_ptr<T> open(std::shared_ptr<T> dbio, uint64_t poolSize = 2) {
    const auto& f = MariaDbFixture::instance();
    EXPECT_TRUE(dbio->initConnectionPool(dsn_, f.user(), f.password(), db_.name(), poolSize, 0));
    opened_.push_back(dbio);
    return dbio;
  }
  void TearDown() override {
    // The ODBC kinds keep their check running after close.
    for (auto& d : opened_) {
      d->close();
      d->stopCheckConnection();
    }
  }

  TestDatabase db_{"odbcbe"};
  OdbcDataSources& sources_ = OdbcDataSources::instance();
  std::string dsn_;
  std::vector<std::shared_ptr<DBIO>> opened_;
};

TEST_F(DBIOOdbcTest, OracleKindRunsStatementsAndReadsRows) {
  auto dbio = open(std::make_shared<DBIOOdbcOracle>("ignored_schema"));
  int32_t code = -1;
  ASSERT_TRUE(dbio->insertData(
      "INSERT INTO t VALUES ('a','it''s a\\''b\\','2019-03-07','x'),('b',NULL,NULL,NULL)", code));
  EXPECT_EQ(code, 0);
  const auto rows = dbio->selectData("SELECT id,name,d,note FROM t ORDER BY id", code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DBIO::Row{"a", "it's a\\'b\\", "2019-03-07 00:00:00", "x"}));
  EXPECT_EQ(rows[1], (DBIO::Row{"b", "", "   0-00-00 00:00:00", ""}));
  EXPECT_EQ(dbio->selectData("SELECT id FROM t WHERE id='none'", code).size(), 0u);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(dbio->selectDataRow("SELECT id FROM t").empty());  // not offered
  EXPECT_TRUE(dbio->updateData("UPDATE t SET name='n' WHERE id='none'"));
  EXPECT_TRUE(dbio->deleteData("DELETE FROM t WHERE id='b'"));
  EXPECT_EQ(dbio->selectData("SELECT id FROM t").size(), 1u);
}

TEST_F(DBIOOdbcTest, FailureCodesOfTheOracleKind) {
  auto dbio = open(std::make_shared<DBIOOdbcOracle>());
  int32_t code = -1;
  EXPECT_FALSE(dbio->insertData("CALL raise942()", code));
  EXPECT_EQ(code, 4);
  EXPECT_FALSE(dbio->insertData("INSERT INTO t_missing VALUES (1)", code));  // MariaDB's 1146
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(dbio->selectData("SELECT * FROM t_missing", code).empty());
  EXPECT_EQ(code, 5);
  EXPECT_FALSE(dbio->insertData("CALL raise942()"));
  EXPECT_FALSE(dbio->deleteData("CALL raise942()"));
}

// The row count of an update, as the driver reports it (SQLRowCount): the
// rows it found. MariaDB's driver counts the unchanged ones too only with
// its FOUND_ROWS option (2), as the databases the ODBC kinds serve always do.
TEST_F(DBIOOdbcTest, UpdatesCountTheRowsTheyFound) {
  dsn_ = sources_.addMariaDb("found", db_.name(), {{"OPTION", "2"}});
  auto dbio = open(std::make_shared<DBIOOdbcOracle>());
  ASSERT_TRUE(dbio->insertData("INSERT INTO t (id, name) VALUES ('a','0'),('b','0'),('c','1')"));
  dbiotest::expectUpdatesCountFoundRows(*dbio, "t", "name");
}

TEST_F(DBIOOdbcTest, TransactionsCommitOrRollBackOnOneConnection) {
  auto dbio = open(std::make_shared<DBIOOdbcOracle>(), 1);
  const auto ids = [&] {
    std::string out;
    for (const auto& r : dbio->selectData("SELECT id FROM t ORDER BY id")) out += r.at(0) + ",";
    return out;
  };
  int32_t code = -1;
  // A rolled-back pair leaves nothing, even with the only connection of the
  // pool serving the select in between.
  auto conn = dbio->connection();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(dbio->beginTransaction(conn));
  EXPECT_TRUE(dbio->execData("INSERT INTO t (id) VALUES ('r1')", conn, code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(dbio->execData("INSERT INTO t (id) VALUES ('r1')", conn, code));  // duplicate key
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(dbio->rollBack(conn));
  EXPECT_EQ(ids(), "");

  conn = dbio->connection();
  ASSERT_TRUE(dbio->beginTransaction(conn));
  EXPECT_TRUE(dbio->execData("INSERT INTO t (id) VALUES ('c1')", conn, code));
  EXPECT_TRUE(dbio->execData("INSERT INTO t (id) VALUES ('c2')", conn, code));
  EXPECT_TRUE(dbio->commitTransaction(conn));
  EXPECT_EQ(ids(), "c1,c2,");

  // Back in autocommit: a plain insert stays without a commit.
  EXPECT_TRUE(dbio->insertData("INSERT INTO t (id) VALUES ('p1')"));
  // A held connection let go without an end is rolled back.
  conn = dbio->connection();
  ASSERT_TRUE(dbio->beginTransaction(conn));
  EXPECT_TRUE(dbio->execData("INSERT INTO t (id) VALUES ('x1')", conn, code));
  conn.reset();
  EXPECT_EQ(ids(), "c1,c2,p1,");
}

TEST_F(DBIOOdbcTest, DmAndKingbaseSendTheirSchemaStatementFirst) {
  struct Case {
    std::shared_ptr<DBIO> dbio;
    std::string sent;
  } cases[] = {
      {std::make_shared<DBIOOdbc>("tenant_7"), "SQL=set schema tenant_7;\n"},
      {std::make_shared<DBIOOdbcKdb>("tenant_7"), "SQL=SET search_path TO tenant_7,public;\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.sent);
    auto dbio = open(c.dbio);
    dbiotest::StdoutCapture out;
    int32_t code = -1;
    EXPECT_FALSE(dbio->insertData("INSERT INTO t (id) VALUES ('x')", code));
    EXPECT_EQ(code, 6);
    EXPECT_TRUE(dbio->selectData("SELECT id FROM t", code).empty());
    EXPECT_EQ(code, 6);
    EXPECT_FALSE(dbio->insertData("INSERT INTO t (id) VALUES ('x')"));
    const std::string printed = out.take();
    EXPECT_NE(printed.find(c.sent), std::string::npos) << printed;
    // The caller's statement never ran.
    EXPECT_EQ(printed.find("SQL=INSERT"), std::string::npos) << printed;
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM t")[0][0], "0");
  }
}

TEST_F(DBIOOdbcTest, SchemaNamesThatAreNotPlainAreNeverSent) {
  for (const char* name : {"", "x;DELETE FROM t"}) {
    SCOPED_TRACE(name);
    db_.exec("INSERT INTO t (id) VALUES ('keep') ON DUPLICATE KEY UPDATE id=id");
    // (The SQL Server kind is tried in its own test file: it connects to a
    // data source of a fixed name.)
    std::shared_ptr<DBIO> kinds[] = {std::make_shared<DBIOOdbc>(name),
                                     std::make_shared<DBIOOdbcKdb>(name)};
    for (auto& k : kinds) {
      auto dbio = open(k);
      dbiotest::StdoutCapture out;
      int32_t code = -1;
      EXPECT_FALSE(dbio->insertData("SELECT 1", code));
      EXPECT_EQ(code, 6);
      EXPECT_TRUE(dbio->selectData("SELECT 1", code).empty());
      EXPECT_EQ(code, 6);
      const std::string printed = out.take();
      EXPECT_EQ(printed.find("SQL="), std::string::npos) << printed;
    }
    EXPECT_EQ(db_.query("SELECT COUNT(*) FROM t")[0][0], "1");
  }
}

TEST_F(DBIOOdbcTest, ManyThreadsOverASmallOdbcPool) {
  auto dbio = open(std::make_shared<DBIOOdbcOracle>(), 3);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string id = std::to_string(t) + "_" + std::to_string(i);
        int32_t code = -1;
        if (!dbio->insertData("INSERT INTO t (id,name) VALUES ('" + id + "','n" + id + "')", code)) ++failures;
        const auto rows = dbio->selectData("SELECT name FROM t WHERE id='" + id + "'", code);
        if (rows.size() != 1 || rows[0][0] != "n" + id) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(db_.query("SELECT COUNT(*) FROM t")[0][0], "160");
}

// Counts health-check steps.
class CountingOracle : public DBIOOdbcOracle {
 public:
  explicit CountingOracle(dbiotest::Signal* s) : s_(s) {}
  void checkDbConnections() override {
    DBIOOdbcOracle::checkDbConnections();
    s_->notify();
  }

 private:
  dbiotest::Signal* s_;
};

TEST_F(DBIOOdbcTest, UnreachableDataSourceIsRetriedByTheCheck) {
  // The data source names a database that does not exist yet: every
  // connection fails to connect, operations fail, and once the database
  // exists the check's fresh attempts succeed.
  wexdbio::setHealthCheckPeriod(std::chrono::milliseconds(50));
  const std::string later = db_.name() + "_l";
  const std::string dsn = sources_.addMariaDb("later", later);
  dbiotest::Signal checks;
  auto dbio = std::make_shared<CountingOracle>(&checks);
  const auto& f = MariaDbFixture::instance();
  dbiotest::StdoutCapture out;
  ASSERT_TRUE(dbio->initConnectionPool(dsn, f.user(), f.password(), later, 2, 0));
  opened_.push_back(dbio);
  int32_t code = -1;
  EXPECT_FALSE(dbio->insertData("SELECT 1", code));
  EXPECT_EQ(code, 5);  // no schema statement: the statement itself fails

  f.exec("CREATE DATABASE " + later);
  const int seen = checks.count();
  ASSERT_TRUE(checks.waitFor(seen + 2));
  EXPECT_TRUE(dbio->insertData("SELECT 1", code));
  EXPECT_EQ(code, 0);
  const std::string printed = out.take();
  EXPECT_EQ(printed.find(f.password()), std::string::npos);

  // close drops the pool but the check keeps running until it is stopped.
  dbio->close();
  const int atClose = checks.count();
  EXPECT_TRUE(checks.waitFor(atClose + 2));
  EXPECT_FALSE(dbio->insertData("SELECT 1", code));
  EXPECT_EQ(code, 1);
  dbio->stopCheckConnection();
  f.exec("DROP DATABASE " + later);
  wexdbio::setHealthCheckPeriod(std::chrono::seconds(30));
}

}  // namespace
