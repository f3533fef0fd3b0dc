// Temporary ODBC configuration for tests: an odbcinst.ini naming the MariaDB
// and SQLite drivers and an odbc.ini with data sources, in a folder of its
// own that the driver manager is pointed at (ODBCSYSINI, ODBCINI).
//
// unixODBC reads ODBCSYSINI once per process and keeps the folder (the files
// themselves are read afresh at every connect), so there is one folder per
// process: take instance() before the first ODBC call. The driver manager
// also keeps what it read of a file it has seen unchanged, so every data
// source gets a name no earlier one had (the add functions return it).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/TempDir.h"

namespace wextest {

class OdbcDataSources {
 public:
  static const char* mariaDbDriverPath() { return "/usr/lib/x86_64-linux-gnu/odbc/libmaodbc.so"; }
  static const char* sqliteDriverPath() { return "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so"; }

  static OdbcDataSources& instance();
  OdbcDataSources(const OdbcDataSources&) = delete;
  OdbcDataSources& operator=(const OdbcDataSources&) = delete;

  // Back to the two drivers and no data source.
  void reset();

  // Registers the MariaDB driver under another name as well (the SQL Server
  // back end looks for "SQL Server").
  void addDriverAlias(const std::string& name);
  // A data source on the tests' MariaDB server, extra keys as given; its name.
  std::string addMariaDb(const std::string& base, const std::string& database,
                         const std::vector<std::pair<std::string, std::string>>& extra = {});
  // A data source on a new SQLite file in the folder, extra keys as given;
  // its name.
  std::string addSqlite(const std::string& base,
                        const std::vector<std::pair<std::string, std::string>>& extra = {});
  std::string sqliteFile(const std::string& dsn) const { return dir_.file(dsn + ".sqlite"); }

  // The driver manager goes by the files' modification times (whole
  // seconds) to tell whether to read them again; every change made here
  // moves them on. Call it after changing a file by other means.
  void touch();

  const std::string& dir() const { return dir_.path(); }
  std::string odbcIniPath() const { return dir_.file("odbc.ini"); }
  std::string odbcInstPath() const { return dir_.file("odbcinst.ini"); }

 private:
  OdbcDataSources();
  void writeDrivers();
  void append(const std::string& text);

  std::string uniqueName(const std::string& base);

  TempDir dir_{"odbc"};
  std::vector<std::string> aliases_;
  int counter_ = 0;
  long bumps_ = 0;
};

}  // namespace wextest
