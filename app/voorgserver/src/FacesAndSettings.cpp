// Users' custom faces (im_custom_face) and settings (hs_user_config): the
// row written first, then the tenant's cache, through ChangeTenant, so a
// change made during a rebuild is in the rebuilt container too. A face is
// deleted only by its owner. A setting is one row per user, type and name
// (a unique key), so two first stores of one setting cannot leave two
// rows: the insert that meets the key becomes an update, and the cache
// keeps the id of the row in force.
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::SqlQuoted;

// ---- custom faces --------------------------------------------------------------------------------

bool UserMgr::AddCusFaceDB(const std::string& ssid, const std::string& faceId, const std::string& ownerId,
                           const std::string& ownerName, const std::string& fileGuid, const std::string& tip,
                           const std::string& shortKey, int32_t filePack, const std::string& createTime) {
  return db().InsertData(ssid,
                         "INSERT INTO im_custom_face (GID, USER_ID, USER_NAME, FILEGUID, TIP, SHORTKEY, CREATE_DATE, "
                         "FILEPACK) VALUES (" +
                             SqlQuoted(faceId) + ", " + SqlQuoted(ownerId) + ", " + SqlQuoted(ownerName) + ", " +
                             SqlQuoted(fileGuid) + ", " + SqlQuoted(tip) + ", " + SqlQuoted(shortKey) + ", " +
                             SqlQuoted(createTime) + ", " + SqlQuoted(std::to_string(filePack)) + ")");
}

bool UserMgr::AddCacheCusFace(const std::string& ssid, const std::string& faceId, const std::string& ownerId,
                              const std::string& fileGuid, const std::string& tip, const std::string& shortKey,
                              const std::string& createTime, int32_t filePack) {
  auto face = std::make_shared<CusFaceItem>();
  face->SetGid(faceId);
  face->SetUserId(ownerId);
  face->SetFileGuid(fileGuid);
  face->SetTip(tip);
  face->SetShortKey(shortKey);
  face->SetCreateDate(WexCommon::ParseLeadingInt(createTime));
  face->SetFilePack(filePack);
  return ChangeTenant(ssid, [face](const UserListItemPtr& tenant) {
    tenant->AddCusFaceItem(face);
    return true;
  });
}

bool UserMgr::DeleteCusFaceDB(const std::string& ssid, const std::string& ownerId, const std::string& faceId) {
  return db().DeleteData(ssid, "DELETE FROM im_custom_face WHERE GID = " + SqlQuoted(faceId) + " AND USER_ID = " +
                                   SqlQuoted(ownerId));
}

bool UserMgr::RemoveCacheCusFace(const std::string& ssid, const std::string& ownerId, const std::string& faceId,
                                 int32_t& filePack) {
  // The pack of the face removed from the container in use; a rebuilt
  // container's removal writes it again, to nobody.
  auto pack = std::make_shared<int32_t>(filePack);
  const bool removed = ChangeTenant(ssid, [ownerId, faceId, pack](const UserListItemPtr& tenant) {
    tenant->RemoveCusFaceItem(ownerId, faceId, *pack);
    return true;
  });
  filePack = *pack;
  return removed;
}

// ---- user settings -----------------------------------------------------------------------------------

namespace {

std::string settingCondition(const std::string& ownerId, const std::string& type, const std::string& name) {
  return " WHERE USER_ID = " + SqlQuoted(ownerId) + " AND CFG_DATA_NAME = " + SqlQuoted(name) +
         " AND CFG_DATA_TYPE = " + SqlQuoted(type);
}

}  // namespace

// found: the setting has a row, whose id cfgId gets; false when the read
// failed.
bool UserMgr::readConfigId(const std::string& ssid, const std::string& ownerId, const std::string& type,
                           const std::string& name, bool& found, std::string& cfgId) {
  DBIO::Rows rows;
  found = false;
  if (!db().SelectData(ssid,
                       "SELECT CFG_ID, USER_ID, CFG_DATA_NAME, CFG_DATA_VALUE, CFG_DATA_TYPE, CFG_DATA_PATH, "
                       "CFG_IS_SAVETODB FROM hs_user_config" +
                           settingCondition(ownerId, type, name),
                       rows))
    return false;
  if (rows.empty() || rows[0].empty()) return true;
  found = true;
  cfgId = rows[0][0];
  return true;
}

bool UserMgr::HasUserConfigDB(const std::string& ssid, const std::string& ownerId, const std::string& type,
                              const std::string& name) {
  bool found = false;
  std::string cfgId;
  return readConfigId(ssid, ownerId, type, name, found, cfgId) && found;
}

bool UserMgr::SaveUserConfigDB(const std::string& ssid, const std::string& newId, const std::string& ownerId,
                               const std::string& type, const std::string& name, const std::string& value,
                               std::string& cfgId) {
  const auto update = [&] {
    return db().UpdateData(ssid, "UPDATE hs_user_config SET CFG_DATA_VALUE = " + SqlQuoted(value) +
                                     ", CFG_IS_SAVETODB = '1'" + settingCondition(ownerId, type, name));
  };
  bool found = false;
  std::string existing;
  readConfigId(ssid, ownerId, type, name, found, existing);
  if (found) {
    if (!update()) return false;
    cfgId = existing;
    return true;
  }
  // Also when the read failed: the unique key turns a second row away.
  if (db().InsertData(ssid,
                      "INSERT INTO hs_user_config (CFG_ID, USER_ID, CFG_DATA_NAME, CFG_DATA_VALUE, CFG_DATA_TYPE, "
                      "CFG_DATA_PATH, CFG_IS_SAVETODB) VALUES (" +
                          SqlQuoted(newId) + ", " + SqlQuoted(ownerId) + ", " + SqlQuoted(name) + ", " +
                          SqlQuoted(value) + ", " + SqlQuoted(type) + ", '', 0)")) {
    cfgId = newId;
    return true;
  }
  // Another store of the same setting inserted its row first.
  if (!readConfigId(ssid, ownerId, type, name, found, existing) || !found || !update()) return false;
  cfgId = existing;
  return true;
}

void UserMgr::AddCacheUserConfig(const std::string& ssid, const std::string& cfgId, const std::string& ownerId,
                                 const std::string& type, const std::string& name, const std::string& value) {
  auto item = std::make_shared<UserConfigItem>();
  item->SetCfgId(cfgId);
  item->SetCfgDataValue(value);
  ChangeTenant(ssid, [ownerId, type, name, item](const UserListItemPtr& tenant) {
    tenant->AddUserConfigItem(ownerId, type, name, item);
    return true;
  });
}

bool UserMgr::DeleteUserConfigDB(const std::string& ssid, const std::string& ownerId, const std::string& type,
                                 const std::string& name) {
  return db().DeleteData(ssid, "DELETE FROM hs_user_config" + settingCondition(ownerId, type, name));
}

void UserMgr::RemoveCacheUserConfig(const std::string& ssid, const std::string& ownerId, const std::string& type,
                                    const std::string& name) {
  ChangeTenant(ssid, [ownerId, type, name](const UserListItemPtr& tenant) {
    tenant->RemoveUserConfigItem(ownerId, type, name);
    return true;
  });
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
