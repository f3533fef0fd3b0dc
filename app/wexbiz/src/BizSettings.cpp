/*
 * Copies the service's settings out of app.conf in one pass, holding the numbers read from it
 * between fixed limits before they are narrowed to their fields' types; dbPoolSize is not read
 * here and keeps its default.
 */
#include "BizSettings.h"

#include <algorithm>

#include "common/ServerImpl.h"

namespace TorvikServer {
namespace WexBiz {

void BizSettings::Read(const WexCommon::AppConf& conf, const std::string& programFolder) {
  dbUser = conf.Get("mysql", "mysqluser");
  dbPassword = conf.Get("mysql", "mysqlpass");
  dbHost = conf.Get("mysql", "mysqlurls", "127.0.0.1");
  dbPort = static_cast<uint16_t>(std::clamp<int64_t>(conf.GetInt("mysql", "mysqlport", 3306), 0, 65535));
  systemDb = conf.Get("mysql", "mysqldb");
  tenantDb = conf.Get("mysql", "mysqldb_pro");

  listenAddress = conf.Get("wexbiz", "address", "127.0.0.1");
  listenPort = static_cast<int>(std::clamp<int64_t>(conf.GetInt("wexbiz", "port", 8080), 0, 65535));
  threads = static_cast<int>(std::clamp<int64_t>(conf.GetInt("wexbiz", "threads", 64), 4, 1024));
  logLevel = static_cast<int>(std::clamp<int64_t>(conf.GetInt("wexbiz", "log_level", 2), 1, 5));

  adminToken = conf.Get("auth", "admin_token");
  clientKey = conf.Get("auth", "client_key");
  allowOrigins = conf.GetList("cors", "allow_origins");

  dataPath = conf.Get("file", "data_path", programFolder + "/../data/file");
  // The limit is written in megabytes and kept in bytes: 256 becomes 256 << 20 = 268435456. The
  // clamp to 1 << 20 megabytes keeps the shifted value at 2^40 or less, well inside 64 bits.
  cacheMaxBytes =
      static_cast<uint64_t>(std::clamp<int64_t>(conf.GetInt("cache", "max_mb", 256), 1, 1 << 20)) << 20;
  clearPeriod = std::chrono::milliseconds(WexCommon::testPeriodMillis("WEX_TEST_CLEAR_PERIOD_MS"));
}

}  // namespace WexBiz
}  // namespace TorvikServer
