/*
 * Exercises the manager that holds the system database and a pool per tenant. Tests with a
 * BackendRig run against a real MariaDB and show what becomes of pools, transactions and sessions;
 * tests with a SeamRig use recording back ends and look at the login, the probe and the statements
 * sent for every database type. The usual order is settings first, then InitDBManager() for the
 * system database, then AddSaasDB() or reloadTenant() for a tenant, and after that data calls that
 * look the tenant up by its id. The later tests edit sys_saas rows between calls to drive reload
 * and removal.
 */
#include "common/DBManager.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/IoPools.h"
#include "wexdbio/DBIOMysql.h"
#include "wexdbio/DBIOOdbc.h"
#include "wexdbio/DBIOOdbcKdb.h"
#include "wexdbio/DBIOOdbcOracle.h"
#include "wexdbio/DBIOOdbcSQL.h"
#include "core/TempDir.h"
#include "support/BackendRig.h"
#include "support/RecordingDBIO.h"

using namespace TorvikServer::WexCommon;
using backendtest::BackendRig;
using backendtest::RecordingDBIO;
using backendtest::LogCapture;
using backendtest::execPlain;
using wextest::MariaDbFixture;
using wextest::TestDatabase;

namespace {

// Registered while globals are initialized, so the pools are there before the first test starts.
// GoogleTest owns the environment and deletes it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

// The factory seam: records which back end was asked for, with which
// schema, and hands out recording back ends for the known types.
struct Made {
  std::string dbtype, schema;
  std::shared_ptr<RecordingDBIO> dbio;
};

// The factory keeps a reference to the list, which therefore has to outlive the manager using it.
// An unknown type gives a null pointer and leaves no entry, so the size of the list counts the
// back ends handed out.
DBIOFactory recordingFactory(std::vector<Made>& made) {
  return [&made](const std::string& type, const std::string& schema) -> DBIOPtr {
    // Only what the library has a back end for.
    static const char* const kKnown[] = {"mysql",     "mariadb",   "dm",  "dm7",     "oracle",
                                         "oracle11g", "sqlserver", "kdb", "kingbase"};
    bool known = false;
    for (const char* k : kKnown) known = known || type == k;
    if (!known) return DBIOPtr();
    auto dbio = std::make_shared<RecordingDBIO>();
    made.push_back({type, schema, dbio});
    return dbio;
  };
}

// A manager whose back ends come from the seam (recording ones unless
// another factory is given), with settings of the given type.
struct SeamRig {
  // The constructor leaves the settings complete enough to open databases, so a test calls
  // change() just for what it cares about. A factory passed in replaces the recording one, and
  // then made stays empty.
  explicit SeamRig(const std::string& type, DBIOFactory factory = DBIOFactory())
      : db(&sys, factory ? std::move(factory) : recordingFactory(made)) {
    sys.SetDBManager(&db);
    DbSettings s;
    s.dbtype = type;
    s.dbname = "wexsys";
    sys.SetDbSettings(s);
  }
  // Settings are replaced as a whole, so the edit works on a copy of the current ones and leaves
  // the other fields as they are. It has to come before the database that should use it is opened.
  void change(const std::function<void(DbSettings&)>& edit) {
    DbSettings s = sys.GetDbSettings();
    edit(s);
    sys.SetDbSettings(s);
  }

  // The order of the members matters: db is built from sys and from a factory that refers to made,
  // so both must exist before it and go after it.
  std::vector<Made> made;
  SysDataMgr sys;
  DBManager db;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort() { return wextest::freePort(); }

class DBManagerTest : public ::testing::Test {
 protected:
  BackendRig rig;
};

TEST_F(DBManagerTest, TenantIdInAnyCaseReachesOneDatabase) {
  ASSERT_TRUE(rig.db.InitDBManager());
  const TestDatabase tenant("tn", true);
  ASSERT_TRUE(rig.db.AddSaasDB("AbC", tenant.name()));
  const DBIOPtr dbio = rig.db.GetSaasDBIO("abc");
  ASSERT_TRUE(dbio);
  // Equal pointers, not just equal answers: the three spellings share one pool.
  EXPECT_EQ(dbio, rig.db.GetSaasDBIO("ABC"));
  EXPECT_EQ(dbio, rig.db.GetSaasDBIO("aBc"));
  EXPECT_EQ(0, rig.db.GetDBType("abc"));

  EXPECT_TRUE(rig.db.InsertData("ABC", "INSERT INTO im_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE) "
                                       "VALUES ('1', 'msglife', '3', 'system')"));
  // The row was inserted under another spelling of the id, so an update that takes effect also
  // shows that the spellings write to one database.
  EXPECT_TRUE(rig.db.UpdateData("abc", "UPDATE im_config SET CFG_DATA = '4' WHERE CFG_ID = '1'"));
  DBIO::Rows rows;
  ASSERT_TRUE(rig.db.SelectData("aBC", "SELECT CFG_NAME, CFG_DATA FROM im_config", rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ((DBIO::Row{"msglife", "4"}), rows[0]);
  DBIO::Row row;
  EXPECT_TRUE(rig.db.SelectDataRow("abc", "SELECT CFG_DATA FROM im_config", row));
  EXPECT_EQ(DBIO::Row{"4"}, row);
  EXPECT_TRUE(rig.db.DeleteData("Abc", "DELETE FROM im_config"));
  ASSERT_TRUE(rig.db.SelectData("abc", "SELECT CFG_NAME FROM im_config", rows));
  EXPECT_TRUE(rows.empty());

  // The system database answers too.
  ASSERT_TRUE(rig.db.SelectSysData("SELECT COUNT(*) FROM sys_saas", rows));
  EXPECT_EQ("0", rows.at(0).at(0));
}

TEST_F(DBManagerTest, StatementsOfATransactionTakeEffectAllOrNone) {
  ASSERT_TRUE(rig.db.InitDBManager());
  const TestDatabase tenant("tx", true);
  ASSERT_TRUE(rig.db.AddSaasDB("T1", tenant.name()));
  const auto insert = [](const char* id) {
    // The doubled quote is SQL's way to write one quote inside a text, so the column reads back as
    // it's.
    return std::string("INSERT INTO im_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE) VALUES ('") + id +
           "', 'n', 'it''s', 'system')";
  };
  // Starts at a value that no outcome below gives, so a result shows that the call has written it.
  int failedAt = 7;
  // The third statement repeats the primary key of the first. Positions count from 0, so the
  // failure is reported as 2.
  EXPECT_FALSE(rig.db.ExecInTransaction("t1", {insert("1"), insert("2"), insert("1")}, &failedAt));
  EXPECT_EQ(2, failedAt);
  DBIO::Rows rows;
  ASSERT_TRUE(rig.db.SelectData("T1", "SELECT CFG_ID FROM im_config", rows));
  EXPECT_TRUE(rows.empty()) << "the first two were rolled back";
  // The same keys as before go in without a clash, which they could not do had the first attempt
  // left a row behind.
  EXPECT_TRUE(rig.db.ExecInTransaction("T1", {insert("1"), insert("2")}));
  ASSERT_TRUE(rig.db.SelectData("T1", "SELECT CFG_DATA FROM im_config ORDER BY CFG_ID", rows));
  EXPECT_EQ((DBIO::Rows{{"it's"}, {"it's"}}), rows);
  EXPECT_FALSE(rig.db.ExecInTransaction("nobody", {insert("3")}, &failedAt));
  // No statement was reached, as the tenant is unknown; -1 tells this from a failure of the first
  // statement, which would be 0.
  EXPECT_EQ(-1, failedAt);
}

TEST_F(DBManagerTest, UnknownTenantFailsEveryOperationAndEmptiesTheRows) {
  ASSERT_TRUE(rig.db.InitDBManager());
  // Filled beforehand, so that the check sees the rows being emptied and not merely left empty.
  DBIO::Rows rows{{"stale"}};
  EXPECT_FALSE(rig.db.SelectData("nobody", "SELECT 1", rows));
  EXPECT_TRUE(rows.empty());
  DBIO::Row row{"stale"};
  EXPECT_FALSE(rig.db.SelectDataRow("nobody", "SELECT 1", row));
  EXPECT_TRUE(row.empty());
  EXPECT_FALSE(rig.db.InsertData("nobody", "SELECT 1"));
  EXPECT_FALSE(rig.db.UpdateData("nobody", "SELECT 1"));
  EXPECT_FALSE(rig.db.DeleteData("nobody", "SELECT 1"));
  int32_t code = 9;
  EXPECT_FALSE(rig.db.TryInsertData("nobody", "SELECT 1", code));
  // The code is reset even though nothing ran. A code of 0 is thus no sign of success; the caller
  // has to look at the returned bool.
  EXPECT_EQ(0, code);
  EXPECT_FALSE(rig.db.CreateLogTable("nobody", "im_loginlog_202401"));
  // The same 0 that a MySQL tenant gives, so the type cannot be used to ask whether a tenant
  // exists.
  EXPECT_EQ(0, rig.db.GetDBType("nobody"));
  EXPECT_FALSE(rig.db.GetSaasDBIO("nobody"));
}

TEST_F(DBManagerTest, SystemDatabaseBeforeOpeningAndWithABadStatement) {
  DBIO::Rows rows{{"stale"}};
  EXPECT_FALSE(rig.db.SelectSysData("SELECT 1", rows)) << "never opened";
  EXPECT_TRUE(rows.empty());
  ASSERT_TRUE(rig.db.InitDBManager());
  // A failed statement empties the rows just as a database that was not opened does.
  EXPECT_FALSE(rig.db.SelectSysData("SELECT * FROM no_such_table", rows));
  EXPECT_TRUE(rows.empty());
}

TEST_F(DBManagerTest, DatabaseTypeIsMatchedExactly) {
  for (const char* type : {"MySQL", "MARIADB", "postgres", ""}) {
    SCOPED_TRACE(type);
    // A rig of its own for each spelling, as the type has to be set before the database is opened.
    BackendRig r;
    r.changeSettings([&](DbSettings& s) { s.dbtype = type; });
    EXPECT_FALSE(r.db.InitDBManager());
    EXPECT_FALSE(r.db.AddSaasDB("T1", r.system.name()));
    EXPECT_FALSE(r.db.GetSaasDBIO("T1"));
  }
}

TEST_F(DBManagerTest, PoolCountsAsOpenOnlyWhenTheDatabaseAnswers) {
  // The MySQL pool connects lazily and says yes to anything; the manager
  // asks the database before it uses or keeps a pool.
  {
    BackendRig r;
    r.changeSettings([&](DbSettings& s) { s.dbport = static_cast<uint64_t>(closedPort()); });
    EXPECT_FALSE(r.db.InitDBManager()) << "no server on that port";
    DBIO::Rows rows;
    EXPECT_FALSE(r.db.SelectSysData("SELECT 1", rows));
  }
  {
    BackendRig r;
    r.changeSettings([&](DbSettings& s) { s.dbpassword = "wrong"; });
    EXPECT_FALSE(r.db.InitDBManager()) << "refused login";
  }
  ASSERT_TRUE(rig.db.InitDBManager());
  // The system database is open here, so the failure can come from the tenant's database alone.
  EXPECT_FALSE(rig.db.AddSaasDB("T1", "wt_no_such_database_here")) << "missing tenant database";
  EXPECT_FALSE(rig.db.GetSaasDBIO("T1"));
}

TEST_F(DBManagerTest, FailedReopenKeepsTheEarlierPool) {
  ASSERT_TRUE(rig.db.InitDBManager());
  const TestDatabase tenant("tn", true);
  ASSERT_TRUE(rig.db.AddSaasDB("T1", tenant.name()));
  // Kept to compare identities. The pool behind it stays alive because the manager goes on holding
  // it.
  const DBIO* before = rig.db.GetSaasDBIO("T1").get();
  EXPECT_FALSE(rig.db.AddSaasDB("t1", "wt_no_such_database_here"));
  EXPECT_EQ(before, rig.db.GetSaasDBIO("T1").get());
  DBIO::Rows rows;
  EXPECT_TRUE(rig.db.SelectData("T1", "SELECT COUNT(*) FROM im_config", rows));
}

TEST_F(DBManagerTest, NamesBuiltFromOutsideInputMustBePlainIdentifiers) {
  LogCapture log;
  ASSERT_TRUE(rig.db.InitDBManager());
  const TestDatabase tenant("tn", true);
  ASSERT_TRUE(rig.db.AddSaasDB("T1", tenant.name()));
  // The names hold a semicolon, a dash, a backtick, nothing at all and a space. T1 is open, so for
  // the log table the name is the one thing left that can fail.
  for (const std::string& bad : {std::string("a;DROP DATABASE x"), std::string("db-1"), std::string("t`x"),
                                std::string(""), std::string("a b")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(rig.db.AddSaasDB("T2", bad));
    EXPECT_FALSE(rig.db.CreateLogTable("T1", bad));
  }
  EXPECT_FALSE(rig.db.GetSaasDBIO("T2"));
  BackendRig r;
  // The existing name stands in front, so a check that looked at the beginning alone would let
  // this one pass.
  r.changeSettings([&](DbSettings& s) { s.dbname = r.system.name() + "`; DROP DATABASE x; `"; });
  EXPECT_FALSE(r.db.InitDBManager());
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("[ERROR") );
  EXPECT_NE(std::string::npos, text.find("DBManager::AddSaasDB: SAAS_DBNAME of tenant T2 is not a plain name"));
  EXPECT_NE(std::string::npos, text.find("DBManager::CreateLogTable: table name for tenant T1 is not a plain name"));
  EXPECT_NE(std::string::npos, text.find("DBManager::InitSysDB: DBName is not a plain name"));
}

TEST_F(DBManagerTest, ReplacedPoolFinishesItsRunningQueryAndThenLeavesTheServer) {
  const auto& f = MariaDbFixture::instance();
  ASSERT_TRUE(rig.db.InitDBManager());
  const TestDatabase tenant("tn", true);
  ASSERT_TRUE(rig.db.AddSaasDB("T1", tenant.name()));
  // A raw pointer on purpose: a DBIOPtr held by the test would keep the old pool open, and the
  // wait for its sessions to end would run out.
  const DBIO* oldPool = rig.db.GetSaasDBIO("T1").get();
  // The probe's session, idle in the old pool.
  std::vector<std::string> oldSessions;
  ASSERT_TRUE(wextest::waitUntil([&] {
    oldSessions = f.sessionIds(tenant.name());
    return !oldSessions.empty();
  }));

  std::atomic<bool> sleptOk{false};
  DBIO::Rows slept;
  // Runs on a second thread because the call blocks for the two seconds of the sleep.
  std::thread sleeper([&] { sleptOk = rig.db.SelectData("t1", "SELECT SLEEP(2)", slept); });
  const std::string running = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                              tenant.name() + "' AND INFO = 'SELECT SLEEP(2)'";
  // Waits until the server shows the query at work. Were the pool replaced earlier, the query
  // might start on the new pool and the test would prove nothing about the old one.
  ASSERT_TRUE(wextest::waitUntil([&] { return f.query(running).at(0).at(0) == "1"; }));

  ASSERT_TRUE(rig.db.AddSaasDB("T1", tenant.name()));
  // The sleeper still holds the old pool at this point, so the new one cannot have been given the
  // same address.
  EXPECT_NE(oldPool, rig.db.GetSaasDBIO("T1").get()) << "later calls use the new pool";
  DBIO::Rows rows;
  EXPECT_TRUE(rig.db.SelectData("T1", "SELECT 2", rows));

  sleeper.join();
  EXPECT_TRUE(sleptOk) << "the running query finished on the old pool";
  ASSERT_EQ(1u, slept.size());
  // SLEEP gives 0 when it ran its full time and 1 when it was interrupted.
  EXPECT_EQ("0", slept[0][0]);
  // Its last holder gone, the old pool closed its sessions.
  EXPECT_TRUE(wextest::waitUntil([&] {
    // Asked repeatedly, as the server may list a session for a moment after its client has closed
    // it. One old id still listed is enough to go on waiting.
    const auto now = f.sessionIds(tenant.name());
    for (const auto& id : oldSessions)
      if (std::find(now.begin(), now.end(), id) != now.end()) return false;
    return true;
  }));
  EXPECT_FALSE(f.sessionIds(tenant.name()).empty()) << "the new pool's sessions stay";
}

TEST_F(DBManagerTest, LoginOfEachDatabaseTypeThroughTheSeam) {
  struct Case {
    const char* type;
    bool oracle;
  } cases[] = {{"mysql", false}, {"mariadb", false},  {"dm", false},      {"dm7", false},     {"oracle", true},
               {"oracle11g", true}, {"sqlserver", false}, {"kdb", false}, {"kingbase", false}};
  for (const Case& c : cases) {
    // Each type runs without and with a tenant password. That changes the login of the Oracle
    // types alone; the others log in as the system user both times.
    for (const std::string& tenantPassword : {std::string(), std::string("TenantPw")}) {
      SCOPED_TRACE(std::string(c.type) + " tenant password '" + tenantPassword + "'");
      SeamRig r(c.type);
      r.change([&](DbSettings& s) {
        s.dbserver = "dbhost";
        s.dbport = 1521;
        s.dbuser = "sysuser";
        s.dbpassword = "syspw";
        // Host, port, user and pool size are chosen different from one another, so a value that
        // lands in the wrong field is noticed.
        s.dbconnpool = 7;
        s.dbtenantpassword = tenantPassword;
      });
      auto& made = r.made;
      auto& db = r.db;
      ASSERT_TRUE(db.InitDBManager());
      ASSERT_TRUE(db.AddSaasDB("Ten1", "tenant_db1"));
      // One back end for the system database and one for the tenant, in the order they were
      // opened; the indexes below rely on that.
      ASSERT_EQ(2u, made.size());

      const RecordingDBIO& system = *made[0].dbio;
      EXPECT_EQ("wexsys", made[0].schema);
      EXPECT_EQ("dbhost", system.host);
      EXPECT_EQ("sysuser", system.user) << "the system database always uses DBUser";
      EXPECT_EQ("syspw", system.password);
      EXPECT_EQ("wexsys", system.database);
      EXPECT_EQ(7u, system.poolSize);
      EXPECT_EQ(1521u, system.port);

      const RecordingDBIO& tenant = *made[1].dbio;
      EXPECT_EQ("tenant_db1", made[1].schema);
      EXPECT_EQ("tenant_db1", tenant.database);
      if (c.oracle) {
        EXPECT_EQ("tenant_db1", tenant.user) << "an Oracle tenant is a schema of its own";
        // Without a tenant password the schema name serves as password too: tenant_db1 logs in
        // with tenant_db1, and with one set it logs in with TenantPw.
        EXPECT_EQ(tenantPassword.empty() ? "tenant_db1" : tenantPassword, tenant.password);
        EXPECT_EQ(3, db.GetDBType("TEN1"));
        EXPECT_EQ((std::vector<std::string>{"SELECT 1 FROM DUAL"}), tenant.statements);
      } else {
        EXPECT_EQ("sysuser", tenant.user);
        EXPECT_EQ("syspw", tenant.password);
        EXPECT_EQ(0, db.GetDBType("TEN1"));
        EXPECT_EQ(1u, tenant.statements.size()) << "the probe";
      }
      // The login-log table in the type's dialect.
      EXPECT_TRUE(db.CreateLogTable("ten1", "im_loginlog_202401"));
      // The probe came first and the table statement second, so creating the table sends a single
      // statement and no new probe.
      ASSERT_EQ(2u, tenant.statements.size());
      EXPECT_EQ(DBManager::LogTableStatement(c.type, "im_loginlog_202401"), tenant.statements[1]);
    }
  }
}

TEST_F(DBManagerTest, PoolThatDoesNotAnswerIsClosedAndNotKept) {
  // A list of the test's own, declared before the rig so that it outlives the factory that refers
  // to it.
  std::vector<Made> made;
  SeamRig r("mysql", [&made](const std::string& type, const std::string& schema) -> DBIOPtr {
    auto dbio = std::make_shared<RecordingDBIO>();
    // Read before the entry is added: the list is empty for the first back end, so that one
    // answers, and holds one entry for the second, which does not.
    dbio->answers = made.empty();  // the system database answers, the tenant's does not
    made.push_back({type, schema, dbio});
    return dbio;
  });
  auto& db = r.db;
  ASSERT_TRUE(db.InitDBManager());
  EXPECT_FALSE(db.AddSaasDB("T1", "tdb"));
  EXPECT_FALSE(db.GetSaasDBIO("T1"));
  ASSERT_EQ(2u, made.size());
  // The failed pool is closed exactly once, and the system database opened before it is left
  // alone.
  EXPECT_EQ(1, made[1].dbio->closes.load());
  EXPECT_EQ(0, made[0].dbio->closes.load());
}

TEST_F(DBManagerTest, ReplacedDatabaseIsClosedWhenItsLastHolderLetsGo) {
  SeamRig r("mysql");
  auto& made = r.made;
  auto& db = r.db;
  // A tenant can be opened without InitDBManager(), since the settings are all it needs.
  ASSERT_TRUE(db.AddSaasDB("T1", "tdb"));
  // Plays the part of a statement that is still running while the tenant is replaced.
  DBIOPtr held = db.GetSaasDBIO("T1");
  ASSERT_TRUE(db.AddSaasDB("T1", "tdb"));
  ASSERT_EQ(2u, made.size());
  EXPECT_EQ(0, made[0].dbio->closes.load()) << "still held";
  held.reset();
  // The recording object itself lives on in made, so the close comes from letting go of the
  // manager's handle and not from the object being destroyed.
  EXPECT_EQ(1, made[0].dbio->closes.load());
  EXPECT_EQ(0, made[1].dbio->closes.load());
}

TEST_F(DBManagerTest, DefaultTenantPasswordOfOracleIsWarnedAtStart) {
  // The warning must appear without a tenant password and stay away with one; the comparison below
  // covers both directions.
  for (const std::string& tenantPassword : {std::string(), std::string("set")}) {
    LogCapture log;
    SeamRig r("oracle");
    r.change([&](DbSettings& s) {
      s.dbpassword = "sys-secret-pw";
      s.dbtenantpassword = tenantPassword;
    });
    ASSERT_TRUE(r.db.InitDBManager());
    const std::string text = log.text();
    EXPECT_EQ(tenantPassword.empty(), text.find("[WARN") != std::string::npos &&
                                          text.find("DBTenantPassword is not set") != std::string::npos);
    // The log may speak of the setting, but the password of the system user must not turn up in
    // it.
    EXPECT_EQ(std::string::npos, text.find("sys-secret-pw"));
  }
}

TEST_F(DBManagerTest, LoginLogTableOnMariaDbTakesInsertsAndFourByteText) {
  ASSERT_TRUE(rig.db.InitDBManager());
  const TestDatabase tenant("tn", true);
  ASSERT_TRUE(rig.db.AddSaasDB("T1", tenant.name()));
  const std::string insert =
      "INSERT INTO im_loginlog_202401 (LOG_ID, USER_ID, USER_NAME, LOG_ACTION, LOG_CREATE_DATE, LOG_MAC, "
      "LOG_IP, LOG_STATUS) VALUES ('L1', 'U1', 'name \xF0\x9F\x98\x80', 1, 1700000000000000, 'mac', "
      "'127.0.0.1', 0)";
  // The login log's own road: the table is missing (code 4), created, and the
  // insert runs again.
  int32_t code = -1;
  EXPECT_FALSE(rig.db.TryInsertData("T1", insert, code));
  EXPECT_EQ(kDbNoSuchTable, code);
  ASSERT_TRUE(rig.db.CreateLogTable("T1", "im_loginlog_202401"));
  EXPECT_TRUE(rig.db.TryInsertData("T1", insert, code));
  EXPECT_EQ(0, code);
  EXPECT_TRUE(rig.db.InsertData("T1", "INSERT INTO im_loginlog_202401 (LOG_ID) VALUES ('L2')"))
      << "every other column has a default";
  DBIO::Rows rows;
  ASSERT_TRUE(rig.db.SelectData("T1", "SELECT USER_NAME, LOG_ACTION FROM im_loginlog_202401 ORDER BY LOG_ID", rows));
  ASSERT_EQ(2u, rows.size());
  // The name ends in a character of four bytes in UTF-8. MySQL's older utf8 set holds three at
  // most, so it comes back whole only with utf8mb4.
  EXPECT_EQ("name \xF0\x9F\x98\x80", rows[0][0]);
  // LOG_ID alone was given for this row, so the empty name and the action 0 are the column
  // defaults.
  EXPECT_EQ((DBIO::Row{"", "0"}), rows[1]);
  const auto created = tenant.query("SHOW CREATE TABLE im_loginlog_202401");
  EXPECT_NE(std::string::npos, created.at(0).at(1).find("utf8mb4"));
  // The statement has no IF NOT EXISTS, so creating the table a second time is reported as a
  // failure and the caller has to expect it.
  EXPECT_FALSE(rig.db.CreateLogTable("T1", "im_loginlog_202401")) << "already there";
}

TEST(DBManagerStatements, LoginLogTableByDialect) {
  // The generic text leaves out the backticks, the display widths such as int(11) and the engine
  // clause, which belong to MySQL.
  const std::string generic =
      "CREATE TABLE log1 (LOG_ID varchar(50) NOT NULL DEFAULT '', USER_ID varchar(50) NOT NULL DEFAULT '', "
      "USER_NAME varchar(50) NOT NULL DEFAULT '', LOG_ACTION int NOT NULL DEFAULT '0', LOG_CREATE_DATE "
      "bigint NOT NULL DEFAULT '0', LOG_MAC varchar(30) DEFAULT '', LOG_IP varchar(30) DEFAULT '', "
      "LOG_STATUS int DEFAULT '0', PRIMARY KEY (LOG_ID))";
  const std::string mysql =
      "CREATE TABLE `log1` (`LOG_ID` varchar(50) NOT NULL DEFAULT '', `USER_ID` varchar(50) NOT NULL "
      "DEFAULT '', `USER_NAME` varchar(50) NOT NULL DEFAULT '', `LOG_ACTION` int(11) NOT NULL DEFAULT "
      "'0', `LOG_CREATE_DATE` bigint(20) NOT NULL DEFAULT '0', `LOG_MAC` varchar(30) DEFAULT '', `LOG_IP` "
      "varchar(30) DEFAULT '', `LOG_STATUS` int(11) DEFAULT '0', PRIMARY KEY (`LOG_ID`)) ENGINE=InnoDB "
      "DEFAULT CHARSET=utf8mb4";
  // No NOT NULL here: Oracle takes an empty text for null, so a column with both NOT NULL and the
  // default '' would refuse each row that leaves it out.
  const std::string oracle =
      "CREATE TABLE log1 (LOG_ID varchar2(50) DEFAULT '', USER_ID varchar2(50) DEFAULT '', USER_NAME "
      "varchar2(50) DEFAULT '', LOG_ACTION number(11) DEFAULT '0', LOG_CREATE_DATE number(20) DEFAULT "
      "'0', LOG_MAC varchar2(100) DEFAULT '', LOG_IP varchar2(30) DEFAULT '', LOG_STATUS number(2) "
      "DEFAULT '0', PRIMARY KEY (LOG_ID))";
  // Three texts serve nine types. They are compared word for word, so a change to a column has to
  // be made in each dialect.
  const struct {
    const char* type;
    const std::string& expected;
  } cases[] = {{"mysql", mysql},       {"mariadb", mysql},  {"dm", generic},  {"dm7", generic},
               {"sqlserver", generic}, {"kdb", generic},    {"kingbase", generic},
               {"oracle", oracle},     {"oracle11g", oracle}};
  for (const auto& c : cases) EXPECT_EQ(c.expected, DBManager::LogTableStatement(c.type, "log1")) << c.type;
  // A type that is not matched exactly gives an empty statement, which a caller must not send.
  EXPECT_EQ("", DBManager::LogTableStatement("MySQL", "log1"));
  EXPECT_EQ("", DBManager::LogTableStatement("", "log1"));
}

TEST(DBManagerStatements, BackEndAndProbeOfEachType) {
  // The check for dm and dm7 also rules out DBIOOdbcKdb, because a cast to DBIOOdbc succeeds for
  // any class derived from it too.
  const struct {
    const char* type;
    const char* probe;
    bool (*is)(const DBIO*);
  } cases[] = {
      {"mysql", "SELECT 1", [](const DBIO* d) { return dynamic_cast<const DBIOMysql*>(d) != nullptr; }},
      {"mariadb", "SELECT 1", [](const DBIO* d) { return dynamic_cast<const DBIOMysql*>(d) != nullptr; }},
      {"dm", "SELECT 1 FROM DUAL",
       [](const DBIO* d) { return dynamic_cast<const DBIOOdbc*>(d) && !dynamic_cast<const DBIOOdbcKdb*>(d); }},
      {"dm7", "SELECT 1 FROM DUAL",
       [](const DBIO* d) { return dynamic_cast<const DBIOOdbc*>(d) && !dynamic_cast<const DBIOOdbcKdb*>(d); }},
      {"oracle", "SELECT 1 FROM DUAL", [](const DBIO* d) { return dynamic_cast<const DBIOOdbcOracle*>(d) != nullptr; }},
      {"oracle11g", "SELECT 1 FROM DUAL",
       [](const DBIO* d) { return dynamic_cast<const DBIOOdbcOracle*>(d) != nullptr; }},
      {"sqlserver", "SELECT 1", [](const DBIO* d) { return dynamic_cast<const DBIOOdbcSQL*>(d) != nullptr; }},
      {"kdb", "SELECT 1", [](const DBIO* d) { return dynamic_cast<const DBIOOdbcKdb*>(d) != nullptr; }},
      {"kingbase", "SELECT 1", [](const DBIO* d) { return dynamic_cast<const DBIOOdbcKdb*>(d) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const DBIOPtr dbio = DBManager::MakeDBIO(c.type, "tenant_db");
    ASSERT_TRUE(dbio);
    EXPECT_TRUE(c.is(dbio.get()));
    // The type number is 3 for the two Oracle names and 0 for the other seven, the same numbers
    // GetDBType() gives for open tenants.
    EXPECT_EQ(DBManager::IsOracleType(c.type) ? 3 : 0, dbio->getDbType());
    EXPECT_EQ(c.probe, DBManager::ProbeStatement(c.type));
  }
  auto dm = std::dynamic_pointer_cast<DBIOOdbc>(DBManager::MakeDBIO("dm", "tenant_db"));
  ASSERT_TRUE(dm);
  EXPECT_NE(std::string::npos, dm->schemaStatement().find("tenant_db")) << "the tenant's schema";
  // Names that differ in case or are not in the table give a null pointer, which the opening of a
  // database then has to treat as a failure.
  for (const char* unknown : {"MySQL", "Oracle", "mssql", ""}) EXPECT_FALSE(DBManager::MakeDBIO(unknown, "x")) << unknown;
}

TEST_F(DBManagerTest, TenantReloadAndRemovalOfTheOtherServers) {
  BackendRig r(SysDataOptions::group());
  ASSERT_TRUE(r.db.InitDBManager());
  const auto& good = r.addTenant("TenA", "alpha", 0);  // inactive rows are read too
  // The row is valid but names a database that does not exist, so reading it succeeds and opening
  // the pool fails.
  r.addSaasRow("TenB", "beta", "wt_no_such_database_here");

  EXPECT_EQ(DBManager::kTenantUnknown, r.db.reloadTenant(""));
  EXPECT_EQ(DBManager::kTenantUnknown, r.db.reloadTenant("nobody"));
  EXPECT_EQ(DBManager::kTenantUnknown, r.db.removeTenant("nobody"));
  EXPECT_EQ(DBManager::kTenantUnknown, r.db.removeTenant(""));
  // The reload of an unknown id above left no record behind.
  EXPECT_FALSE(r.sys.GetSysSaasItem("nobody"));

  EXPECT_EQ(DBManager::kTenantOk, r.db.reloadTenant("tena"));
  ASSERT_TRUE(r.sys.GetSysSaasItem("TENA"));
  // The lookup ignores case, but the database name must stay as written, because table and
  // database names can be case-sensitive on the server.
  EXPECT_EQ(good.name(), r.sys.GetSysSaasItem("tena")->GetSaasDBName()) << "database name as stored";
  DBIO::Rows rows;
  EXPECT_TRUE(r.db.SelectData("TenA", "SELECT COUNT(*) FROM im_config", rows));

  // A result of its own for this half-way state, in which the tenant is known but no database is
  // open for it.
  EXPECT_EQ(DBManager::kTenantPoolFailed, r.db.reloadTenant("TENB"));
  EXPECT_TRUE(r.sys.GetSysSaasItem("tenb")) << "the re-read row stays cached";
  EXPECT_FALSE(r.db.GetSaasDBIO("tenb"));

  // 1005 drops the pool too; a statement that holds it keeps it until done.
  const DBIOPtr held = r.db.GetSaasDBIO("TENA");
  EXPECT_EQ(DBManager::kTenantOk, r.db.removeTenant("TENA"));
  EXPECT_FALSE(r.sys.GetSysSaasItem("TenA"));
  EXPECT_FALSE(r.db.GetSaasDBIO("tena"));
  EXPECT_FALSE(r.db.SelectData("TenA", "SELECT 1", rows));
  // Set to the good value first, so the check below catches an error that the select writes.
  int32_t code = kDbOk;
  held->selectData("SELECT 1", code);
  EXPECT_EQ(kDbOk, code) << "open for the holder that looked it up before";
  // Nothing is held any longer, so the row in sys_saas is what makes the tenant known. With
  // neither, the answer would be kTenantUnknown.
  EXPECT_EQ(DBManager::kTenantOk, r.db.removeTenant("TENA")) << "its row is still there";

  // A tenant still held whose row is gone: 1005 says it is unknown, and
  // it is not served any longer.
  ASSERT_EQ(DBManager::kTenantOk, r.db.reloadTenant("TenA"));
  // From here on the tenant is known from the cache alone.
  execPlain(r.system, "DELETE FROM sys_saas WHERE SAAS_ID = 'TenA'");
  EXPECT_EQ(DBManager::kTenantUnknown, r.db.removeTenant("tena"));
  EXPECT_FALSE(r.sys.GetSysSaasItem("TenA"));
  EXPECT_FALSE(r.db.GetSaasDBIO("tena"));
}

// The record a 1004 reads has no settings of its own: it carries those of
// the record it replaces, which were loaded at start.
TEST_F(DBManagerTest, ATenantReloadKeepsTheSettingsInForce) {
  BackendRig r(SysDataOptions::push());
  ASSERT_TRUE(r.db.InitDBManager());
  const auto& tenant = r.addTenant("TenA", "alpha");
  BackendRig::addImConfig(tenant, "msg_encrypt", "2");
  // The order counts: the tenants are read first, then their databases are opened, and the
  // settings come last because they are stored in im_config of those databases.
  ASSERT_TRUE(r.sys.InitData());
  ASSERT_TRUE(r.db.InitSaasDBManager());
  ASSERT_TRUE(r.sys.LoadSaasConfigs());
  // The record before the reload, compared by identity further down; its 2 comes from the
  // im_config row and has to be carried over.
  const auto before = r.sys.GetSysSaasItem("TENA");
  ASSERT_EQ(2, before->GetMsgEncrypt());
  EXPECT_EQ(DBManager::kTenantOk, r.db.reloadTenant("TenA"));
  ASSERT_NE(before, r.sys.GetSysSaasItem("TENA")) << "a record read afresh";
  EXPECT_EQ(2, r.sys.GetSysSaasItem("TENA")->GetMsgEncrypt());
}

TEST_F(DBManagerTest, TheMessageFilePushServersReloadActiveTenantsOnly) {
  // A new rig for each server type, since the options are fixed when it is built.
  for (const auto& options : {SysDataOptions::message(), SysDataOptions::file(), SysDataOptions::push()}) {
    SCOPED_TRACE("server type " + options.ownServerType);
    BackendRig r(options);
    ASSERT_TRUE(r.db.InitDBManager());
    r.addTenant("TenA", "alpha", 1);
    r.addTenant("TenB", "beta", 0);
    // The row exists but its status is 0, which these servers treat like no row at all; the group
    // server in the test above accepts such a row.
    EXPECT_EQ(DBManager::kTenantUnknown, r.db.reloadTenant("TENB")) << "disabled since before the start";
    EXPECT_FALSE(r.sys.GetSysSaasItem("tenb"));
    EXPECT_FALSE(r.db.GetSaasDBIO("tenb"));
    EXPECT_EQ(DBManager::kTenantOk, r.db.reloadTenant("TENA"));
    ASSERT_TRUE(r.db.GetSaasDBIO("tena"));
    // Disabled since: its 1004 answers 201 and it is no longer served.
    execPlain(r.system, "UPDATE sys_saas SET SAAS_STATUS = 0 WHERE SAAS_ID = 'TenA'");
    // A failed reload is not without effect here: it also takes away the record and the pool that
    // were held until now.
    EXPECT_EQ(DBManager::kTenantUnknown, r.db.reloadTenant("TenA"));
    EXPECT_FALSE(r.sys.GetSysSaasItem("tena"));
    EXPECT_FALSE(r.db.GetSaasDBIO("tena"));
    // 1005 of a tenant held but no longer active still drops it.
    execPlain(r.system, "UPDATE sys_saas SET SAAS_STATUS = 1 WHERE SAAS_ID = 'TenA'");
    // Loaded again while active, so that the next step can switch off a tenant that is held.
    EXPECT_EQ(DBManager::kTenantOk, r.db.reloadTenant("TenA"));
    execPlain(r.system, "UPDATE sys_saas SET SAAS_STATUS = 0 WHERE SAAS_ID = 'TenA'");
    // Being held is enough for a removal to succeed, even though the row is inactive.
    EXPECT_EQ(DBManager::kTenantOk, r.db.removeTenant("tena"));
    EXPECT_FALSE(r.db.GetSaasDBIO("tena"));
    EXPECT_EQ(DBManager::kTenantUnknown, r.db.removeTenant("tena")) << "neither held nor active";
  }
}

TEST_F(DBManagerTest, OpensEveryCachedTenantInIdOrder) {
  SeamRig r("mariadb");
  auto& made = r.made;
  auto& db = r.db;
  // Added neither in order nor in one case. Plain byte order would put T2 and T3 before t1, so the
  // order below shows that case is ignored in sorting.
  for (const char* id : {"T3", "t1", "T2"}) {
    auto item = std::make_shared<SysSaasItem>();
    item->SetSaasID(id);
    item->SetSaasDBName(std::string("Db_") + id);
    r.sys.AddCacheSaasItem(item);
  }
  EXPECT_TRUE(db.InitSaasDBManager());
  ASSERT_EQ(3u, made.size());
  EXPECT_EQ("Db_t1", made[0].schema) << "names as stored";
  EXPECT_EQ("Db_T2", made[1].schema);
  EXPECT_EQ("Db_T3", made[2].schema);
  // Added as t1 and found as T1, although its database name kept the small letter.
  EXPECT_TRUE(db.GetSaasDBIO("T1"));
}

}  // namespace
