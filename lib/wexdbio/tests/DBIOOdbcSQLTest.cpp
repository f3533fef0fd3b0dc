// The SQL Server back end against the tests' MariaDB: MariaDB understands
// its "use <database>", so it runs the whole way through the data source it
// defines itself, with the MariaDB ODBC driver registered as "SQL Server".
//
// The driver manager keeps what it learnt of a data source name for the
// life of the process, and "SQLDsn" is a fixed name: only one test here
// connects through it.
#include "wexdbio/DBIOOdbcSQL.h"

#include <fstream>

#include <gtest/gtest.h>

#include "DbioTestSupport.h"
#include "core/TempDir.h"
#include "db/MariaDbFixture.h"
#include "db/OdbcDataSources.h"

using wextest::MariaDbFixture;
using wextest::OdbcDataSources;
using wextest::TestDatabase;

namespace {

auto* const kPools = ::testing::AddGlobalTestEnvironment(new dbiotest::UtilsPoolsEnvironment);

class SqlServerKindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sources_.reset();
    db_.exec("CREATE TABLE t (id VARCHAR(64) PRIMARY KEY, name VARCHAR(100))");
    db_.exec("CREATE PROCEDURE raise208() SIGNAL SQLSTATE '42S02' SET MYSQL_ERRNO=208");
  }
  void TearDown() override {
    for (auto& d : opened_) {
      d->close();
      d->stopCheckConnection();
    }
  }
  std::string odbcIni() const { return sources_.odbcIniPath(); }

  TestDatabase db_{"sqlsrv"};
  OdbcDataSources& sources_ = OdbcDataSources::instance();
  std::vector<std::shared_ptr<DBIO>> opened_;
};

TEST_F(SqlServerKindTest, DataSourceIsDefinedOnceAndNeverChanged) {
  // Without a driver registered as "SQL Server" nothing is written.
  DBIOOdbcSQL probe("x");
  const std::string before = wextest::readFile(odbcIni());
  EXPECT_EQ(probe.MakeSQLServerODBCDSN("db.example", "im", "sa"), 0);
  EXPECT_EQ(wextest::readFile(odbcIni()), before);

  sources_.addDriverAlias("SQL Server");
  // A value that would break the file's lines is refused.
  EXPECT_EQ(probe.MakeSQLServerODBCDSN("host\n[evil]", "im", "sa"), -2);
  EXPECT_EQ(wextest::readFile(odbcIni()), before);

  EXPECT_EQ(probe.MakeSQLServerODBCDSN("127.0.0.1", db_.name(), "sa"), 0);
  sources_.touch();
  const std::string written = wextest::readFile(odbcIni());
  EXPECT_EQ(written.rfind(before, 0), 0u);  // what was there stays
  EXPECT_NE(written.find("[ODBC Data Sources]\nSQLDsn = SQL Server\n"), std::string::npos) << written;
  EXPECT_NE(written.find("[SQLDsn]\nDatabase = " + db_.name() +
                         "\nDriver = SQL Server\nServer = 127.0.0.1\nLastUser = sa\n"),
            std::string::npos)
      << written;
  // A second object with another server finds it present and changes nothing.
  EXPECT_EQ(DBIOOdbcSQL("y").MakeSQLServerODBCDSN("other.example", "other", "u"), 0);
  EXPECT_EQ(wextest::readFile(odbcIni()), written);
}

TEST_F(SqlServerKindTest, RunsThroughItsOwnDataSourceAndConvertsFromTheCodePage) {
  sources_.addDriverAlias("SQL Server");
  const auto& f = MariaDbFixture::instance();
  auto dbio = std::make_shared<DBIOOdbcSQL>(db_.name());
  ASSERT_EQ(dbio->MakeSQLServerODBCDSN(f.host(), db_.name(), f.user()), 0);
  // What an administrator adds to the data source: the server's port, and
  // the "ANSI" code page (CP936) as the connection's character set, as a
  // Windows SQL Server client reads text.
  {
    std::ofstream out(odbcIni(), std::ios::app);
    out << "Port = " << f.port() << "\nCHARSET = gbk\n";
  }
  sources_.touch();
  db_.exec("INSERT INTO t (id,name) VALUES ('cn','中文名字')");
  opened_.push_back(dbio);
  ASSERT_TRUE(dbio->initConnectionPool("ignored-host", f.user(), f.password(), db_.name(), 2, 0));
  int32_t code = -1;
  const auto rows = dbio->selectData("SELECT id,name FROM t", code);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (DBIO::Row{"cn", "中文名字"}));
  EXPECT_FALSE(dbio->insertData("CALL raise208()", code));
  EXPECT_EQ(code, 4);
  EXPECT_FALSE(dbio->insertData("INSERT INTO t (nope) VALUES (1)", code));
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(dbio->selectDataRow("SELECT id FROM t").empty());

  // A database the server does not know makes the schema statement fail.
  auto other = std::make_shared<DBIOOdbcSQL>("no_such_db_here");
  opened_.push_back(other);
  ASSERT_TRUE(other->initConnectionPool("ignored", f.user(), f.password(), "x", 1, 0));
  EXPECT_FALSE(other->insertData("SELECT 1", code));
  EXPECT_EQ(code, 6);
  EXPECT_TRUE(other->selectData("SELECT 1", code).empty());
  EXPECT_EQ(code, 6);

  // A name that is not a plain identifier is never sent.
  auto bad = std::make_shared<DBIOOdbcSQL>("x;DELETE FROM t");
  opened_.push_back(bad);
  ASSERT_TRUE(bad->initConnectionPool("ignored", f.user(), f.password(), "x", 1, 0));
  dbiotest::StdoutCapture out;
  EXPECT_FALSE(bad->insertData("SELECT 1", code));
  EXPECT_EQ(code, 6);
  EXPECT_EQ(out.take().find("SQL="), std::string::npos);
  EXPECT_EQ(db_.query("SELECT COUNT(*) FROM t")[0][0], "1");
}

}  // namespace
