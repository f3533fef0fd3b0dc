/*
 * Carries out a user's change of his fields or password in a fixed order: check the request, write
 * the database, then bring the directory cache and the tenant's push URLs up to date, answer, and
 * last notify the user's other clients. A failed check or database write ends the work with an
 * error reply before anything is passed on. Answer and notices share one response object, so each
 * notice starts with resetResponse. The subscription handler only reads the directory and sends
 * one notice for each user with a note.
 */
#include "UserChangeHandlers.h"

#include <regex>
#include <set>

#include "OrgSettings.h"
#include "PasswordCheck.h"
#include "UserMgr.h"
#include "common/SysDataMgr.h"
#include "common/SubscribeRequest.h"
#include "common/SysSaasItem.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::CompareNoCase;
using WexCommon::PercentEncode;
using WexCommon::ToUpperCopy;

namespace {

// Commands that may also come from the API server's link.
const std::set<std::string> kApiServer = {"10"};

// Only the value is percent-encoded, so name must already be fit for a form. The first pair gets
// no separator: op and user_id give "op=user_pwd&user_id=7".
void appendPair(std::string& body, const std::string& name, const std::string& value) {
  if (!body.empty()) body += "&";
  body += name + "=" + PercentEncode(value);
}

std::string formStart(const char* op, const std::string& userId, const std::string& login) {
  std::string body;
  appendPair(body, "op", op);
  appendPair(body, "user_id", userId);
  appendPair(body, "user_login", login);
  return body;
}

// The push URLs of a tenant whose push switch is on; false otherwise.
bool pushTargets(const UserListItemPtr& tenant, std::set<std::string>& urls) {
  if (!tenant || tenant->GetPushTypeStatus() == 0) return false;
  urls = tenant->GetPushUrls();
  return true;
}

// Uses tenant without a null check, so call it only after pushTargets has returned true. A user
// the directory does not hold gives an empty login.
std::string loginOf(const UserListItemPtr& tenant, const std::string& userId) {
  const UserItemPtr user = tenant->GetUserItem(userId, false);
  return user ? user->GetLogin() : std::string();
}

}  // namespace

// The keys are upper case and the set compares exactly, so callers upper-case a key before looking
// it up.
const std::set<std::string>& SelfEditableUserKeys() {
  static const std::set<std::string> keys = {"ID",      "NAME",     "SEX",        "BIRTHDAY",  "MOBILE", "OPHONE",
                                             "QQ",      "SHORTNUM", "ROOMNUM",    "EMAIL",     "JOB",    "FIRSTSPELL",
                                             "FULLSPELL", "NOTE",   "PIC",        "ADDRESS"};
  return keys;
}

void PostToPushUrls(const std::string& body, const std::set<std::string>& urls) {
  for (const auto& url : urls) {
    std::string response;
    PostForm(url, body, response);
  }
}

// ---- 206 ----------------------------------------------------------------------------------

void OrgSetUserInfoHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(201);
    return;
  }
  const std::string userId = getParam(0);
  const std::string requester = getProperty("_userid_");
  const std::string ssid = getProperty("_ssid_");
  const std::string text = getContent();
  static const std::regex guard(
      "^.*(select|update|--|and|or|delete from|insert|trancate|char|into|substr|ascii|declare|exec|count|master|"
      "into|drop|execute).*$",
      std::regex::icase);
  if (CompareNoCase(userId, requester) != 0 || std::regex_match(requester, guard) || text.empty()) {
    ReplyError(201);
    return;
  }
  std::map<std::string, std::string> fields;
  WexCommon::ParseUserInfoXml(text, fields);
  // All keys are checked before anything is written, so a text with NAME and LOGIN is refused with
  // 201 and NAME stays unchanged. A text that yields no fields passes this loop and ends in the
  // 501 below, because SetUserInfoDB then has nothing to assign.
  for (const auto& f : fields) {
    if (SelfEditableUserKeys().count(ToUpperCopy(f.first)) == 0) {
      ReplyError(201);
      return;
    }
  }
  auto record = std::make_shared<UserBaseInfo>();
  // Fills record with just the fields it wrote, and the steps below work from record rather than
  // from the text. The 501 covers an unknown tenant, a text with no writable field and a failed
  // update alike.
  if (!users().SetUserInfoDB(ssid, userId, text, record)) {
    ReplyError(501);
    return;
  }
  SyncUserInfoToWeb(*record);
  ApplyToCache(*record);
  // The cached record's signature covers only the keys just written, so it answers a later read of
  // exactly those keys; a read of another set goes to the database.
  users().SetUserBaseInfo(ssid, record);
  beginReply();
  addParam(userId);
  setContent(text);
  setContentLength(static_cast<int64_t>(text.size()));
  sendResponse();
  // Must come after sendResponse, since it resets the response that carried the answer.
  NotifyFieldsChanged(text, *record);
}

void OrgSetUserInfoHandler::SyncUserInfoToWeb(const UserBaseInfo& record) {
  const UserListItemPtr tenant = users().GetUserListItem(getProperty("_ssid_"));
  std::set<std::string> urls;
  if (!pushTargets(tenant, urls)) return;
  const std::string userId = getParam(0);
  const std::string login = loginOf(tenant, userId);
  std::string body = formStart("user_update", userId, login);
  UserBaseInfo::FieldMap fields;
  record.GetFields(fields);
  for (const auto& f : fields) {
    if (CompareNoCase(f.first, "ID") == 0) continue;
    // A picture goes out as a form of its own, with the web server's address put before the stored
    // value. The common form is still posted after the loop, even when PIC was the only field.
    if (CompareNoCase(f.first, "PIC") == 0) {
      std::string picture = formStart("user_picture", userId, login);
      appendPair(picture, "user_picture", sysData().GetWebServer() + f.second);
      PostToPushUrls(picture, urls);
      continue;
    }
    std::string column;
    int32_t type = 0;
    if (!UserMgr::GetUserFieldColumn(f.first, column, type)) continue;
    // The web side knows a field by its lower-cased column name, so MOBILE is sent as user_mobile.
    appendPair(body, WexCommon::ToLowerCopy(column), f.second);
  }
  PostToPushUrls(body, urls);
}

void OrgSetUserInfoHandler::ApplyToCache(const UserBaseInfo& record) {
  UserBaseInfo::FieldMap fields;
  record.GetFields(fields);
  // This is a second reading of the clock, so it can differ slightly from the USER_MODIFY_DATE
  // that SetUserInfoDB wrote.
  const int64_t modified = utils_->DateTimeMsecs();
  users().ChangeCacheUser(getProperty("_ssid_"), getParam(0), [fields, modified](UserItem& u) {
    for (const auto& f : fields) u.SetInfoByName(f.first, f.second);
    u.RaiseModifyDate(modified);
    u.GenUserXmlData();
  });
}

void OrgSetUserInfoHandler::NotifyFieldsChanged(const std::string& text, const UserBaseInfo& record) {
  const std::string ssid = getProperty("_ssid_");
  if (record.GetUserId().empty() || ssid.empty() || text.empty()) return;
  // Rebuilds the whole notice each time, because resetResponse comes first; the caller picks only
  // the platforms.
  const auto fill = [&](int32_t platforms) {
    resetResponse();
    setCommand(807);
    addParam(record.GetUserId());
    setProperty("_ssid_", ssid);
    setProperty("_userid_", getProperty("_userid_"));
    setPropertyInt("_platform_", static_cast<int32_t>(getPropertyInt("_platform_")));
    setPropertyInt("_resource_type_", platforms);
    setContent(text);
    setContentLength(static_cast<int64_t>(text.size()));
  };
  fill(WexCommon::otherPlatformsMask(WexCommon::PlatformName(getProperty("_platform_"))));
  sendResponse();
  // A change of NOTE or PIC is told twice, as 807 and as 806, while a change of MOBILE alone sends
  // just the 807. fill sets 807 itself, so the 806 has to be set after it.
  if (record.HasField("NOTE") || record.HasField("PIC")) {
    fill(3);
    setCommand(806);
    sendResponse();
  }
}

// ---- 209 ----------------------------------------------------------------------------------

void OrgChangePwdHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  // Kept as text because the answer echoes the format as the client sent it, while format below is
  // rewritten to plain once the passwords are deciphered.
  const std::string formatSent = getParam(0);
  int64_t format = getParamInt(0);
  // Only the API server may change a password without the old one.
  const bool skipCheck = getParamInt(1) != 0 && WexCommon::peerTypeRefusal(*request_buffer_, kApiServer) == 0;
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  std::string oldPwd = getProperty("OldPwd");
  std::string newPwd = getProperty("NewPwd");
  const WexCommon::SysSaasItemPtr saas = ssid.empty() ? nullptr : sysData().GetSysSaasItem(ssid);
  if (!saas) {
    ReplyError(201);
    return;
  }
  PasswordCheckInput check;
  saas->GetPwdCheckInfo(check.target, check.mode, check.bindName, check.bindPassword);
  if (format == kPwdEnciphered) {
    const std::string key = org().cipherKey();
    for (std::string* p : {&oldPwd, &newPwd}) {
      // Deciphers a copy, so that a failed decrypt leaves the password as it was sent.
      std::string copy = *p;
      if (utils_->decrypt(copy, key.c_str())) *p = copy;
    }
    format = kPwdPlain;
  }
  const UserItemPtr user = users().GetUserItem(ssid, userId);
  if (!user) {
    ReplyError(201);
    return;
  }
  // A hash cannot be turned into a hash of another kind, so a hashed password is taken only if the
  // user's stored one is of the same type: MD5 sent for a user stored with SHA-256 gets 912. Plain
  // text always passes, since it can be hashed to either.
  if (format != kPwdPlain && !((format == kPwdMd5 || format == kPwdSha256) && format == user->GetPwdType())) {
    ReplyError(912);
    return;
  }
  if (!skipCheck) {
    // In these two modes the tenant-wide target from GetPwdCheckInfo gives way to the user's own
    // directory entry.
    if (check.mode == kCheckLdap || check.mode == kCheckDirectoryService) check.target = user->GetAdLdapInfo();
    check.login = user->GetLogin();
    check.password = oldPwd;
    check.passwordType = format;
    check.stored = user->GetPwd();
    check.storedType = user->GetPwdType();
    check.tenantId = ssid;
    check.webServer = sysData().GetWebServer();
    int64_t checkError = 0;
    if (!CheckPassword(check, checkError)) {
      // A code set by the check goes to the client as it is; 208 stands for a refusal without one.
      ReplyError(checkError != 0 ? static_cast<int>(checkError) : 208);
      return;
    }
  }
  std::string stored = newPwd;
  // Only plain text is hashed here. A hashed password already has the user's type, by the test
  // above, and hashing it again would store a value no login could match.
  if (format == kPwdPlain) HashPasswordByType(stored, user->GetPwdType());
  if (!users().UpdateUserPwdDB(ssid, user->GetUserID(), static_cast<uint32_t>(user->GetPwdType()), stored)) {
    ReplyError(501);
    return;
  }
  // The password alone, onto the record as it is now: the copy in hand was
  // taken before the check, which may have waited seconds.
  users().ChangeCacheUser(ssid, user->GetUserID(), [stored](UserItem& u) {
    u.SetPwd(stored);
    u.SetChangePwdColumn("0");
  });
  SyncUserPwdToWeb(oldPwd, stored);
  beginReply();
  addParam(formatSent);
  sendResponse();
  // The answer is out; from here the same response object is refilled as the 808 notice for the
  // user's other platforms.
  resetResponse();
  setCommand(808);
  setProperty("EnData", "");
  setProperty("Platform", "");
  setProperty("_ssid_", ssid);
  setProperty("_userid_", userId);
  setPropertyInt("_platform_", static_cast<int32_t>(getPropertyInt("_platform_")));
  setPropertyInt("_resource_type_",
                 WexCommon::otherPlatformsMask(WexCommon::PlatformName(getProperty("_platform_"))));
  sendResponse();
}

void OrgChangePwdHandler::SyncUserPwdToWeb(const std::string& oldPwd, const std::string& newPwd) {
  const UserListItemPtr tenant = users().GetUserListItem(getProperty("_ssid_"));
  std::set<std::string> urls;
  if (!pushTargets(tenant, urls)) return;
  const std::string userId = getProperty("_userid_");
  std::string body = formStart("user_pwd", userId, loginOf(tenant, userId));
  appendPair(body, "old_pwd", oldPwd);
  appendPair(body, "new_pwd", newPwd);
  PostToPushUrls(body, urls);
}

// ---- 768 ----------------------------------------------------------------------------------

void SubscribUserStatusHandler::Work() {
  const std::string ssid = getProperty("_ssid_");
  // The ids the status server watches for this request, within its bounds:
  // one note per user however often the list names him, of the
  // subscriber's own tenant.
  const WexCommon::SubscribeLimits& limits = org().subscribeLimits;
  bool cut = false;
  std::size_t notices = 0;
  for (const std::string& id : WexCommon::watchedIdsOf(request_buffer_->content_, limits.perSubscriber, cut)) {
    // Counts notices sent, not ids looked at, so users without a note use up nothing: with a limit
    // of 2 and ids A (no note), B, C and D, the notices are for B and C.
    if (notices >= limits.noticesPerRequest) break;
    const UserItemPtr user = users().GetUserItem(ssid, id);
    if (!user || user->GetNote().empty()) continue;
    // Named as the directory holds him, as the notice of a change of his
    // note names him: the client finds one user, not two ids.
    SendNoteNotice(user->GetUserID(),
                   "<u><i s1=\"NOTE\"><![CDATA[" + WexCommon::EscapeCData(user->GetNote()) + "]]></i></u>");
    ++notices;
  }
}

// The parameter names the user whose note it is, while _userid_ names the subscriber who receives
// it. The mask is that of the subscriber's own platform, unlike the change notices above, which go
// to the other platforms.
void SubscribUserStatusHandler::SendNoteNotice(const std::string& userId, const std::string& text) {
  const std::string ssid = getProperty("_ssid_");
  const std::string subscriber = getProperty("_userid_");
  if (subscriber.empty() || ssid.empty() || text.empty()) return;
  resetResponse();
  setCommand(807);
  addParam(userId);
  setProperty("_ssid_", ssid);
  setProperty("_userid_", subscriber);
  const std::string platform = getProperty("_platform_");
  setProperty("_platform_", platform);
  setPropertyInt("_resource_type_", WexCommon::platformMask(WexCommon::PlatformName(platform)));
  setContent(text);
  setContentLength(static_cast<int64_t>(text.size()));
  sendResponse();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
