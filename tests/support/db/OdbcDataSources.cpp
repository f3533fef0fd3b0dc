/*
 * Builds the ODBC setup that one test process shares: ini files in a private folder, rewritten or
 * extended as tests ask for drivers and data sources. Both functions that add a data source make a
 * fresh name, append a section to odbc.ini and return the name, while an alias rewrites
 * odbcinst.ini whole. touch() has to come last in a change, since writing a file sets its time
 * back to the present.
 */
#include "db/OdbcDataSources.h"

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "db/MariaDbFixture.h"

namespace wextest {

OdbcDataSources& OdbcDataSources::instance() {
  static OdbcDataSources sources;
  return sources;
}

OdbcDataSources::OdbcDataSources() {
  reset();
  // An empty user file keeps the data sources of the account running the tests out of the lookup.
  dir_.write("user-odbc.ini", "");
  ::setenv("ODBCSYSINI", dir_.path().c_str(), 1);
  ::setenv("ODBCINI", dir_.file("user-odbc.ini").c_str(), 1);
}

void OdbcDataSources::reset() {
  // counter_ and bumps_ run on, so names and file times from before a reset do not come back.
  aliases_.clear();
  writeDrivers();
  dir_.write("odbc.ini", "");
  touch();
}

void OdbcDataSources::touch() {
  ++bumps_;
  utimbuf times{};
  // Two calls within one second still differ: at second 1000, bumps_ of 3 and 4 give 1003 and
  // 1004.
  times.actime = times.modtime = std::time(nullptr) + bumps_;
  ::utime(odbcIniPath().c_str(), &times);
  ::utime(odbcInstPath().c_str(), &times);
}

void OdbcDataSources::writeDrivers() {
  std::string text = std::string("[MariaDB]\nDriver = ") + mariaDbDriverPath() +
                     "\nThreading = 0\n\n[SQLite3]\nDriver = " + sqliteDriverPath() + "\n";
  for (const auto& alias : aliases_) text += "\n[" + alias + "]\nDriver = " + mariaDbDriverPath() + "\n";
  dir_.write("odbcinst.ini", text);
}

void OdbcDataSources::addDriverAlias(const std::string& name) {
  aliases_.push_back(name);
  writeDrivers();
  touch();
}

void OdbcDataSources::append(const std::string& text) {
  {
    // The inner block closes the stream, which writes out its buffer, before touch() sets the
    // time.
    std::ofstream out(odbcIniPath(), std::ios::app);
    out << text;
  }
  touch();
}

std::string OdbcDataSources::uniqueName(const std::string& base) {
  // One counter serves all bases: "shop" and then "crm" give shop_1 and crm_2.
  return base + "_" + std::to_string(++counter_);
}

std::string OdbcDataSources::addMariaDb(const std::string& base, const std::string& database,
                                        const std::vector<std::pair<std::string, std::string>>& extra) {
  const auto& f = MariaDbFixture::instance();
  const std::string dsn = uniqueName(base);
  // Sessions quote as standard SQL does (a backslash is an ordinary
  // character), like the databases the ODBC back ends are meant for.
  std::string text = "\n[" + dsn + "]\nDriver = MariaDB\nServer = " + f.host() +
                     "\nPort = " + std::to_string(f.port()) + "\nDatabase = " + database +
                     "\nINITSTMT = SET SESSION sql_mode=CONCAT(@@sql_mode,',NO_BACKSLASH_ESCAPES')\n";
  for (const auto& kv : extra) text += kv.first + " = " + kv.second + "\n";
  append(text);
  return dsn;
}

std::string OdbcDataSources::addSqlite(const std::string& base,
                                       const std::vector<std::pair<std::string, std::string>>& extra) {
  const std::string dsn = uniqueName(base);
  std::string text = "\n[" + dsn + "]\nDriver = SQLite3\nDatabase = " + sqliteFile(dsn) + "\n";
  for (const auto& kv : extra) text += kv.first + " = " + kv.second + "\n";
  append(text);
  return dsn;
}

}  // namespace wextest
