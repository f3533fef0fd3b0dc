/*
 * Runs CppODBC against real data sources: MariaDB for connecting, value conversion, limits and
 * error codes, and SQLite for a fetch that fails midway. The tests rely on one protocol: execute
 * already leaves the first row ready to read, getStrValue reads its columns counted from 1, and
 * fetchNext moves on until isEndOfData. Some also capture standard output, because the messages
 * the class prints are part of what is checked.
 */
#include "CppODBC.h"

#include <gtest/gtest.h>

#include "DbioTestSupport.h"
#include "OdbcConnectionPool.h"
#include "db/MariaDbFixture.h"
#include "db/OdbcDataSources.h"

using wextest::MariaDbFixture;
using wextest::OdbcDataSources;
using wextest::TestDatabase;

namespace {

// env_ only supplies the ODBC environment; connections are made directly on it and not lent by the
// pool. Tests keep them in locals, so they are gone before the fixture destroys env_.
class CppODBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    maria_ = sources_.addMariaDb("maria", db_.name());
    lite_ = sources_.addSqlite("lite");
  }
  // A connection on the pool's environment (ODBC 2 behaviour).
  std::unique_ptr<CppODBC> connect() { return connect(maria_); }
  std::unique_ptr<CppODBC> connect(const std::string& dsn) {
    std::unique_ptr<CppODBC> c(new CppODBC);
    const auto& f = MariaDbFixture::instance();
    // A fatal assertion cannot be used in a function that returns a value, so after a failed
    // connect the caller still gets an object, an unconnected one.
    EXPECT_TRUE(c->connect(env_.environment(), dsn, f.user(), f.password()));
    return c;
  }
  // Every row of the current result, read the way the back ends read it.
  static std::vector<std::vector<std::string>> readAll(CppODBC& c) {
    std::vector<std::vector<std::string>> rows;
    // Reads before it fetches, since the first row is there after execute. A fetchNext at the top
    // of the loop would lose that row.
    while (!c.isEndOfData()) {
      std::vector<std::string> row;
      for (int i = 1; i <= c.columnCount(); ++i) row.emplace_back(c.getStrValue(i));
      rows.push_back(row);
      c.fetchNext();
    }
    return rows;
  }

  TestDatabase db_{"odbc"};
  OdbcDataSources& sources_ = OdbcDataSources::instance();
  std::string maria_, lite_;
  OdbcConnectionPool env_;
};

TEST_F(CppODBCTest, ConnectsAndKeepsThePasswordOutOfItsOutput) {
  const auto& f = MariaDbFixture::instance();
  {
    dbiotest::StdoutCapture out;
    CppODBC c;
    EXPECT_TRUE(c.connect(env_.environment(), maria_, f.user(), f.password()));
    EXPECT_TRUE(c.isConnected());
    EXPECT_FALSE(c.releaseIfUnconnected());
    const std::string printed = out.take();
    // Compares the whole output, so any further text printed while connecting fails the test, not
    // just the password.
    EXPECT_EQ(printed, "Connected !\n");
  }
  // One wrong password, then an unknown and an empty data source name with the right password, so
  // that those two fail on the name alone.
  struct Case {
    std::string dsn;
    std::string password;
  } cases[] = {{maria_, "Wrong'pass\\word"}, {"no_such_dsn", f.password()}, {"", f.password()}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.dsn);
    dbiotest::StdoutCapture out;
    CppODBC c;
    EXPECT_FALSE(c.connect(env_.environment(), k.dsn, f.user(), k.password));
    EXPECT_FALSE(c.isConnected());
    const std::string printed = out.take();
    EXPECT_EQ(printed.find(k.password), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Connected"), std::string::npos);
    // An object that never connected runs nothing.
    EXPECT_FALSE(c.execute("SELECT 1"));
    EXPECT_TRUE(c.releaseIfUnconnected());
  }
}

TEST_F(CppODBCTest, ValuesOfEachColumnKindAsText) {
  db_.exec(
      "CREATE TABLE kinds (id INT PRIMARY KEY, d DATE, b BIT(1), m DECIMAL(65,30), t TEXT, "
      "v VARCHAR(64), dt DATETIME)");
  // The mode holds for one session, so it is set in the same exec as the INSERT. With it the
  // server stores backslashes as written, four in the first row; without it, it would store only
  // two.
  db_.exec(
      "SET SESSION sql_mode=CONCAT(@@sql_mode,',NO_BACKSLASH_ESCAPES');"
      "INSERT INTO kinds VALUES "
      "(1,'2019-03-07',b'1',12345678901234567890123456789012345.123456789012345678901234567891,"
      "'four\\\\\\\\back','中文内容','2019-03-07 08:05:09'),"
      "(2,NULL,b'0',NULL,'one\\slash',NULL,NULL)");
  auto c = connect();
  dbiotest::StdoutCapture out;
  ASSERT_TRUE(c->execute("SELECT id,d,b,m,t,v,dt FROM kinds ORDER BY id"));
  EXPECT_EQ(c->columnCount(), 7);
  const auto rows = readAll(*c);
  const std::string printed = out.take();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][1], "2019-03-07 00:00:00");
  EXPECT_EQ(rows[0][2], "1");
  // Fills DECIMAL(65,30) completely, 35 digits before the point and 30 after, so a detour through
  // a floating-point number would show as lost digits.
  EXPECT_EQ(rows[0][3], "12345678901234567890123456789012345.123456789012345678901234567891");
  EXPECT_EQ(rows[0][4], "four\\\\back");  // four backslashes read back as two
  EXPECT_EQ(rows[0][5], "中文内容");        // a character column is not cut short
  EXPECT_EQ(rows[0][6], "2019-03-07 08:05:09");
  EXPECT_EQ(rows[1][1], "   0-00-00 00:00:00");  // a NULL date is the zero timestamp
  EXPECT_EQ(rows[1][2], "0");
  // Unlike the NULL date, a NULL in the DECIMAL, VARCHAR or DATETIME column reads as empty text.
  EXPECT_EQ(rows[1][3], "");
  // A lone backslash is kept; only pairs are halved.
  EXPECT_EQ(rows[1][4], "one\\slash");
  EXPECT_EQ(rows[1][5], "");
  EXPECT_EQ(rows[1][6], "");
  EXPECT_NE(printed.find("SQL=SELECT id,d,b,m,t,v,dt FROM kinds ORDER BY id\n"), std::string::npos);
  EXPECT_NE(printed.find("Number of Columns 7\n"), std::string::npos);
  EXPECT_NE(printed.find("colType == SQL_DATE\n"), std::string::npos);
  EXPECT_NE(printed.find("SQL_BIT: value=\n"), std::string::npos);
  EXPECT_NE(printed.find("getStrValue: type=9\n"), std::string::npos);
  EXPECT_NE(printed.find("C_BIT: pszField_[uiIndex] =1\n"), std::string::npos);
}

TEST_F(CppODBCTest, ConvertedValuesStayConvertedOnASecondRead) {
  db_.exec("CREATE TABLE k (d DATE, b BIT(1), t TEXT)");
  db_.exec(
      "SET SESSION sql_mode=CONCAT(@@sql_mode,',NO_BACKSLASH_ESCAPES');"
      "INSERT INTO k VALUES ('2020-01-02', b'1', 'a\\\\\\\\\\\\\\\\b')");  // 8 backslashes
  auto c = connect();
  ASSERT_TRUE(c->execute("SELECT d,b,t FROM k"));
  // The second round is the point of the test: eight stored backslashes read as four, and
  // converting the already converted text again would leave two.
  for (int round = 0; round < 2; ++round) {
    EXPECT_STREQ(c->getStrValue(1), "2020-01-02 00:00:00");
    EXPECT_STREQ(c->getStrValue(2), "1");
    EXPECT_STREQ(c->getStrValue(3), "a\\\\\\\\b");
  }
  // Column numbers run from 1 to 3 here; those on either side give null, not empty text.
  EXPECT_EQ(c->getStrValue(4), nullptr);
  EXPECT_EQ(c->getStrValue(0), nullptr);
}

TEST_F(CppODBCTest, LongTextIsCutTo9999Characters) {
  db_.exec("CREATE TABLE big (t TEXT)");
  db_.exec("INSERT INTO big VALUES (REPEAT('x', 12000))");
  auto c = connect();
  ASSERT_TRUE(c->execute("SELECT t FROM big"));
  // The last 2001 of the 12000 characters are dropped without an error: execute has still returned
  // true.
  EXPECT_EQ(std::string(c->getStrValue(1)).size(), 9999u);
}

TEST_F(CppODBCTest, StatementsWithoutResultAndFailures) {
  db_.exec("CREATE TABLE s (id INT PRIMARY KEY)");
  auto c = connect();
  ASSERT_TRUE(c->execute("INSERT INTO s VALUES (1),(2)"));
  // A statement without a result has no columns and is at its end at once, so a read loop over it
  // does not run.
  EXPECT_EQ(c->columnCount(), 0);
  EXPECT_TRUE(c->isEndOfData());
  EXPECT_FALSE(c->fetchNext());
  // An UPDATE that touches no row is a success.
  EXPECT_TRUE(c->execute("UPDATE s SET id=id WHERE id=99"));
  EXPECT_TRUE(c->execute("DELETE FROM s WHERE id=99"));

  int32_t native = 0;
  EXPECT_FALSE(c->execute("SELECT * FROM missing_table", native));
  // The server's own number for a missing table. The overload without this parameter shows it only
  // in the printed message, in parentheses.
  EXPECT_EQ(native, 1146);
  dbiotest::StdoutCapture out;
  EXPECT_FALSE(c->execute("SELECT * FROM missing_table"));
  const std::string printed = out.take();
  EXPECT_NE(printed.find("missing_table"), std::string::npos) << printed;
  EXPECT_NE(printed.find(" (1146)\n"), std::string::npos) << printed;

  EXPECT_FALSE(c->execute(""));
  EXPECT_FALSE(c->execute(std::string("SELECT '\xff\xfe'")));  // not UTF-8: no statement
  // A result not read to its end does not block the next statement.
  ASSERT_TRUE(c->execute("SELECT id FROM s ORDER BY id"));
  ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM s"));
  EXPECT_STREQ(c->getStrValue(1), "2");
}

TEST_F(CppODBCTest, ResultWithMoreThan1023ColumnsIsCut) {
  std::string select = "SELECT 1";
  // Each column holds its own number, so reading "1023" from column 1023 shows that the cut drops
  // the last 77 columns and shifts none.
  for (int i = 2; i <= 1100; ++i) select += "," + std::to_string(i);
  auto c = connect();
  ASSERT_TRUE(c->execute(select));
  EXPECT_EQ(c->columnCount(), 1023);
  EXPECT_STREQ(c->getStrValue(1023), "1023");
  EXPECT_EQ(c->getStrValue(1024), nullptr);
}

TEST_F(CppODBCTest, FetchErrorEndsTheDataInsteadOfLoopingForEver) {
  // With the step interface SQLite computes each row when it is fetched:
  // the third row's value overflows, so the fetch of that row fails.
  auto c = connect(sources_.addSqlite("step", {{"StepAPI", "1"}}));
  ASSERT_TRUE(c->execute("CREATE TABLE n (x INTEGER)"));
  ASSERT_TRUE(c->execute("INSERT INTO n VALUES (1),(2),(3),(4)"));
  // Rows 1 and 2 give x itself. From row 3 on the argument is the smallest 64-bit integer, which
  // has no positive counterpart, so abs fails.
  ASSERT_TRUE(c->execute("SELECT CASE WHEN x < 3 THEN x ELSE abs(x * 0 - 9223372036854775807 - 1) END FROM n"));
  int rows = 0;
  // The limit of 100 turns an endless loop into a failed count instead of a hanging test.
  while (!c->isEndOfData() && rows < 100) {
    ++rows;
    c->fetchNext();
  }
  EXPECT_EQ(rows, 2);
  // Tells an end caused by an error from an ordinary end of data, which isEndOfData alone does
  // not. The next execute clears it, as checked below.
  EXPECT_TRUE(c->fetchFailed());
  EXPECT_FALSE(c->fetchNext());
  // The connection is usable afterwards.
  ASSERT_TRUE(c->execute("SELECT COUNT(*) FROM n"));
  EXPECT_FALSE(c->fetchFailed());
  EXPECT_STREQ(c->getStrValue(1), "4");
}

}  // namespace
