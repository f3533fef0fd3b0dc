/*
 * Keeps two in-memory maps from app type to version, one for packages and one for skins, behind a
 * single mutex. LoadPackData fills them from the database, the two getters share one lookup, and
 * UpdateVersion overwrites one entry in memory without writing to the database. A later load
 * therefore puts the table's value back over an announced one if the two differ.
 */
#include "UserPackMgr.h"

#include "common/DBManager.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

// The caller holds the mutex. A repeated app type takes the later row's version, and with the rows
// (a,1), (b), (c,3) just a is set.
void fill(std::unordered_map<std::string, std::string>& map, const DBIO::Rows& rows) {
  for (const auto& row : rows) {
    if (row.size() < 2) return;
    map[row[0]] = row[1];
  }
}

}  // namespace

UserPackMgr::UserPackMgr(WexCommon::DBManager* db) : db_(db) {}

UserPackMgr::~UserPackMgr() = default;

WexCommon::DBManager& UserPackMgr::db() const { return db_ ? *db_ : WexCommon::DBManager::instance(); }

bool UserPackMgr::LoadPackData(const std::string& ssid) {
  // Both queries run before the lock is taken, so version lookups of the
  // tenant's logins never wait for the database.
  DBIO::Rows packs;
  if (!db().SelectData(ssid, "SELECT app_type, app_ver FROM im_pack WHERE app_is_current = '1'", packs))
    return false;
  DBIO::Rows skins;
  // The result is kept rather than returned at once, so that packages already read are still
  // stored when the skin query fails.
  const bool skinsRead =
      db().SelectData(ssid, "SELECT app_type, skin_ver FROM im_skin WHERE skin_is_current = '1'", skins);
  std::lock_guard<std::mutex> lock(mutex_);
  fill(packVersions_, packs);
  if (!skinsRead) return false;
  fill(skinVersions_, skins);
  return true;
}

bool UserPackMgr::getVersion(VersionMap& map, const std::string& appType, std::string& version) {
  if (appType.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = map.find(appType);
  // An unknown app type clears the caller's string, while an empty one has already returned and
  // left it as it was.
  version = found == map.end() ? std::string() : found->second;
  return true;
}

// The tenant id is not used, as the maps have no tenant key.
bool UserPackMgr::GetPackVersion(const std::string&, const std::string& appType, std::string& version) {
  return getVersion(packVersions_, appType, version);
}

bool UserPackMgr::GetSkinVersion(const std::string&, const std::string& appType, std::string& version) {
  return getVersion(skinVersions_, appType, version);
}

bool UserPackMgr::UpdateVersion(const std::string& appType, const std::string& kind,
                                const std::string& version) {
  if (appType.empty() || (kind != "1" && kind != "2")) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  (kind == "1" ? packVersions_ : skinVersions_)[appType] = version;
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
