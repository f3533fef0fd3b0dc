/*
 * Takes a login request through tenant and user lookup, a row of refusing checks, the database and
 * cache writes, and the reply. HandleLogin drives all of it, and each refusal sends its own error
 * reply and returns. The response object is shared: sendActivationNotice fills and sends it as a
 * message of its own and resets it, so it has to run before buildReply starts the login's reply.
 * buildReply only fills the response; HandleLogin writes the login log and then sends it.
 */
#include "LoginHandler.h"

#include <map>
#include <memory>

#include "EmpAllPower.h"
#include "IpAllowList.h"
#include "OrgSettings.h"
#include "PasswordCheck.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/SysSaasItem.h"
#include "common/TextHelpers.h"
#include "wexutils/SecretsEqual.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::CompareNoCase;
using WexCommon::SqlQuoted;
using WexUtils::ERROR;

namespace {

// The minimum covers indexes 0 to 6. appType, read from index 7, is not covered by the count
// check.
constexpr std::size_t kLoginParams = 7;
// These are separate bits of the tenant's server config, each tested on its own: a config of 0x120
// turns on device and MAC binding but not the SMS code of a first login.
constexpr int64_t kFlagDeviceBinding = 0x20;
constexpr int64_t kFlagSmsFirstLogin = 0x80;
constexpr int64_t kFlagMacBinding = 0x100;
// One day, in the same unit as the user's expiry time: an expiry of 1000000 still lets the user in
// at 1086400 and refuses from 1086401 on.
constexpr int64_t kExpiryGraceSeconds = 86400;
constexpr uint16_t kUserInfoNotice = 806;

// Device binding is checked and made for these two platform numbers only; the MAC comparison in
// HandleLogin is for platform 1.
bool isMobile(int32_t platform) { return platform == 4 || platform == 5; }

}  // namespace

// Tries each given entry against each bound one and stops at the first hit, so one bound address
// among several is enough. "A1,,B2" against "b2,C3" skips the blank and matches on B2; an empty
// given text matches nothing.
bool LoginHandler::MacMatches(const std::string& given, const std::string& bound) {
  WexUtils::Utils& u = WexUtils::Utils::instance();
  const std::vector<std::string> entries = u.splitString(bound, ",");
  for (const std::string& mac : u.splitString(given, ",")) {
    // Without this skip a blank in the client's text could equal a blank in the bound list, such
    // as one left by a doubled comma.
    if (mac.empty()) continue;
    for (const std::string& entry : entries)
      if (CompareNoCase(mac, entry) == 0) return true;
  }
  return false;
}

// Sends at once, so a caller has to return after it and must not reply again. The error code
// travels as an integer parameter beside the error flag, the mobile number as a property.
void LoginHandler::sendMobileErrorReply(int code, const std::string& mobile) {
  setCommand(getCommand());
  setSequence(getSequence());
  setErrorFlag(1);
  addParamInt(code);
  setProperty("mobile", mobile);
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  setPropertyInt("_platform_", static_cast<int32_t>(getPropertyInt("_platform_")));
  sendResponse();
}

// The issued code is handed back to the tenant only after a wrong try that is still under the
// limit; neither a right code nor an expired one goes back. With smsCodeTries at 3, the first and
// second wrong tries return it and the third does not.
int LoginHandler::CheckSmsActivationCode(const std::string& ssid, const std::string& text,
                                         const std::string& mobile) {
  const std::string now = WexCommon::NowMicrosText();
  const UserListItemPtr tenant = UserMgr::instance().GetUserListItem(ssid);
  if (!tenant) return 201;
  const std::vector<std::string> pieces = WexUtils::Utils::instance().splitString(text, "_");
  // A text without an underscore gives fewer than two pieces and is answered with 201, the same
  // code as an unknown tenant.
  if (pieces.size() < 2) return 201;
  // Compared before the issued code is fetched, so a text naming another number neither uses up
  // nor counts a try against the code issued for that number.
  if (CompareNoCase(pieces[0], mobile) != 0) return 930;
  const SMSCodeItemPtr issued = tenant->GetSMSCodeItem(pieces[0]);
  if (!issued) return 930;
  if (!WexUtils::secretsEqual(issued->GetCode(), pieces[1])) {
    // The count is kept on the item itself, so it has to be raised before the item goes back: the
    // next try then starts from it.
    issued->SetWrongTries(issued->GetWrongTries() + 1);
    if (issued->GetWrongTries() < OrgSettings::instance().smsCodeTries) tenant->ReturnSMSCode(issued);
    return 930;
  }
  // Expiry is looked at only once the code is right. A wrong code is answered with 930 even when
  // the issued one is past its time.
  return issued->IsExpired(now) ? 32 : 0;
}

// The first check that fails decides the answer, so the order of the steps is visible to clients:
// parameter count, tenant, user, status, SMS code, MAC, IP, password, device, expiry. A user who
// is expired and also mistypes the password hears about the password. A new check belongs before
// the first database write, otherwise a refused login could leave a binding or an activation
// behind.
void LoginHandler::HandleLogin() {
  if (paramCount() < kLoginParams) {
    ReplyError(220);
    return;
  }
  const std::string login = getParam(0);
  std::string tenantName = getParam(1);
  // Kept as text as well as a number: the checks use the number, the activation notice passes the
  // text on as it came.
  const std::string platformText = getParam(2);
  const int32_t platform = static_cast<int32_t>(getParamInt(2));
  const std::string password = getParam(3);
  const int64_t passwordType = getParamInt(4);
  const int64_t loginFlag = getParamInt(5);
  const std::string appType = getParam(7);
  const std::string mac = getProperty("MacAddr");
  const std::string ip = getProperty("_ip_");
  std::string smsCode = getProperty("smscode");
  const std::string device = getProperty("UserDevice");
  if (!smsCode.empty()) {
    // decrypt changes its argument in place, so it works on a copy. When it reports failure,
    // smsCode keeps the text as it was sent and the code check judges that.
    std::string copy = smsCode;
    const std::string key = org().cipherKey();
    if (utils_->decrypt(copy, key.c_str())) smsCode = copy;
  }
  // In this mode the tenant name the client sent is replaced before the lookup, so every login
  // goes to the tenant named "default".
  if (org().defaultMode == 1) tenantName = "default";

  const std::string ssid = sysData().GetSysSaasIDByName(tenantName);
  if (ssid.empty()) {
    utils_->writeLog(ERROR, "LoginHandler::GetSysSaasIDByName empty, ssname=%1%", tenantName);
    ReplyError(262);
    return;
  }
  // The second of two lookups, each with its own code: 262 means that no id belongs to the name,
  // 201 that the id has no tenant record.
  const WexCommon::SysSaasItemPtr saas = sysData().GetSysSaasItem(ssid);
  if (!saas) {
    utils_->writeLog(ERROR, "LoginHandler::GetSysSaasItem empty, ssname=%1%", tenantName);
    ReplyError(201);
    return;
  }
  std::string checkUrl, bindName, bindPassword;
  int64_t mode = 0;
  saas->GetPwdCheckInfo(checkUrl, mode, bindName, bindPassword);
  const int64_t sflag = saas->GetServerConfig();

  UserItemPtr user = users().GetUserItemByLogin(ssid, login);
  if (user) {
    utils_->writeLog(WexUtils::DEBUG, "GetUserInfoFromCache");
  } else {
    user = users().GetUserInfoDBByLogin(ssid, login);
    if (!user) {
      utils_->writeLog(ERROR, "LoginHandler::GetUserItemByBlur empty, ssid=%1%, opname=%2%", ssid, login);
      ReplyError(205);
      return;
    }
    // Done before any check, so a login refused further down still leaves the record cached for
    // the next one. The copy made below keeps SetDevice, SetLoginMac and the activation from
    // editing the object just handed to the cache.
    users().AddMissingUserItem(ssid, user);
    // The record in hand stays private: the cache is changed only below,
    // once the login has passed.
    user = std::make_shared<UserItem>(*user);
    std::string changePwd;
    user->GetInfoByName("CHANGE_PWD", changePwd);
    utils_->writeLog(WexUtils::DEBUG, "LoginHandler::GetUserItemByBlur empty, pwd_changed=%1%", changePwd);
  }
  const int32_t status = user->GetStatus();
  // Status 0 is a user not yet activated and 1 an active one. Any other value is answered with
  // 205, the same code as an unknown login.
  if (status != 0 && status != 1) {
    utils_->writeLog(ERROR, "LoginHandler::GetUserStatus empty, status=%1%", status);
    ReplyError(205);
    return;
  }
  // Only a first login needs the code: once the status is 1, a code sent along is not looked at.
  // Code 29 asks for one, and a code that fails the check is answered in the same form.
  if (status == 0 && (sflag & kFlagSmsFirstLogin)) {
    if (smsCode.empty()) {
      sendMobileErrorReply(29, user->GetMobile());
      return;
    }
    const int code = CheckSmsActivationCode(ssid, smsCode, user->GetMobile());
    if (code != 0) {
      sendMobileErrorReply(code, user->GetMobile());
      return;
    }
  }

  // Checks first; what the login binds is written only once all passed.
  bool bindMac = false;
  if (!user->GetLoginMac().empty() && platform == 1) {
    // A user with a bound list has to send at least one address from it: an empty MacAddr matches
    // nothing and is refused.
    if (!MacMatches(mac, user->GetLoginMac())) {
      utils_->writeLog(ERROR, "LoginHandler MAC Address Judge Fail Client MAC:%1%", mac);
      ReplyError(912);
      return;
    }
  } else if (sflag & kFlagMacBinding) {
    bindMac = true;
  }
  // An empty list lifts the restriction. A list whose entries are all malformed is not empty,
  // matches nothing and so refuses every address.
  if (!user->GetLoginAddr().empty() && !IpAllowed(ip, user->GetLoginAddr())) {
    utils_->writeLog(ERROR, "LoginHandler IP Address Judge Fail Client IP:%1%", ip);
    ReplyError(912);
    return;
  }
  PasswordCheckInput check;
  // In the two directory modes the password is checked against the user's own directory
  // information; the other modes use the tenant's check URL.
  check.target = (mode == kCheckLdap || mode == kCheckDirectoryService) ? user->GetAdLdapInfo() : checkUrl;
  check.mode = mode;
  check.bindName = bindName;
  check.bindPassword = bindPassword;
  check.login = user->GetLogin();
  check.password = password;
  check.passwordType = passwordType;
  check.stored = user->GetPwd();
  check.storedType = user->GetPwdType();
  check.tenantId = ssid;
  check.webServer = sysData().GetWebServerInner();
  if (check.webServer.empty()) check.webServer = sysData().GetWebServer();
  int64_t checkError = 0;
  if (!CheckPassword(check, checkError)) {
    // CheckPassword may fail without naming an error. That becomes 208, so an error reply never
    // goes out with code 0.
    const int code = checkError != 0 ? static_cast<int>(checkError) : 208;
    utils_->writeLog(ERROR, "LoginHandler::CheckPassword error=%1%, target=%2%, mode=%3%, login=%4%, types=%5%/%6%",
                     code, check.target, mode, check.login, passwordType, check.storedType);
    ReplyError(code);
    return;
  }
  bool bindDevice = false;
  if ((sflag & kFlagDeviceBinding) && isMobile(platform)) {
    const std::string bound = user->GetDevice();
    // While no device is bound, any device passes, and the one sent is marked for binding. An
    // empty device id is never marked, since storing it would bind nothing. Once an id is bound, a
    // different one is refused with 260.
    const bool ok = bound.empty() ? true : CompareNoCase(device, bound) == 0;
    bindDevice = bound.empty() && !device.empty();
    if (!ok) {
      utils_->writeLog(ERROR,
                       "LoginHandler::VerifyUserDeviceID error, user_device_id_login=%1%, user_device_id_exist=%2%, "
                       "ssid=%3%,\t\t\t\tlogin_name=%4%, str_platform=%5%",
                       device, bound, ssid, user->GetLogin(), platform);
      ReplyError(260);
      return;
    }
  }
  const int64_t expire = user->GetExpire();
  // An expiry of 0 means that the user never expires; without that test the sum would lie far in
  // the past and refuse everybody who has none.
  if (expire != 0 && utils_->DateTimeSeconds() > expire + kExpiryGraceSeconds) {
    utils_->writeLog(ERROR, "LoginHandler::CheckUserIsExpired error, expire_time=%1%", expire);
    ReplyError(261);
    return;
  }

  // The row is written before the record in hand, so a failed update leaves both unbound. Nothing
  // else has been stored at this point, so the login can still be refused as if the check itself
  // had failed.
  if (bindDevice) {
    if (!users().UpdateUserDeviceDB(ssid, user->GetUserID(), device)) {
      utils_->writeLog(ERROR,
                       "LoginHandler::VerifyUserDeviceID error, user_device_id_login=%1%, user_device_id_exist=%2%, "
                       "ssid=%3%,\t\t\t\tlogin_name=%4%, str_platform=%5%",
                       device, "", ssid, user->GetLogin(), platform);
      ReplyError(260);
      return;
    }
    user->SetDevice(device);
  }
  if (bindMac) {
    user->SetLoginMac(mac);
    db().UpdateData(ssid, "UPDATE hs_user SET USER_LOGINMAC = " + SqlQuoted(mac) +
                              " WHERE USER_ID = " + SqlQuoted(user->GetUserID()));
  }
  int64_t activatedAt = 0;
  if (status == 0) {
    // Read once and used for the row, the cached record and the record in hand, so that all three
    // carry the same modify date.
    activatedAt = utils_->DateTimeMsecs();
    const std::string userId = user->GetUserID();
    if (!users().UpdateUserStatusDB(ssid, userId, 1, activatedAt)) {
      utils_->writeLog(ERROR, "LoginHandler::UpdateUserStatusDB empty, status=%1%,userid=%2%", 1, userId);
      ReplyError(501);
      return;
    }
    // What the row now holds, onto the cached record as it is now: the
    // activation waits for no rebuild of the tenant.
    const auto activate = [activatedAt](UserItem& u) {
      u.SetStatus(1);
      u.RaiseModifyDate(activatedAt);
      u.GenUserXmlData();
    };
    if (!users().ChangeCacheUser(ssid, userId, activate)) {
      utils_->writeLog(ERROR, "LoginHandler::UpdateCacheUserInfo empty, userid=%1%", userId);
      ReplyError(501);
      return;
    }
    // The same edit on the record in hand: the notice reads its status from there and would
    // otherwise report 0.
    activate(*user);
    sendActivationNotice(ssid, *user, platformText);
  }

  buildReply(ssid, *user, appType, loginFlag);
  // The result is not looked at, because false is also the normal answer for a tenant that keeps
  // no login log.
  users().AddLoginLogDB(ssid, user->GetUserID(), user->GetUserName(), platform, 1, mac, ip);
  // Only the bindings this login made go into the cache, onto the record
  // as it is now: the copy in hand was taken before the password check and
  // would undo what the administration changed meanwhile.
  if (bindMac || bindDevice) {
    users().ChangeCacheUser(ssid, user->GetUserID(), [bindMac, mac, bindDevice, device](UserItem& u) {
      if (bindMac) u.SetLoginMac(mac);
      if (bindDevice) u.SetDevice(device);
    });
  }
  sendResponse();
}

// Borrows the handler's one response object. The reset at the start drops whatever it held, and
// the one at the end keeps the notice's properties and content out of the login reply that
// follows.
void LoginHandler::sendActivationNotice(const std::string& ssid, const UserItem& user, const std::string& platform) {
  const std::string body =
      "<u><i s1 = \"STATUS\"><![CDATA[" + std::to_string(user.GetStatus()) + "]]></i></u>";
  resetResponse();
  setCommand(kUserInfoNotice);
  setSequence(0);
  setErrorFlag(0);
  addParam(user.GetUserID());
  setProperty("_ssid_", ssid);
  setProperty("_userid_", user.GetUserID());
  setProperty("_platform_", platform);
  setProperty("_resource_type_", "3");
  setContent(body);
  setContentLength(static_cast<int64_t>(body.size()));
  sendResponse();
  resetResponse();
}

// The parameters have no names, only positions, so inserting or reordering one shifts what the
// client reads from all later ones. Properties go by name and can be added freely.
void LoginHandler::buildReply(const std::string& ssid, const UserItem& user, const std::string& appType,
                              int64_t loginFlag) {
  // The tenant is looked up anew and may be gone by now. The reply is built all the same: its
  // numbers then read 0, its name is empty, and the tenant's extra properties are left out.
  const WexCommon::SysSaasItemPtr saas = sysData().GetSysSaasItem(ssid);
  resetResponse();
  beginReply();
  addParam(user.GetUserID());
  addParam(ssid);
  addParam(user.GetLogin());
  addParam(user.GetUserName());
  addParam(utils_->randUuidToString());
  // The user's relogin key in place of the process id: a credential made
  // with it logs in this user only.
  addParam(org().reloginKey(ssid, user.GetLogin()));
  addParam(std::to_string(org().loginParamValue));
  addParam(user.GetIsSuper() != 0 ? "1" : "0");
  std::string changePwd;
  user.GetInfoByName("CHANGE_PWD", changePwd);
  addParam(changePwd);
  addParam("10");

  setProperty("CFlag", std::to_string(saas ? saas->GetClientConfig() : 0));
  setProperty("STime", utils_->gmtDateTime());
  setProperty("SVer", org().version);
  setProperty("SCLen", std::to_string(org().scLen));
  setProperty("SCName", saas ? saas->GetShowName() : std::string());
  setProperty("UNote", user.GetNote());
  setProperty("UPic", user.GetPicture());
  auto power = std::make_shared<EmpAllPower>(user.GetUserID());
  users().GetUserPower(ssid, user.GetUserID(), power);
  setProperty("RoleAceXML", power->GetClientPowerXml());
  setProperty("AppID", sysData().GetSysAppId());
  // The application secret is the server's: clients get none.
  setProperty("AppSecret", "");
  std::string roles, roots;
  users().GetUserRoleIds(ssid, user.GetUserID(), roles);
  users().GetUserDeptRootIds(ssid, user.GetUserID(), roots);
  setProperty("RoleIDS", roles);
  setProperty("OrgIDS", roots);
  setProperty("msgencrypt", std::to_string(saas ? saas->GetMsgEncrypt() : 0));
  const std::string p2p = saas ? saas->GetP2PThreshold() : std::string();
  // Left out altogether when there is no threshold, unlike the properties around it, which are
  // sent even when empty.
  if (!p2p.empty()) setProperty("p2pthreshold", p2p);
  setProperty("WebServer", sysData().GetWebServer());
  std::string msgToken = sysData().GetMsgEncryptKey();
  // An empty key is sent as an empty property; encrypting it would give the client a text that
  // looks like a key.
  if (!msgToken.empty()) {
    const std::string key = org().cipherKey();
    utils_->encrypt(msgToken, key.c_str());
  }
  setProperty("msgtoken", msgToken);
  setProperty("DeptID", user.GetDeptID());
  std::map<std::string, std::string> ext;
  if (saas) saas->GetClientExt(ext);
  for (const auto& e : ext) setProperty(e.first, e.second);
  std::string pack, skin;
  users().GetUserPackVersion(ssid, appType, pack);
  users().GetUserSkinVersion(ssid, appType, skin);
  setProperty("PackVer", pack);
  setProperty("SKinVer", skin);
  setProperty("_token_", utils_->randUuidToString());
  setProperty("_loginflag_", std::to_string(loginFlag));
  setProperty("ServerMapInfo", sysData().GetServerMap());
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
