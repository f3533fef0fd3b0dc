/*
 * Answers the configuration commands in one pattern: check the parameters, look the data up, then
 * build the reply between beginReply and sendResponse, or send a single error reply and stop. The
 * three system queries read from sysData and give parameter 0 back as an integer. The three
 * user-setting commands share settingName for their checks, and the two that write change the
 * database first and the cache only once that has succeeded.
 */
#include "ConfigHandlers.h"

#include <map>

#include "UserMgr.h"
#include "common/SysDataMgr.h"
#include "common/SysSaasItem.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

void SysGetServerConfigHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const int32_t selector = static_cast<int32_t>(getParamInt(0));
  std::string xml;
  sysData().GetServerListXml(selector, xml);
  beginReply();
  addParamInt(selector);
  setProperty("serverid", getProperty("serverid"));
  setContent(xml);
  setContentLength(static_cast<int64_t>(xml.size()));
  sendResponse();
}

void SysGetSystemConfigHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  std::map<std::string, std::string> settings;
  sysData().GetSystemConfig(settings);
  beginReply();
  addParamInt(static_cast<int32_t>(getParamInt(0)));
  setProperty("type", getProperty("type"));
  for (const auto& s : settings) {
    // The database password never leaves the server, whatever the map holds.
    if (WexCommon::CompareNoCase(s.first, "dbpassword") == 0) continue;
    setProperty(s.first, s.second);
  }
  sendResponse();
}

void SysGetSSIDInfoHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  std::string ssid = getProperty("ssid");
  // An explicit ssid wins over _ssid_. When both are empty the lookup is skipped, and the null
  // result ends in 201 like an unknown tenant.
  if (ssid.empty()) ssid = getProperty("_ssid_");
  const WexCommon::SysSaasItemPtr saas = ssid.empty() ? nullptr : sysData().GetSysSaasItem(ssid);
  if (!saas) {
    ReplyError(201);
    return;
  }
  const std::string xml = saas->GetSaasXml();
  beginReply();
  addParamInt(static_cast<int32_t>(getParamInt(0)));
  setProperty("ssid", ssid);
  setContent(xml);
  setContentLength(static_cast<int64_t>(xml.size()));
  sendResponse();
}

namespace {

// The setting's type and name, parameters 0 and 1: false after the error
// reply (220 too few parameters, 201 an empty one).
bool settingName(OrgHandler& h, std::size_t params, std::string& type, std::string& name) {
  // The count is tested before either parameter is read: a command with one parameter gets 220,
  // one with two of which the second is empty gets 201.
  if (params < 2) {
    h.ReplyError(220);
    return false;
  }
  type = h.getParam(0);
  name = h.getParam(1);
  if (type.empty() || name.empty()) {
    h.ReplyError(201);
    return false;
  }
  return true;
}

}  // namespace

void SysGetUserConfigHandler::Work() {
  std::string type, name;
  if (!settingName(*this, paramCount(), type, name)) return;
  const UserListItemPtr tenant = users().GetUserListItem(getProperty("_ssid_"));
  if (!tenant) {
    ReplyError(220);
    return;
  }
  // A setting that was never stored is no error: item is then null, and the reply carries an empty
  // id and an empty value.
  const UserConfigItemPtr item = tenant->GetUserConfigItem(getProperty("_userid_"), type, name);
  const std::string value = item ? item->GetCfgDataValue() : std::string();
  beginReply();
  addParam(type);
  addParam(name);
  addParam(item ? item->GetCfgId() : std::string());
  // Echoed as 226 echoes it, so a client matches either answer the same way.
  setProperty("SyncID", getProperty("SyncID"));
  setContent(value);
  setContentLength(static_cast<int64_t>(value.size()));
  sendResponse();
}

void SysSetUserConfigHandler::Work() {
  std::string type, name;
  if (!settingName(*this, paramCount(), type, name)) return;
  const std::string value = getContent();
  // The limit counts bytes, not characters: a value of 7999 bytes passes, one of 8000 is refused
  // before anything is written.
  if (value.size() > kMaxUserConfigValue) {
    ReplyError(201);
    return;
  }
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  // An existing setting keeps its row's id: the answer names the row the
  // database holds, and the cache keeps the same.
  std::string cfgId;
  if (!users().SaveUserConfigDB(ssid, utils_->randUuidToString(), userId, type, name, value, cfgId)) {
    ReplyError(501);
    return;
  }
  users().AddCacheUserConfig(ssid, cfgId, userId, type, name, value);
  beginReply();
  addParam(type);
  addParam(name);
  addParam(cfgId);
  setProperty("SyncID", getProperty("SyncID"));
  setContent(value);
  setContentLength(static_cast<int64_t>(value.size()));
  sendResponse();
}

void SysDeleteUserConfigHandler::Work() {
  std::string type, name;
  if (!settingName(*this, paramCount(), type, name)) return;
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  if (!users().DeleteUserConfigDB(ssid, userId, type, name)) {
    ReplyError(501);
    return;
  }
  // Runs only after the database delete succeeded, so a 501 leaves the setting readable from the
  // cache as before.
  users().RemoveCacheUserConfig(ssid, userId, type, name);
  beginReply();
  addParam(type);
  addParam(name);
  sendResponse();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
