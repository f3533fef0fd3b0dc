// The settings of the HTTP API service, read once at start from the
// runtime tree's conf/app.conf.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/HttpServiceShell.h"

namespace TorvikServer {
namespace WexBiz {

struct BizSettings {
  // mysql: one account for the system and the tenant database.
  std::string dbUser;
  std::string dbPassword;  // a secret: never logged
  std::string dbHost = "127.0.0.1";
  uint16_t dbPort = 3306;
  std::string systemDb;  // mysql::mysqldb
  std::string tenantDb;  // mysql::mysqldb_pro; empty: named from sys_saas
  uint64_t dbPoolSize = 60;

  // wexbiz: where the service listens. Clients come through the proxy, so
  // the loopback address is the default.
  std::string listenAddress = "127.0.0.1";
  int listenPort = 8080;
  int threads = 64;
  int logLevel = 2;

  // auth: the token of /goapi and the key clients may be asked for.
  std::string adminToken;
  std::string clientKey;
  // cors: the origins whose pages may read the replies.
  std::vector<std::string> allowOrigins;

  // file: the file server's folder of stored files.
  std::string dataPath;
  // cache: the most bytes of department trees held.
  uint64_t cacheMaxBytes = 256ull << 20;
  // The period of the scheduled clean-up; zero means at every full hour
  // (WEX_TEST_CLEAR_PERIOD_MS shortens it for tests).
  std::chrono::milliseconds clearPeriod{0};

  // Reads the keys of app.conf over the defaults.
  void Read(const WexCommon::AppConf& conf, const std::string& programFolder);
};

}  // namespace WexBiz
}  // namespace TorvikServer
