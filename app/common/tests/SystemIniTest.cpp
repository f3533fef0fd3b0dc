#include "common/SystemIni.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexCommon;

namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

using Fields = std::vector<std::string>;

// Type, server, port, name, user, password, data source, pool size, tenant
// password, a tenant's share of the handler threads and its wait (requests
// and bytes), the wait of the requests of no tenant (requests and bytes).
Fields fields(const DbSettings& s) {
  return {s.dbtype,     s.dbserver, std::to_string(s.dbport),     s.dbname,          s.dbuser,
          s.dbpassword, s.dbdsn,    std::to_string(s.dbconnpool), s.dbtenantpassword,
          std::to_string(s.tenantthreadshare), std::to_string(s.tenantwaitlimit),
          std::to_string(s.tenantwaitbytes), std::to_string(s.keylesswaitlimit),
          std::to_string(s.keylesswaitbytes)};
}

TEST(SystemIni, KeysAndDefaults) {
  wextest::TempDir dir("sysini");
  const std::string path = dir.file("system.ini");
  write(path,
        "DBType=oracle11g\nDBServer=db.example\nDBPort=1521\nDBName=wexsys\nDBUser=wex\n"
        "DBPassword=p'w\\\nDBDsn=ora\nDBPoolSize=12\nDBTenantPassword=tpw\nTenantThreadShare=25\n"
        "TenantWaitLimit=8\nTenantWaitBytes=4096\nKeylessWaitLimit=7\nKeylessWaitBytes=1024\n");
  DbSettings s;
  ASSERT_TRUE(ReadSystemIni(path, s));
  EXPECT_EQ((Fields{"oracle11g", "db.example", "1521", "wexsys", "wex", "p'w\\", "ora", "12", "tpw", "25", "8",
                    "4096", "7", "1024"}),
            fields(s));

  // Absent keys, numbers that are not whole numbers and keys under a
  // section take the defaults.
  write(path, "DBPort=33x6\nDBPoolSize=\n[Database]\nDBType=oracle\nDBName=hidden\n");
  ASSERT_TRUE(ReadSystemIni(path, s));
  const std::string threads = std::to_string(TorvikServer::WexUtils::Utils::instance().threadNumber());
  EXPECT_EQ((Fields{"mysql", "localhost", "3306", "wexdb", "root", "", "oracle", threads, "", "50", "10000",
                    std::to_string(64u << 20), "2000", std::to_string(8u << 20)}),
            fields(s));
  // Read only: the file stays as it was.
  EXPECT_EQ("DBPort=33x6\nDBPoolSize=\n[Database]\nDBType=oracle\nDBName=hidden\n", wextest::readFile(path));
}

TEST(SystemIni, MissingFileFailsAndLoadFillsTheManager) {
  wextest::TempDir dir("sysini");
  DbSettings s;
  s.dbname = "untouched";
  EXPECT_FALSE(ReadSystemIni(dir.file("system.ini"), s));
  EXPECT_EQ("untouched", s.dbname);
  SysDataMgr sys;
  EXPECT_FALSE(LoadSystemIni(dir.path(), sys));
  write(dir.file("system.ini"), "DBName=wexsys\nDBPoolSize=3\n");
  ASSERT_TRUE(LoadSystemIni(dir.path(), sys));
  EXPECT_EQ("wexsys", sys.GetDbSettings().dbname);
  EXPECT_EQ(3u, sys.GetDbSettings().dbconnpool);
  sys.SetDbConnPool(9);
  EXPECT_EQ(9u, sys.GetDbSettings().dbconnpool);
  EXPECT_EQ("wexsys", sys.GetDbSettings().dbname);
}

}  // namespace
