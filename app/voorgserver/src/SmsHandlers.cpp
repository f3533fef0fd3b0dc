#include "SmsHandlers.h"

#include "OrgSettings.h"
#include "PasswordCheck.h"
#include "UserMgr.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::PercentEncode;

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
  code_ = UserMgr::GenSMSCode();
  return true;
}

int GetSMSCodeHandler::SendSMS(const std::string& mobile, const std::string& content) {
  WexUtils::Utils& u = WexUtils::Utils::instance();
  std::string url = WexCommon::SysDataMgr::instance().GetSmsUrl();
  WexCommon::ReplaceAll(url, "{mobile}", PercentEncode(mobile));
  WexCommon::ReplaceAll(url, "{content}", content);
  if (url.empty()) return 201;
  std::string response;
  if (FetchUrl(url, response) != 0) return 30;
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
  const std::string created = std::to_string(utils_->DateTimeMsecs());
  const std::string id = utils_->randUuidToString();
  const int32_t validity = org().smsCodeValidity;
  const int sent = SendSMS(mobile_, code_);
  if (sent != 0) {
    ReplyError(sent);
    return;
  }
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
  const std::string signature = WexUtils::Utils::instance().SHA1Encrypt(timestamp + s.smsSignSecret);
  std::string base = WexCommon::SysDataMgr::instance().GetSmsUrl();
  if (base.empty()) base = s.smsSignUrl;
  return base + "?appid=duanxin&timestamp=" + timestamp + "&signature=" + signature +
         "&phone=" + PercentEncode(mobile) + "&msg=" + content;
}

int GetSMSLoginCodeHandler::SendSignedSMS(const std::string& mobile, const std::string& content,
                                          int64_t seconds) {
  std::string response;
  return FetchUrl(SignedUrl(mobile, content, seconds), response) == 0 ? 0 : 30;
}

void GetSMSLoginCodeHandler::Work() {
  if (!commonStart()) return;
  const int64_t now = utils_->DateTimeSeconds();
  const int sent = SendSignedSMS(mobile_, code_, now);
  if (sent != 0) {
    ReplyError(sent);
    return;
  }
  tenant_->AddSMSLoginCode(mobile_, code_, static_cast<int32_t>(now));
  beginReply();
  addParam(mobile_);
  sendResponse();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
