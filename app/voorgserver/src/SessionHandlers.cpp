/*
 * Answers the hello, logout and QR-code requests, with the login state kept behind users() rather
 * than in the handlers. A scan code passes through two of them: GetScanCodeHandler stores it with
 * the current time and returns it, and a later request to ScanLoginHandler confirms it, gets its
 * reply and sets off the notice to the login servers. A failed check sends its error reply and
 * returns at once.
 */
#include "SessionHandlers.h"

#include "DirectoryPeriods.h"
#include "UserMgr.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {
constexpr uint16_t kScanLoginNotice = 829;
constexpr const char* kLoginServerType = "2";
}  // namespace

void HelloHandler::Work() {
  setCommand(getCommand());
  addParam("OK");
  setErrorFlag(0);
  sendResponse();
}

void LogoutHandler::Work() {
  const std::string mac = getProperty("_mac_");
  const std::string userId = getProperty("_userid_");
  const int32_t platform = static_cast<int32_t>(getPropertyInt("_platform_"));
  const std::string ssid = getProperty("_ssid_");
  const std::string ip = getProperty("_ip_");
  const UserItemPtr user = users().GetUserItem(ssid, userId);
  if (!user) {
    ReplyError(205);
    return;
  }
  users().AddLoginLogDB(ssid, userId, user->GetUserName(), platform, 2, mac, ip);
  const std::string now = std::to_string(utils_->DateTimeMsecs());
  // The row is written before the cached record is changed, and both get the same value of now.
  users().UpdateUserInfoDB(ssid, userId, "LAST_OFFLINEDATE", now);
  // The time alone, onto the record as it is once the row is written.
  const int64_t modified = utils_->DateTimeMsecs();
  users().ChangeCacheUser(ssid, userId, [now, modified](UserItem& u) {
    u.SetLastOffDate(now);
    // Rebuilt after the new date is set, so that the XML is generated from the updated record.
    u.GenUserXmlData();
    u.RaiseModifyDate(modified);
  });
  beginReply();
  setProperty("_ssid_", ssid);
  setProperty("_userid_", userId);
  setPropertyInt("_platform_", platform);
  setProperty("_mac_", "");
  setProperty("_ip_", ip);
  sendResponse();
}

void GetScanCodeHandler::Work() {
  const std::string code = utils_->randUuidToString();
  users().AddScanCode(code, static_cast<int32_t>(directoryNowSeconds()));
  beginReply();
  addParam(code);
  sendResponse();
}

void ScanLoginHandler::Work() {
  // Parameter 0 is the code; 1 and 2 are read later, in ScanLoginNotify, which relies on this
  // check.
  if (paramCount() < 3) {
    ReplyError(220);
    return;
  }
  const std::string code = getParam(0);
  // Taken and judged under one hold of the store's lock: a code is
  // confirmed at most once, and an expired one is gone too.
  if (!users().ConfirmScanCode(code)) {
    ReplyError(34);
    return;
  }
  resetResponse();
  beginReply();
  sendResponse();
  ScanLoginNotify(code);
}

void ScanLoginHandler::ScanLoginNotify(const std::string& code) {
  resetResponse();
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  // An unknown tenant gives a null user as well, so the one check below covers both cases.
  const UserItemPtr user = tenant ? tenant->GetUserItem(userId, true) : UserItemPtr();
  if (!user) {
    ReplyError(201);
    return;
  }
  resetResponse();
  setCommand(kScanLoginNotice);
  addParam(user->GetLogin());
  // The order is part of the notice: login first, then the request's parameter 2, then its
  // parameter 1.
  addParam(getParam(2));
  addParam(getParam(1));
  setProperty("_scan_code_", code);
  setErrorFlag(0);
  setSequence(0);
  sendToServerType(kLoginServerType);
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
