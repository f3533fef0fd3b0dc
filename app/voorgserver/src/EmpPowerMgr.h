// A tenant's function permissions and add-in grants (table hs_power), read
// once with the tenant's directory and held by its container: grantees by
// type (EmpTypePowerMgr), and two maps of who may use which add-in. Readers
// get shared type managers, copied records and copied sets; no operation
// holds two of these locks at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EmpAllPower.h"

namespace TorvikServer {
namespace WexCommon {
class DBManager;
}
namespace VOOrgServer {

// All grantees of one EMP_TYPE.
class EmpTypePowerMgr {
 public:
  explicit EmpTypePowerMgr(std::string empType = "");
  virtual ~EmpTypePowerMgr();
  EmpTypePowerMgr(const EmpTypePowerMgr&) = delete;
  EmpTypePowerMgr& operator=(const EmpTypePowerMgr&) = delete;

  const std::string& GetEmpType() const { return EMP_TYPE; }
  // A new record copied from the stored one (its own EMP_ID and map, the
  // function types shared), or empty when the upper-cased id is not stored.
  EmpAllPowerPtr GetEmpAllPower(const std::string& empId);
  // Stores it under its upper-cased EMP_ID, replacing an earlier one.
  void AddEmpAllPower(const EmpAllPowerPtr& power);

  const std::string EMP_TYPE;

 private:
  std::mutex mutex_;
  std::map<std::string, EmpAllPowerPtr> powers_;
};

using EmpTypePowerMgrPtr = std::shared_ptr<EmpTypePowerMgr>;
using EmpIdSet = std::set<std::string>;

class EmpPowerMgr {
 public:
  // A null database manager means DBManager::instance() (tests pass their
  // own).
  explicit EmpPowerMgr(WexCommon::DBManager* db = nullptr);
  virtual ~EmpPowerMgr();
  EmpPowerMgr(const EmpPowerMgr&) = delete;
  EmpPowerMgr& operator=(const EmpPowerMgr&) = delete;

  // The tenant whose database the loads read.
  void SetSsid(const std::string& ssid);
  std::string GetSsid();

  // Reads all of hs_power: client rows into the type managers, add-in rows
  // into both add-in maps. False when the query fails or a row is short
  // (the rows before it stay).
  bool LoadPowerData();
  // One grantee's client rows from the database, the cache untouched;
  // empty when the query fails or finds nothing.
  EmpAllPowerPtr LoadEmpPowerDB(const std::string& empType, const std::string& empId);
  // The grantees (EMP_ID as stored) of every row naming the add-in; false
  // when the query fails or a row is short.
  bool LoadAddinAceDB(const std::string& addinId, EmpIdSet& empIds);
  // Rebuilds the add-in's entries in both maps from the database. The
  // grantees are read first and both maps change in one locked step, so a
  // failed read changes nothing (false) and no reader sees the maps
  // disagree.
  bool UpdateAddinAce(const std::string& addinId);
  // The add-in's entry and, whatever its spelling, the add-in in each of
  // its grantees' sets, in one locked step.
  void RemoveAddinGrants(const std::string& addinId);

  EmpTypePowerMgrPtr GetEmpTypePowerMgr(const std::string& empType);
  void AddEmpTypePowerMgr(const EmpTypePowerMgrPtr& manager);

  // The add-in maps: upper-cased add-in id to employee ids, upper-cased
  // employee id to add-in ids; the ids inside the sets as given.
  void AddAddinEmp(const std::string& addinId, const std::string& empId);
  void AddEmpAddin(const std::string& empId, const std::string& addinId);
  // Exact match inside the set; the entry stays when its set empties.
  void RemoveAddinEmp(const std::string& addinId, const std::string& empId);
  void RemoveEmpAddin(const std::string& empId, const std::string& addinId);
  void RemoveAddin(const std::string& addinId);
  void RemoveEmp(const std::string& empId);
  // Clear the set, then copy the entry's set when there is one; the result
  // tells whether there was an entry.
  bool GetAddinEmps(const std::string& addinId, EmpIdSet& empIds);
  bool GetEmpAddins(const std::string& empId, EmpIdSet& addinIds);

 private:
  // Files one client row into the record, its function type found or made.
  static void addClientRow(EmpAllPower& record, const std::vector<std::string>& row);

  // One hs_power row naming an add-in: the grantee and the add-in id, both
  // as stored.
  struct AddinGrant {
    std::string empId;
    std::string addinId;
  };
  bool loadAddinGrants(const std::string& addinId, std::vector<AddinGrant>& grants);
  // Under mutex_: the add-in, in any spelling, out of one grantee's set, and
  // out of the sets of the grantees its entry (upper-cased key) lists.
  void dropAddinOf(const std::string& empId, const std::string& addinId);
  void dropAddinGrantees(const std::string& key, const std::string& addinId);
  using IdSetMap = std::map<std::string, EmpIdSet>;
  void insertId(IdSetMap& map, const std::string& key, const std::string& id);
  void eraseId(IdSetMap& map, const std::string& key, const std::string& id);
  void eraseEntry(IdSetMap& map, const std::string& key);
  bool copyIds(const IdSetMap& map, const std::string& key, EmpIdSet& out);
  WexCommon::DBManager& db() const;

  WexCommon::DBManager* db_;
  std::mutex mutex_;
  std::map<std::string, EmpTypePowerMgrPtr> typeMgrs_;
  IdSetMap addinEmps_;
  IdSetMap empAddins_;
  std::string ssid_;
};

using EmpPowerMgrPtr = std::shared_ptr<EmpPowerMgr>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
