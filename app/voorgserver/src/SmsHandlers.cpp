/*
 * Answers the two commands that send a code to a phone and keep it for a later check. Each Work()
 * starts with commonStart(), which checks the request and fills tenantId_, mobile_, tenant_ and
 * code_; the gateway is asked next, and the code is kept last. A failed step answers with its own
 * error number and ends the command, so nothing is kept for a code the gateway did not take.
 */
#include "SmsHandlers.h"

#include "AddressRateLimit.h"
#include "OrgSettings.h"
#include "PasswordCheck.h"
#include "UserMgr.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::PercentEncode;

namespace {

// 299 still passes and 300 does not, so a redirect left unfollowed counts as a refusal.
bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The SMS requests of each client address; the settings are read at start,
// before the first request.
AddressRateLimit& addressLimit() {
  // Built on the first request and shared by both commands, so the codes of either kind draw on
  // one allowance per address. The two settings are fixed from then on.
  static AddressRateLimit limit(OrgSettings::instance().smsRequestsPerAddress,
                                OrgSettings::instance().smsAddressWindowSeconds);
  return limit;
}

}  // namespace

bool SmsHandlerBase::IsMobileNumber(const std::string& text) {
  // The sign is left out of the count: "+" alone has 0 digits and fails, while "+" with 20 digits
  // passes although it is 21 characters long.
  const std::size_t from = !text.empty() && text[0] == '+' ? 1 : 0;
  const std::size_t digits = text.size() - from;
  if (digits == 0 || digits > kMobileDigits) return false;
  for (std::size_t i = from; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// False means the error reply is already out, so the caller must return without replying again.
// The address limit comes after the other checks: a request with a malformed number or an unknown
// tenant never reaches it.
bool SmsHandlerBase::commonStart() {
  if (paramCount() < 2) {
    ReplyError(220);
    return false;
  }
  const std::string name = getParam(0);
  mobile_ = getParam(1);
  if (name.empty() || mobile_.empty()) {
    ReplyError(201);
    return false;
  }
  // Client text before any login: only its length goes to the log.
  if (!IsMobileNumber(mobile_)) {
    utils_->writeLog(WexUtils::ERROR, "GetSMSCodeHandler: not a mobile number (%1% bytes), ssname=%2%",
                     mobile_.size(), name.substr(0, 64));
    ReplyError(201);
    return false;
  }
  tenantId_ = sysData().GetSysSaasIDByName(name);
  if (tenantId_.empty()) {
    utils_->writeLog(WexUtils::ERROR, "GetSMSCodeHandler::GetSysSaasIDByName empty, ssname=%1%", name);
    ReplyError(262);
    return false;
  }
  if (!sysData().GetSysSaasItem(tenantId_)) {
    utils_->writeLog(WexUtils::ERROR, "GetSMSCodeHandler::GetSysSaasItem empty, ssname=%1%", name);
    ReplyError(201);
    return false;
  }
  tenant_ = users().GetUserListItem(tenantId_);
  if (!tenant_) {
    ReplyError(201);
    return false;
  }
  const std::string address = getProperty("_ip_");
  if (!addressLimit().admit(address, utils_->DateTimeSeconds())) {
    utils_->writeLog(WexUtils::WARN, "GetSMSCodeHandler: address %1% asked for more than %2% codes in %3% s",
                     address, org().smsRequestsPerAddress, org().smsAddressWindowSeconds);
    ReplyError(720);
    return false;
  }
  code_ = UserMgr::GenSMSCode();
  return true;
}

int GetSMSCodeHandler::SendSMS(const std::string& mobile, const std::string& content) {
  WexUtils::Utils& u = WexUtils::Utils::instance();
  std::string url = WexCommon::SysDataMgr::instance().GetSmsUrl();
  // Encoded because a bare "+" in a query string reads as a space. The content goes in as passed,
  // so a caller must hand over text that fits a URL.
  WexCommon::ReplaceAll(url, "{mobile}", PercentEncode(mobile));
  WexCommon::ReplaceAll(url, "{content}", content);
  if (url.empty()) return 201;
  std::string response;
  long status = 0;
  if (FetchUrl(url, response, status) != 0) return 30;
  if (!isSuccess(status)) {
    u.writeLog(WexUtils::ERROR, "SendSMS status=%1%, response=%2%", status, response);
    return 33;
  }
  // The result number stands before the first comma: "0,ok" is a success, "5,busy" gives 33, and
  // "0" without a comma gives 201.
  const std::vector<std::string> pieces = u.splitString(response, ",");
  if (pieces.size() < 2) {
    u.writeLog(WexUtils::ERROR, "SendSMS splitString error response=%1%", response);
    return 201;
  }
  const int32_t result = WexCommon::ParseLeadingInt32(pieces[0]);
  if (result != 0) {
    u.writeLog(WexUtils::ERROR, "SendSMS mobilecode error=%1%, response=%2%", result, response);
    return 33;
  }
  return 0;
}

void GetSMSCodeHandler::Work() {
  if (!commonStart()) return;
  // Time and id are taken once and go to both the row and the cache, so the two copies of a code
  // agree.
  const std::string created = std::to_string(utils_->DateTimeMsecs());
  const std::string id = utils_->randUuidToString();
  const int32_t validity = org().smsCodeValidity;
  const int sent = SendSMS(mobile_, code_);
  if (sent != 0) {
    ReplyError(sent);
    return;
  }
  // The row comes before the cache: if it fails, the client gets 501 and the tenant does not learn
  // the code, though the SMS has gone out.
  if (!users().SaveSMSCodeDB(tenantId_, id, mobile_, code_, static_cast<uint32_t>(validity), created)) {
    ReplyError(501);
    return;
  }
  tenant_->AddSMSCode(id, mobile_, code_, validity, created);
  beginReply();
  addParam(tenantId_);
  addParam(mobile_);
  // The code travels only by SMS: handing it (enciphered) to the asking
  // client would let anyone pass the check without the phone.
  addParam("");
  sendResponse();
}

std::string GetSMSLoginCodeHandler::SignedUrl(const std::string& mobile, const std::string& content,
                                              int64_t seconds) {
  const OrgSettings& s = OrgSettings::instance();
  const std::string timestamp = std::to_string(seconds);
  // The signature covers the same digits that are sent as timestamp, directly followed by the
  // secret; changing one without the other breaks the match.
  const std::string signature = WexUtils::Utils::instance().SHA1Encrypt(timestamp + s.smsSignSecret);
  std::string base = WexCommon::SysDataMgr::instance().GetSmsUrl();
  // The system setting wins and the server's own setting is the fallback. Either must come without
  // a query, since "?appid=" is appended to it.
  if (base.empty()) base = s.smsSignUrl;
  return base + "?appid=duanxin&timestamp=" + timestamp + "&signature=" + signature +
         "&phone=" + PercentEncode(mobile) + "&msg=" + content;
}

int GetSMSLoginCodeHandler::SendSignedSMS(const std::string& mobile, const std::string& content,
                                          int64_t seconds) {
  std::string response;
  long status = 0;
  if (FetchUrl(SignedUrl(mobile, content, seconds), response, status) != 0) return 30;
  if (!isSuccess(status)) {
    WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "SendSignedSMS status=%1%", status);
    return 33;
  }
  return 0;
}

void GetSMSLoginCodeHandler::Work() {
  if (!commonStart()) return;
  // One reading of the clock serves both the signature and the time kept with the code.
  const int64_t now = utils_->DateTimeSeconds();
  const int sent = SendSignedSMS(mobile_, code_, now);
  if (sent != 0) {
    ReplyError(sent);
    return;
  }
  // Unlike the verification code, this one gets no database row here: it is handed only to the
  // tenant's cached item.
  tenant_->AddSMSLoginCode(mobile_, code_, static_cast<int32_t>(now));
  beginReply();
  addParam(mobile_);
  sendResponse();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
