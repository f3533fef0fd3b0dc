// The service's two databases, "default" (the system database) and "saas"
// (the tenant's), each a connection pool, and the readers of the settings
// kept in them. Every value placed in SQL is quoted (SqlQuoted, with the
// sessions' NO_BACKSLASH_ESCAPES); NULL columns come back as empty text, so
// a query that must tell NULL from empty selects "col IS NULL" beside it.
#pragma once

#include <string>

#include "BizSettings.h"
#include "wexdbio/DBIO.h"

namespace TorvikServer {
namespace WexBiz {

class BizModel {
 public:
  BizModel() = default;
  BizModel(const BizModel&) = delete;
  BizModel& operator=(const BizModel&) = delete;
  ~BizModel();

  // Opens both pools: the system database, then the tenant database named
  // by the settings or, when they leave it empty, "wexdbms_" + the first
  // tenant's saas_name. False (the failure logged and in failure) when the
  // service cannot serve: no tenant name, or one that is no plain
  // identifier.
  bool InitDB(const BizSettings& settings, std::string& failure);
  const std::string& tenantDbName() const { return tenantDbName_; }

  DBIO& system() { return *default_; }
  DBIO& saas() { return *saas_; }

  // A select on a pool; false on failure, with the library's code in error.
  static bool Query(DBIO& db, const std::string& sql, DBIO::Rows& rows, std::string* error = nullptr);

  // "select saas_name from sys_saas limit 1"; false when the query failed
  // or there is no row.
  bool getSAASName(std::string& name, bool& failed);

  // CFG_DATA of the im_config row of the name; the default when there is
  // no row or the value is NULL (or the query failed).
  std::string GetConfigData(const std::string& name, const std::string& defaultValue);
  // The same value as text, empty when there is no row.
  std::string GetConfig(const std::string& name);
  // CFG_DATA of the active im_config row of the name and type; false with
  // the error text when there is none or the query failed.
  bool GetServerConfig(const std::string& name, const std::string& type, std::string& data,
                       std::string& error);
  // CFG_DATA of the sys_config row of the name; false as above.
  bool GetSysConfigDataByname(const std::string& name, std::string& data, std::string& error);

  // The lowest change-record id clients may continue from ("0" when unset).
  std::string GetSyncEndId();
  // The current change-record id: sync_list_id, else the highest sync_id of
  // hs_record_list (GetzSyncId), else "0".
  std::string GetSyncId();
  // failed, when given, tells a failed query from a table without rows.
  std::string GetzSyncId(bool* failed = nullptr);

  // What every department-tree request reads, in one query: the current
  // change-record id (as GetSyncId gives it) and the tenant's server_config
  // text (as GetConfig gives it). failed: a query failed, so neither the
  // id nor the visibility setting is known.
  struct TreeState {
    std::string syncId;
    std::string serverConfig;
    bool failed = false;
  };
  TreeState GetTreeState();

 private:
  bool openPool(DBIOPtr& pool, const BizSettings& settings, const std::string& database);
  // The first column of the first row; false with the reason when the
  // query fails or finds no row.
  static bool firstCell(DBIO& db, const std::string& sql, std::string& data, std::string& error);

  DBIOPtr default_;
  DBIOPtr saas_;
  std::string tenantDbName_;
};

}  // namespace WexBiz
}  // namespace TorvikServer
