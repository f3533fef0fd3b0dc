// The administration changed a side list of the tenant: brands and the
// users who carry them, add-ins, apps, security levels and the users who
// hold them, positions. A change of what a user carries restamps him, so
// clients that sync by modify date fetch him again. Several log texts name
// another operation than the one that writes them: the administration's
// tools look for them as they stand. The rows are read before the tenant's
// change lock is taken for the cache edits.
#include <algorithm>

#include "AdministrationGate.h"
#include "DirectoryRows.h"
#include "DirectoryPeriods.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using namespace DirectoryRows;
using WexCommon::SqlQuoted;
using WexUtils::ERROR;

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

// The ids of a ";"-separated list; empty pieces name nobody.
std::vector<std::string> idList(const std::string& ids) {
  std::vector<std::string> out;
  for (auto& id : utils().splitString(ids, ";"))
    if (!id.empty()) out.push_back(std::move(id));
  return out;
}

// Users restamped per hold of the change lock, and per statement of their
// modify date: a request waits at most for one batch's cache edits.
constexpr std::size_t kRestampBatch = 200;

}  // namespace

// The users' share of a side-list change, a batch at a time: the change
// applied to a copy of each, his element rebuilt, his modify date set to
// the batch's time, his departments refreshed, all under the change lock;
// then the batch's modify dates in hs_user, outside it. A user not cached is
// skipped; a failed database write still leaves the cache stamped.
// Requests change users between batches: each batch takes its time once it
// holds the change lock, after every change made before it, and stamps each
// user above his modify date even where that date is at or past this
// server's clock (written by a server whose clock runs ahead, or before the
// clock was stepped back), so a client that synced after that date still
// fetches the restamped user.
template <typename Change>
void UserMgr::restampUsers(MaintenanceLock& held, const UserListItemPtr& tenant,
                           const std::vector<std::string>& userIds, Change&& change) {
  for (std::size_t from = 0; from < userIds.size(); from += kRestampBatch) {
    if (from > 0) waitAtAdministrationGate();
    const std::size_t to = std::min(userIds.size(), from + kRestampBatch);
    std::vector<UserItemPtr> users;
    std::vector<std::string> stamped;
    held.changes.lock();
    const int64_t now = directoryNowMicros();
    for (std::size_t i = from; i < to; ++i) {
      const UserItemPtr user = tenant->GetUserItem(userIds[i], true);
      if (!user) continue;
      change(*user);
      user->SetModifyDate(std::max(now, user->GetModifyDate() + 1));
      user->GenUserXmlData();
      tenant->AddUserItem(user);
      users.push_back(user);
      stamped.push_back(user->UserID());
    }
    UpdateOrgMemberUsers(tenant, users);
    held.changes.unlock();
    updateModifyDates(tenant->GetSSID(), stamped, now);
  }
}

// A row whose date is at or past the batch's (written by another server, or
// by a request meanwhile) goes one microsecond, the column's unit, past it.
bool UserMgr::updateModifyDates(const std::string& ssid, const std::vector<std::string>& userIds,
                                int64_t modifyDate) {
  if (userIds.empty()) return true;
  std::string in;
  for (const auto& id : userIds) in += (in.empty() ? "" : ", ") + SqlQuoted(id);
  const std::string stamp = std::to_string(modifyDate);
  return db().UpdateData(ssid, "UPDATE hs_user SET USER_MODIFY_DATE = GREATEST(" + stamp +
                                   ", USER_MODIFY_DATE + 1) WHERE USER_ID IN (" + in + ")");
}

// ---- brands ---------------------------------------------------------------------------------------

bool UserMgr::GetBrandInfoDB(const std::string& ssid, const std::string& brandId, const BrandItemPtr& brand) const {
  if (!brand) return false;
  DBIO::Rows rows;
  if (!db().SelectData(ssid,
                       std::string("SELECT ") + kBrandColumns + " FROM hs_brand WHERE BRAND_ID = " + SqlQuoted(brandId),
                       rows) ||
      rows.empty())
    return false;
  for (const auto& row : rows) {
    if (row.size() < kBrandColumnCount) return false;
    fillBrand(*brand, row);
  }
  return true;
}

bool UserMgr::UpdateCacheBrandInfo(const std::string& ssid, const std::string& brandId) {
  if (ssid.empty() || brandId.empty()) {
    utils().writeLog(ERROR, "UpdateCacheUserInfo: strSSID or strUserID empty,strSSID=%1%,strUserID=%2%", ssid,
                     brandId);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  // An existing brand keeps its users: brands change only under the
  // maintenance lock, so its copy may wait for the read.
  BrandItemPtr brand = tenant->GetBrandItem(brandId, true);
  if (!brand) brand = std::make_shared<BrandItem>();
  if (!GetBrandInfoDB(ssid, brandId, brand)) return false;
  held.changes.lock();
  tenant->AddBrandItem(brand);
  return true;
}

bool UserMgr::RemoveCacheBrandInfo(const std::string& ssid, const std::string& brandId) {
  if (ssid.empty() || brandId.empty()) {
    utils().writeLog(ERROR, "RemoveCacheBrandInfo: strSSID or strBrandID empty,strSSID=%1%,strUserID=%2%", ssid,
                     brandId);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  const BrandItemPtr brand = tenant ? tenant->GetBrandItem(brandId, true) : BrandItemPtr();
  if (!brand) return false;
  IdSet users;
  brand->GetUsers(users);
  restampUsers(held, tenant, {users.begin(), users.end()}, [&](UserItem& u) { u.RemoveBrandId(brandId); });
  held.changes.lock();
  tenant->RemoveBrandItem(brandId);
  return true;
}

bool UserMgr::AddBrandUser(const std::string& ssid, const std::string& brandId, const std::string& userIds) {
  return changeBrandUsers(ssid, brandId, userIds, true);
}

bool UserMgr::RemoveBrandUser(const std::string& ssid, const std::string& brandId, const std::string& userIds) {
  return changeBrandUsers(ssid, brandId, userIds, false);
}

bool UserMgr::changeBrandUsers(const std::string& ssid, const std::string& brandId, const std::string& userIds,
                               bool add) {
  if (ssid.empty() || brandId.empty() || userIds.empty()) {
    utils().writeLog(ERROR, "RemoveCacheBrandInfo: strSSID or strBrandID empty,strSSID=%1%,strUserID=%2%", ssid,
                     brandId);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  const BrandItemPtr brand = tenant ? tenant->GetBrandItem(brandId, true) : BrandItemPtr();
  if (!brand) return false;
  const auto ids = idList(userIds);
  restampUsers(held, tenant, ids, [&](UserItem& u) {
    if (add) {
      u.AddBrandId(brandId);
    } else {
      u.RemoveBrandId(brandId);
    }
  });
  // A user not cached is still listed on the brand (or taken off it).
  for (const auto& userId : ids) {
    if (add) {
      brand->AddUser(userId);
    } else {
      brand->RemoveUser(userId);
    }
  }
  held.changes.lock();
  tenant->AddBrandItem(brand);
  return true;
}

// ---- add-ins ----------------------------------------------------------------------------------------

bool UserMgr::GetAddinInfoDB(const std::string& ssid, const std::string& addinId, AddinItemPtr& out) const {
  DBIO::Rows rows;
  // Whatever its status: a disabled add-in is stored with its status.
  if (!db().SelectData(
          ssid, std::string("SELECT ") + kAddinColumns + " FROM im_app_addin WHERE ADDIN_ID = " + SqlQuoted(addinId),
          rows) ||
      rows.empty())
    return false;
  for (const auto& row : rows) {
    out = std::make_shared<AddinItem>();
    if (row.size() < kAddinColumnCount) return false;
    fillAddin(*out, row);
  }
  return true;
}

bool UserMgr::UpdateCacheAddinInfo(const std::string& ssid, const std::string& addinId) {
  if (ssid.empty() || addinId.empty()) {
    utils().writeLog(ERROR, "RemoveCacheUserInfo: strSSID or strUserID empty,strSSID=%1%,strUserID=%2%", ssid,
                     addinId);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  AddinItemPtr addin;
  if (!GetAddinInfoDB(ssid, addinId, addin)) return false;
  held.changes.lock();
  // Its grants stay as they are: 1064 reloads them.
  tenant->AddAddinItem(addin);
  return true;
}

bool UserMgr::RemoveCacheAddinInfo(const std::string& ssid, const std::string& addinId) {
  if (ssid.empty() || addinId.empty()) {
    utils().writeLog(ERROR, "RemoveCacheUserInfo: strSSID or strAddinID empty,strSSID=%1%,strUserID=%2%", ssid,
                     addinId);
    return false;
  }
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  // The grants name the add-in as stored: a cached add-in gives that id.
  const AddinItemPtr cached = tenant->GetAddinItem(addinId);
  tenant->RemoveAddinItem(addinId);
  tenant->RemoveAddinPowers(cached ? cached->GetAddinId() : addinId);
  return true;
}

bool UserMgr::UpdateCacheAddinRoleAce(const std::string& ssid, const std::string& addinId) {
  if (ssid.empty() || addinId.empty()) {
    utils().writeLog(ERROR, "UpdateCacheRoleDeptAce: SSID or RoleID empty, SSID=%1%, strAddinID=%2%", ssid,
                     addinId);
    return false;
  }
  // The grants have a lock of their own, which the manager takes only
  // once the rows are read; no request changes them.
  const auto maintenance = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  const EmpPowerMgrPtr powers = tenant ? tenant->GetEmpPowerMgr() : EmpPowerMgrPtr();
  if (!powers) return false;
  powers->UpdateAddinAce(addinId);
  return true;
}

// ---- apps ---------------------------------------------------------------------------------------------

bool UserMgr::UpdateCacheAppInfo(const std::string& ssid, const std::string& appId) {
  if (ssid.empty() || appId.empty()) {
    utils().writeLog(ERROR, "RemoveCacheUserInfo: strSSID or strAppID empty,strSSID=%1%,strAppID=%2%", ssid, appId);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  DBIO::Rows rows;
  if (!db().SelectData(ssid, std::string("SELECT ") + kAppColumns + " FROM im_app WHERE APP_ID = " + SqlQuoted(appId),
                       rows) ||
      rows.empty() || rows[0].size() < kAppColumnCount)
    return false;
  AppItem app;
  fillApp(app, rows[0]);
  held.changes.lock();
  tenant->AddAppItem(app);
  return true;
}

bool UserMgr::RemoveCacheAppInfo(const std::string& ssid, const std::string& appId) {
  if (ssid.empty() || appId.empty()) {
    utils().writeLog(ERROR, "RemoveCacheUserInfo: strSSID or strAppID empty,strSSID=%1%,strUserID=%2%", ssid, appId);
    return false;
  }
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  tenant->RemoveAppItem(appId);
  return true;
}

// ---- security levels ----------------------------------------------------------------------------------

bool UserMgr::AddSecLevel(const std::string& ssid, const std::string& level) {
  if (ssid.empty() || level.empty()) {
    utils().writeLog(ERROR, "AddSecLevel: strSSID or strSecLevel empty,strSSID=%1%,strSecLevel=%2%", ssid, level);
    return false;
  }
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  // Replaces a level of that id with its users; the users keep the level
  // in their own sets.
  auto item = std::make_shared<SecItem>();
  item->SetSecLevel(level);
  item->SetSecStatus(1);
  tenant->AddSecItem(item);
  return true;
}

bool UserMgr::DisDelSecLevel(const std::string& ssid, const std::string& level) {
  return changeSecLevel(ssid, level, 2);
}

bool UserMgr::DisDelSecLevel(const std::string& ssid, const std::string& level, int32_t operType) {
  // Only the enabling form enables: any other type disables or deletes.
  return changeSecLevel(ssid, level, operType == 4 ? 4 : 3);
}

// 2 enable, 3 disable, 4 delete.
bool UserMgr::changeSecLevel(const std::string& ssid, const std::string& level, int32_t operType) {
  if (ssid.empty() || level.empty()) {
    utils().writeLog(ERROR, "DisDelSecLevel: strSSID or strSecLevel empty,strSSID=%1%,strSecLevel=%2%", ssid,
                     level);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  const SecItemPtr item = tenant ? tenant->GetSecItem(level, true) : SecItemPtr();
  if (!item) return false;
  held.changes.lock();
  if (operType == 4) {
    tenant->RemoveSecItem(level);
  } else {
    item->SetSecStatus(operType == 2 ? 1 : 2);
    tenant->AddSecItem(item);
  }
  held.changes.unlock();
  IdSet users;
  item->GetUsers(users);
  restampUsers(held, tenant, {users.begin(), users.end()}, [&](UserItem& u) {
    if (operType == 2) {
      u.AddSecLevel(level);
    } else {
      u.RemoveSecLevel(level);
    }
  });
  return true;
}

bool UserMgr::AddUserSecLevel(const std::string& ssid, const std::string& level, const std::string& userIds) {
  if (ssid.empty() || level.empty() || userIds.empty()) {
    utils().writeLog(ERROR, "AddUserSecLevel: strSSID or strSecLevel empty,strSSID=%1%,strUserID=%2%", ssid, level);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  const SecItemPtr item = tenant ? tenant->GetSecItem(level, true) : SecItemPtr();
  if (!item) return false;
  const auto ids = idList(userIds);
  for (const auto& userId : ids) item->AddUser(userId);
  held.changes.lock();
  tenant->AddSecItem(item);
  held.changes.unlock();
  // A disabled level only lists the users; enabling it gives it to them.
  if (item->GetSecStatus() != 1) return true;
  restampUsers(held, tenant, ids, [&](UserItem& u) { u.AddSecLevel(level); });
  return true;
}

bool UserMgr::RemoveUserSecLevel(const std::string& ssid, const std::string& level, const std::string& userIds) {
  if (ssid.empty() || level.empty() || userIds.empty()) {
    utils().writeLog(ERROR, "RemoveCacheBrandInfo: strSSID or strSecLevel empty,strSSID=%1%,strSecLevel=%2%", ssid,
                     level);
    return false;
  }
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  // The level keeps listing them, so enabling it later gives it back.
  restampUsers(held, tenant, idList(userIds), [&](UserItem& u) { u.RemoveSecLevel(level); });
  return true;
}

// ---- positions --------------------------------------------------------------------------------------------

bool UserMgr::UpdateCachePosition(const std::string& ssid, const std::string& positionId, int32_t operType) {
  if (ssid.empty() || positionId.empty()) return false;
  auto held = LockAdministration(ssid);
  const auto tenant = GetUserListItem(ssid);
  if (!tenant) return false;
  if (operType == 2) {
    held.changes.lock();
    tenant->RemovePositionItem(positionId);
    return true;
  }
  if (operType != 0 && operType != 1) return false;
  DBIO::Rows rows;
  if (!db().SelectData(ssid,
                       std::string("SELECT ") + kPositionColumns + " FROM hs_position WHERE POSITION_ID = " +
                           SqlQuoted(positionId),
                       rows) ||
      rows.empty() || rows[0].size() < kPositionColumnCount)
    return false;
  auto position = std::make_shared<PositionItem>();
  fillPosition(*position, rows[0]);
  // Members keep naming their position by id; nothing else is refreshed.
  held.changes.lock();
  tenant->AddPositionItem(position);
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
