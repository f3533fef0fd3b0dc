// The database settings file system.ini that every backend with a database
// reads at start, before its own settings file. Each server keeps its own
// start order; a server whose own file carries ConnPoolSize replaces the
// pool size afterwards (SysDataMgr::SetDbConnPool).
#pragma once

#include <string>

#include "common/SysDataMgr.h"

namespace TorvikServer {
namespace WexCommon {

// The top-level keys of the file, with their defaults: DBType "mysql",
// DBServer "localhost", DBPort 3306, DBName "wexdb", DBUser "root",
// DBPassword empty, DBDsn "oracle", DBPoolSize the pool thread count,
// DBTenantPassword empty (Oracle tenant schemas then log on with their
// database name), TenantThreadShare 50 (percent), TenantWaitLimit 10000,
// TenantWaitBytes 64 MiB, KeylessWaitLimit 2000, KeylessWaitBytes 8 MiB. A
// number that does not read as a whole number takes its default. False
// when the file is missing or unreadable; nothing is written back.
bool ReadSystemIni(const std::string& path, DbSettings& settings);

// ReadSystemIni of <configPath>/system.ini into the manager's settings.
bool LoadSystemIni(const std::string& configPath, SysDataMgr& sysData);

}  // namespace WexCommon
}  // namespace TorvikServer
