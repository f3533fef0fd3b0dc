#include "common/BackendStart.h"

#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

bool InitBackendDatabases() {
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
  return true;
}

}  // namespace WexCommon
}  // namespace TorvikServer
