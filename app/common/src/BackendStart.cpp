/*
 * Brings up the databases of a backend and then divides the request handlers among tenants. The
 * limits come from settings in SysDataMgr, and the two functions at the end tell the network layer
 * which partition a request belongs to and whether that partition's database is stalled.
 */
#include "common/BackendStart.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexnetio/Frame.h"
#include "wexnetio/NetIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

// The steps run in a fixed order, and the first failure is logged and ends the start, so no
// partitions are set without databases.
bool InitBackendDatabases(WexNetIO::PartitionKey key) {
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  DBManager& db = DBManager::instance();
  if (!db.InitDBManager()) {
    utils.writeLog(WexUtils::ERROR, "db_manager_.InitDBManager Error");
    return false;
  }
  if (!SysDataMgr::instance().InitData()) {
    utils.writeLog(WexUtils::ERROR, "sysdata_mgr_.InitData Error");
    return false;
  }
  if (!db.InitSaasDBManager()) {
    utils.writeLog(WexUtils::ERROR, "db_manager_.InitSaasDBManager Error");
    return false;
  }
  const DbSettings settings = SysDataMgr::instance().GetDbSettings();
  WexNetIO::PartitionLimits limits;
  // Capped at 100 while still 64 bits wide, so 300 becomes 100 and a huge value cannot wrap to a
  // small one.
  limits.sharePercent = static_cast<unsigned>(std::min<uint64_t>(settings.tenantthreadshare, 100));
  limits.waitJobs = static_cast<std::size_t>(settings.tenantwaitlimit);
  limits.waitBytes = static_cast<std::size_t>(settings.tenantwaitbytes);
  limits.keylessJobs = static_cast<std::size_t>(settings.keylesswaitlimit);
  limits.keylessBytes = static_cast<std::size_t>(settings.keylesswaitbytes);
  // An empty key function selects tenantPartition.
  WexNetIO::NetIO::instance().setHandlerPartitions(key ? std::move(key) : tenantPartition, limits, tenantStalled);
  return true;
}

std::string tenantPartition(const WexNetIO::RequestBuffer& request) {
  auto it = request.headers_.find("_ssid_");
  if (it == request.headers_.end()) return std::string();
  // Upper case puts "ab1" and "AB1" into one partition; a request without the header gets the
  // empty key.
  std::string key = it->second;
  ToUpperInPlace(key);
  return key;
}

bool tenantStalled(const std::string& key) {
  const DBIOPtr db = DBManager::instance().GetSaasDBIO(key);
  // A key without a database counts as not stalled.
  return db && db->stalled();
}

}  // namespace WexCommon
}  // namespace TorvikServer
