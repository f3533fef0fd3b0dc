#include "common/SystemIni.h"

#include "common/ServerConfig.h"
#include "wexdbio/DBIO.h"
#include "wexdiskio/DiskIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

bool ReadSystemIni(const std::string& path, DbSettings& settings) {
  WexUtils::Utils& utils = WexUtils::Utils::instance();
  // The settings tree reads a missing file as an empty one; a backend must
  // not start against built-in database settings it was never given.
  if (!utils.isFile(path)) return false;
  if (!WexDiskIO::DiskIO::instance().loadIniFile(path)) return false;
  DbSettings s;
  s.dbtype = readSettingText("DBType", "mysql");
  s.dbserver = readSettingText("DBServer", "localhost");
  s.dbport = readSettingNumber("DBPort", 3306);
  s.dbname = readSettingText("DBName", "wexdb");
  s.dbuser = readSettingText("DBUser", "root");
  s.dbpassword = readSettingText("DBPassword", "");
  s.dbdsn = readSettingText("DBDsn", "oracle");
  s.dbconnpool = readSettingNumber("DBPoolSize", utils.threadNumber());
  s.dbtenantpassword = readSettingText("DBTenantPassword", "");
  s.tenantthreadshare = readSettingNumber("TenantThreadShare", s.tenantthreadshare);
  s.tenantwaitlimit = readSettingNumber("TenantWaitLimit", s.tenantwaitlimit);
  s.tenantwaitbytes = readSettingNumber("TenantWaitBytes", s.tenantwaitbytes);
  s.keylesswaitlimit = readSettingNumber("KeylessWaitLimit", s.keylesswaitlimit);
  s.keylesswaitbytes = readSettingNumber("KeylessWaitBytes", s.keylesswaitbytes);
  settings = s;
  return true;
}

bool LoadSystemIni(const std::string& configPath, SysDataMgr& sysData) {
  DbSettings s;
  if (!ReadSystemIni(configPath + "/system.ini", s)) return false;
  sysData.SetDbSettings(s);
  // Seconds a statement may wait to be taken and to be answered before its
  // connection is given up (0: the library's default).
  DBIO::setStatementTimeouts(static_cast<unsigned>(readSettingNumber("DBReadTimeout", 30)),
                             static_cast<unsigned>(readSettingNumber("DBWriteTimeout", 30)));
  // Milliseconds a pool whose connections are all out may give none back
  // before its callers fail at once instead of waiting for one.
  DBIO::setPoolStallPeriod(static_cast<unsigned>(readSettingNumber("DBPoolStallMs", 2000)));
  return true;
}

}  // namespace WexCommon
}  // namespace TorvikServer
