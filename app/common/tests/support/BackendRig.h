// A system database and tenant databases of their own on the tests' private
// MariaDB, with a SysDataMgr and a DBManager wired to each other and to
// them, for the tests of the backend shell.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "wexutils/Utils.h"

namespace backendtest {

using TorvikServer::WexCommon::DbSettings;
using TorvikServer::WexCommon::DBManager;
using TorvikServer::WexCommon::SqlQuoted;
using TorvikServer::WexCommon::SysDataMgr;
using TorvikServer::WexCommon::SysDataOptions;

// The settings of a database on the tests' server.
inline DbSettings mariaDbSettings(const std::string& dbname, uint64_t pool = 4) {
  const auto& f = wextest::MariaDbFixture::instance();
  DbSettings s;
  s.dbtype = "mariadb";
  s.dbserver = f.host();
  s.dbport = static_cast<uint64_t>(f.port());
  s.dbname = dbname;
  s.dbuser = f.user();
  s.dbpassword = f.password();
  s.dbdsn = "oracle";
  s.dbconnpool = pool;
  return s;
}

// Statements whose values may hold backslashes read them as plain bytes, as
// the pools' sessions do.
inline void execPlain(const wextest::TestDatabase& db, const std::string& sql) {
  db.exec("SET SESSION sql_mode='NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES'; " + sql);
}

// The process's log lines at every level, in a file of the test's own.
class LogCapture {
 public:
  LogCapture() : dir_("backend-log"), path_(dir_.file("log.txt")), out_(path_) {
    TorvikServer::WexUtils::Utils::instance().initLogger(TorvikServer::WexUtils::TRACE, &out_);
  }
  ~LogCapture() {
    TorvikServer::WexUtils::Utils::instance().initLogger(TorvikServer::WexUtils::ERROR, nullptr);
  }
  // Everything logged so far: a marker line is written and waited for, so
  // the lines posted before it are in the file.
  std::string text() {
    const std::string marker = "log-capture-marker-" + std::to_string(++markers_);
    TorvikServer::WexUtils::Utils::instance().writeLog(TorvikServer::WexUtils::ERROR, "%1%", marker);
    std::string content;
    wextest::waitUntil([&] {
      content = wextest::readFile(path_);
      return content.find(marker) != std::string::npos;
    });
    return content;
  }
  bool contains(const std::string& piece) { return text().find(piece) != std::string::npos; }

 private:
  wextest::TempDir dir_;
  std::string path_;
  std::ofstream out_;
  int markers_ = 0;
};

class BackendRig {
 public:
  explicit BackendRig(const SysDataOptions& options = SysDataOptions(), uint64_t pool = 4)
      : system("sys"), sys(options), db(&sys) {
    sys.SetDBManager(&db);
    sys.SetDbSettings(mariaDbSettings(system.name(), pool));
  }

  void changeSettings(const std::function<void(DbSettings&)>& edit) {
    DbSettings s = sys.GetDbSettings();
    edit(s);
    sys.SetDbSettings(s);
  }

  // A tenant database of its own and the tenant's sys_saas row.
  const wextest::TestDatabase& addTenant(const std::string& id, const std::string& name, int status = 1) {
    tenants.push_back(std::make_unique<wextest::TestDatabase>("tn", true));
    const auto& t = *tenants.back();
    addSaasRow(id, name, t.name(), status);
    return t;
  }

  void addSaasRow(const std::string& id, const std::string& name, const std::string& dbname,
                  int status = 1, const std::string& showName = "") {
    execPlain(system, "INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_SHOWNAME, SAAS_STATUS) VALUES (" +
                          SqlQuoted(id) + "," + SqlQuoted(name) + "," + SqlQuoted(dbname) + "," +
                          SqlQuoted(showName) + "," + std::to_string(status) + ")");
  }

  void addServerRow(const std::string& id, const std::string& name, int type, int localPort,
                    int status = 1, const std::string& localIp = "127.0.0.1") {
    execPlain(system,
              "INSERT INTO sys_server (SERVER_ID, SERVER_NAME, SERVER_IP, SERVER_PORT, SERVER_LOCALIP, "
              "SERVER_LOCALPORT, SERVER_TYPE, SERVER_STATUS) VALUES (" +
                  SqlQuoted(id) + "," + SqlQuoted(name) + ",'10.0.0.1',9000," + SqlQuoted(localIp) + "," +
                  std::to_string(localPort) + "," + std::to_string(type) + "," + std::to_string(status) + ")");
  }

  void addSysConfig(const std::string& name, const std::string& value, const std::string& type = "system",
                    int status = 1) {
    execPlain(system, "INSERT INTO sys_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE, CFG_STATUS) VALUES (" +
                          SqlQuoted(name + "-" + std::to_string(++rowCounter_)) + "," + SqlQuoted(name) + "," +
                          SqlQuoted(value) + "," + SqlQuoted(type) + "," + std::to_string(status) + ")");
  }

  static void addImConfig(const wextest::TestDatabase& tenant, const std::string& name,
                          const std::string& value, const std::string& type = "system", int status = 1) {
    static int counter = 0;
    execPlain(tenant, "INSERT INTO im_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE, CFG_STATUS) VALUES (" +
                          SqlQuoted("c" + std::to_string(++counter)) + "," + SqlQuoted(name) + "," +
                          SqlQuoted(value) + "," + SqlQuoted(type) + "," + std::to_string(status) + ")");
  }

  wextest::TestDatabase system;
  std::vector<std::unique_ptr<wextest::TestDatabase>> tenants;
  SysDataMgr sys;
  DBManager db;

 private:
  int rowCounter_ = 0;
};

}  // namespace backendtest
