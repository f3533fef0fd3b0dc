#include "common/SystemIni.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexCommon;

namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(SystemIni, KeysAndDefaults) {
  wextest::TempDir dir("sysini");
  const std::string path = dir.file("system.ini");
  write(path,
        "DBType=oracle11g\nDBServer=db.example\nDBPort=1521\nDBName=wexsys\nDBUser=wex\n"
        "DBPassword=p'w\\\nDBDsn=ora\nDBPoolSize=12\nDBTenantPassword=tpw\n");
  DbSettings s;
  ASSERT_TRUE(ReadSystemIni(path, s));
  EXPECT_EQ("oracle11g", s.dbtype);
  EXPECT_EQ("db.example", s.dbserver);
  EXPECT_EQ(1521u, s.dbport);
  EXPECT_EQ("wexsys", s.dbname);
  EXPECT_EQ("wex", s.dbuser);
  EXPECT_EQ("p'w\\", s.dbpassword);
  EXPECT_EQ("ora", s.dbdsn);
  EXPECT_EQ(12u, s.dbconnpool);
  EXPECT_EQ("tpw", s.dbtenantpassword);

  // Absent keys, numbers that are not whole numbers and keys under a
  // section take the defaults.
  write(path, "DBPort=33x6\nDBPoolSize=\n[Database]\nDBType=oracle\nDBName=hidden\n");
  ASSERT_TRUE(ReadSystemIni(path, s));
  EXPECT_EQ("mysql", s.dbtype);
  EXPECT_EQ("localhost", s.dbserver);
  EXPECT_EQ(3306u, s.dbport);
  EXPECT_EQ("wexdb", s.dbname);
  EXPECT_EQ("root", s.dbuser);
  EXPECT_EQ("", s.dbpassword);
  EXPECT_EQ("oracle", s.dbdsn);
  EXPECT_EQ(TorvikServer::WexUtils::Utils::instance().threadNumber(), s.dbconnpool);
  EXPECT_EQ("", s.dbtenantpassword);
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
