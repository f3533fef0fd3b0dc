/*
 * Loads one tenant's permission rows and serves them from memory: client rows become records
 * grouped by grantee type, add-in rows fill two maps that mirror each other. SetSsid has to come
 * before a load, because the queries are addressed to that tenant. Queries run with no lock held,
 * and the cache is changed afterwards in short locked steps. Map keys are upper-cased, so lookups
 * ignore case while the ids inside the sets keep their spelling.
 */
#include "EmpPowerMgr.h"

#include <iterator>
#include <utility>

#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

using WexCommon::DBManager;
using WexCommon::EscapeSqlQuote;
using WexCommon::ParseLeadingInt;

// The enum holds positions in kSelect's column list, so the list, the enum and this count change
// together. Loads compare a row's size with the count before indexing it.
constexpr std::size_t kColumns = 7;  // GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE, POWER_VALUE_TYPE
enum Column { kGid, kEmpId, kEmpType, kFunName, kFunType, kPowerValue, kPowerValueType };

const char* const kSelect =
    "SELECT GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE, POWER_VALUE_TYPE "
    "FROM hs_power";

std::string upper(const std::string& text) { return WexUtils::Utils::instance().toUpper(text); }

bool isNoCase(const std::string& text, const char* word) {
  return WexUtils::Utils::instance().compareNoCase(text, word) == 0;
}

}  // namespace

// ---- EmpTypePowerMgr -------------------------------------------------------

EmpTypePowerMgr::EmpTypePowerMgr(std::string empType) : EMP_TYPE(std::move(empType)) {}

EmpTypePowerMgr::~EmpTypePowerMgr() = default;

// The caller gets its own record, so adding a function type to it does not touch the stored map
// until AddEmpAllPower puts the record back.
EmpAllPowerPtr EmpTypePowerMgr::GetEmpAllPower(const std::string& empId) {
  const std::string key = upper(empId);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = powers_.find(key);
  if (found == powers_.end() || !found->second) return nullptr;
  auto copy = std::make_shared<EmpAllPower>();
  copy->Assign(*found->second);
  return copy;
}

void EmpTypePowerMgr::AddEmpAllPower(const EmpAllPowerPtr& power) {
  if (!power) return;
  const std::string key = upper(power->EMP_ID);
  std::lock_guard<std::mutex> lock(mutex_);
  // The pointer itself is kept, not a copy, so a caller that goes on changing the record changes
  // the cached one without the lock.
  powers_[key] = power;
}

// ---- EmpPowerMgr -----------------------------------------------------------

EmpPowerMgr::EmpPowerMgr(DBManager* db) : db_(db) {}

DBManager& EmpPowerMgr::db() const { return db_ ? *db_ : DBManager::instance(); }

EmpPowerMgr::~EmpPowerMgr() = default;

void EmpPowerMgr::SetSsid(const std::string& ssid) {
  std::lock_guard<std::mutex> lock(mutex_);
  ssid_ = ssid;
}

// Returned by value, so the lock is already released when a load passes the result to its query.
std::string EmpPowerMgr::GetSsid() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ssid_;
}

// The caller has checked the row's length. A new type is filed before its item, which works
// because record and caller share the one object: of two rows with the same type, the first
// creates it and the second finds it.
void EmpPowerMgr::addClientRow(EmpAllPower& record, const std::vector<std::string>& row) {
  EmpFunTypePtr type = record.GetFunType(row[kFunType]);
  if (!type) {
    type = std::make_shared<EmpFunType>(row[kFunType]);
    record.AddFunType(type);
  }
  type->AddFunItem(std::make_shared<EmpFunItem>(row[kGid], row[kFunName], row[kPowerValue],
                                                ParseLeadingInt(row[kPowerValueType])));
}

// Merges into what is already held, clearing nothing first. Rows whose FUN_TYPE is neither client
// nor addin are skipped, and an empty table counts as success.
bool EmpPowerMgr::LoadPowerData() {
  DBIO::Rows rows;
  if (!db().SelectData(GetSsid(), kSelect, rows)) return false;
  for (const auto& row : rows) {
    if (row.size() < kColumns) return false;
    if (isNoCase(row[kFunType], "client")) {
      EmpTypePowerMgrPtr typeMgr = GetEmpTypePowerMgr(row[kEmpType]);
      if (!typeMgr) {
        typeMgr = std::make_shared<EmpTypePowerMgr>(row[kEmpType]);
        AddEmpTypePowerMgr(typeMgr);
      }
      EmpAllPowerPtr record = typeMgr->GetEmpAllPower(row[kEmpId]);
      if (!record) record = std::make_shared<EmpAllPower>(row[kEmpId]);
      // The record is a copy sharing its function types with the stored
      // one, so the item lands in the stored type too; stored back, the
      // record carries a type made just now as well.
      addClientRow(*record, row);
      typeMgr->AddEmpAllPower(record);
    } else if (isNoCase(row[kFunType], "addin")) {
      // Both directions are filed, since readers ask by add-in as well as by employee: a grant of
      // P1 to u7 puts u7 under P1 and P1 under U7.
      AddAddinEmp(row[kFunName], row[kEmpId]);
      AddEmpAddin(row[kEmpId], row[kFunName]);
    }
  }
  return true;
}

EmpAllPowerPtr EmpPowerMgr::LoadEmpPowerDB(const std::string& empType, const std::string& empId) {
  const std::string statement = std::string(kSelect) + " WHERE EMP_ID = '" + EscapeSqlQuote(empId) +
                                "' AND EMP_TYPE = '" + EscapeSqlQuote(empType) +
                                "' AND FUN_TYPE = 'client'";
  DBIO::Rows rows;
  if (!db().SelectData(GetSsid(), statement, rows) || rows.empty()) return nullptr;
  auto record = std::make_shared<EmpAllPower>(empId);
  for (const auto& row : rows) {
    // A short row ends the reading but keeps the items filed so far, unlike the other loads, which
    // report failure.
    if (row.size() < kColumns) break;
    addClientRow(*record, row);
  }
  return record;
}

bool EmpPowerMgr::LoadAddinAceDB(const std::string& addinId, EmpIdSet& empIds) {
  empIds.clear();
  std::vector<AddinGrant> grants;
  if (!loadAddinGrants(addinId, grants)) return false;
  // A set, so an employee named by several rows appears once.
  for (auto& grant : grants) empIds.insert(std::move(grant.empId));
  return true;
}

bool EmpPowerMgr::loadAddinGrants(const std::string& addinId, std::vector<AddinGrant>& grants) {
  grants.clear();
  const std::string statement =
      std::string(kSelect) + " WHERE FUN_NAME = '" + EscapeSqlQuote(addinId) + "'";
  DBIO::Rows rows;
  if (!db().SelectData(GetSsid(), statement, rows)) return false;
  for (const auto& row : rows) {
    if (row.size() < kColumns) return false;
    grants.push_back({row[kEmpId], row[kFunName]});
  }
  return true;
}

bool EmpPowerMgr::UpdateAddinAce(const std::string& addinId) {
  std::vector<AddinGrant> grants;
  // Read before the lock is taken: loadAddinGrants calls GetSsid, which locks the same
  // non-recursive mutex and would deadlock under it.
  if (!loadAddinGrants(addinId, grants)) return false;
  const std::string key = upper(addinId);
  std::lock_guard<std::mutex> lock(mutex_);
  // A grantee's set keeps the add-in id as its rows spell it, which the
  // command's id may differ from in case: every spelling is taken out, so
  // a revoked grant does not stay and a kept one is listed once, in the
  // spelling the add-in list (258) gives too.
  dropAddinGrantees(key, addinId);
  EmpIdSet fresh;
  // Covers grantees the old entry did not list but whose sets may already hold the add-in in
  // another spelling.
  for (const AddinGrant& grant : grants) dropAddinOf(grant.empId, addinId);
  for (AddinGrant& grant : grants) {
    empAddins_[upper(grant.empId)].insert(std::move(grant.addinId));
    // The employee id is moved only here, after it has served as the key above.
    fresh.insert(std::move(grant.empId));
  }
  // An add-in left without rows keeps an empty entry.
  addinEmps_[key] = std::move(fresh);
  return true;
}

// Scans the whole set because its order is case-sensitive: for plug1, both Plug1 and PLUG1 must
// go, and a lookup would find neither. Takes no lock, as its callers already hold mutex_.
void EmpPowerMgr::dropAddinOf(const std::string& empId, const std::string& addinId) {
  const auto emp = empAddins_.find(upper(empId));
  if (emp == empAddins_.end()) return;
  for (auto it = emp->second.begin(); it != emp->second.end();)
    it = isNoCase(*it, addinId.c_str()) ? emp->second.erase(it) : std::next(it);
}

void EmpPowerMgr::dropAddinGrantees(const std::string& key, const std::string& addinId) {
  const auto old = addinEmps_.find(key);
  if (old != addinEmps_.end())
    for (const std::string& empId : old->second) dropAddinOf(empId, addinId);
}

void EmpPowerMgr::RemoveAddinGrants(const std::string& addinId) {
  const std::string key = upper(addinId);
  std::lock_guard<std::mutex> lock(mutex_);
  // Grantees first, then the entry, since the entry is the only list of whose sets to visit.
  dropAddinGrantees(key, addinId);
  addinEmps_.erase(key);
}

EmpTypePowerMgrPtr EmpPowerMgr::GetEmpTypePowerMgr(const std::string& empType) {
  const std::string key = upper(empType);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = typeMgrs_.find(key);
  return found == typeMgrs_.end() ? nullptr : found->second;
}

void EmpPowerMgr::AddEmpTypePowerMgr(const EmpTypePowerMgrPtr& manager) {
  if (!manager) return;
  const std::string key = upper(manager->EMP_TYPE);
  std::lock_guard<std::mutex> lock(mutex_);
  typeMgrs_[key] = manager;
}

// The two add-in maps differ only in which id is the key.
void EmpPowerMgr::insertId(IdSetMap& map, const std::string& key, const std::string& id) {
  const std::string upperKey = upper(key);
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the entry when the key is new; adding an id already present changes nothing.
  map[upperKey].insert(id);
}

void EmpPowerMgr::eraseId(IdSetMap& map, const std::string& key, const std::string& id) {
  const std::string upperKey = upper(key);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = map.find(upperKey);
  // The emptied set stays in the map, so copyIds still answers true for this key, with no ids.
  if (found != map.end()) found->second.erase(id);
}

void EmpPowerMgr::eraseEntry(IdSetMap& map, const std::string& key) {
  const std::string upperKey = upper(key);
  std::lock_guard<std::mutex> lock(mutex_);
  map.erase(upperKey);
}

bool EmpPowerMgr::copyIds(const IdSetMap& map, const std::string& key, EmpIdSet& out) {
  out.clear();
  const std::string upperKey = upper(key);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = map.find(upperKey);
  if (found == map.end()) return false;
  // Copied under the lock, so the caller can walk the result while other threads change the map.
  out = found->second;
  return true;
}

void EmpPowerMgr::AddAddinEmp(const std::string& addinId, const std::string& empId) {
  insertId(addinEmps_, addinId, empId);
}

void EmpPowerMgr::AddEmpAddin(const std::string& empId, const std::string& addinId) {
  insertId(empAddins_, empId, addinId);
}

void EmpPowerMgr::RemoveAddinEmp(const std::string& addinId, const std::string& empId) {
  eraseId(addinEmps_, addinId, empId);
}

void EmpPowerMgr::RemoveEmpAddin(const std::string& empId, const std::string& addinId) {
  eraseId(empAddins_, empId, addinId);
}

// Clears one direction only: employees' sets still name the add-in. RemoveAddinGrants clears both.
void EmpPowerMgr::RemoveAddin(const std::string& addinId) { eraseEntry(addinEmps_, addinId); }

void EmpPowerMgr::RemoveEmp(const std::string& empId) { eraseEntry(empAddins_, empId); }

bool EmpPowerMgr::GetAddinEmps(const std::string& addinId, EmpIdSet& empIds) {
  return copyIds(addinEmps_, addinId, empIds);
}

bool EmpPowerMgr::GetEmpAddins(const std::string& empId, EmpIdSet& addinIds) {
  return copyIds(empAddins_, empId, addinIds);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
