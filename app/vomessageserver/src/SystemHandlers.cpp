#include "SystemHandlers.h"

#include "common/DBManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

namespace {

constexpr uint16_t kUpdateSaas = 1004;
constexpr uint16_t kRemoveSaas = 1005;
constexpr std::size_t kLoginParams = 7;
// The picture host of the fixed login answer; no client fetches from it.
constexpr const char* kLoginPictureHost = "pic.localhost";

}  // namespace

LoginHandler::LoginHandler() : MsgHandlerBase(ErrorForm::None) {}

void LoginHandler::ReplyRefusal(int code) {
  if (!request_buffer_) return;
  resetResponse();
  setCommand(request_buffer_->command_);
  addParamInt(code);
  setErrorFlag(1);
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  sendResponse();
}

void LoginHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  if (!enter(request, nullptr, nullptr)) return;
  if (request->params_.size() < kLoginParams) {
    ReplyRefusal(220);
    return;
  }
  resetResponse();
  setCommand(request->command_);
  setSequence(request->sequence_);
  setErrorFlag(0);
  addParam(utils_->randUuidToString());
  addParam(getParam(1));
  addParam("zar");
  addParam("username");
  addParam(utils_->randUuidToString());
  addParam(utils_->randUuidToString());
  addParamInt(240);
  addParamInt(0);
  setProperty("SFlag", "0");
  setProperty("SFlagEx", "0");
  setProperty("STime", utils_->localDateTime());
  setProperty("SVer", "5.0");
  setProperty("SCLen", "100");
  setProperty("SCName", "VO");
  setProperty("UNote", "vo vo vo");
  setProperty("UPic", kLoginPictureHost);
  sendResponse();
}

CheckClientLiveHandler::CheckClientLiveHandler() : MsgHandlerBase(ErrorForm::None) {}

void CheckClientLiveHandler::answer() {
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  setPropertyInt("_platform_", getPropertyInt("_platform_"));
}

void CheckClientLiveHandler::ReplyRefusal(int code) {
  if (!request_buffer_) return;
  answer();
  addParamInt(code);
  setErrorFlag(1);
  sendResponse();
}

void CheckClientLiveHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  if (!enter(request, nullptr, nullptr)) return;
  answer();
  setErrorFlag(0);
  sendResponse();
}

ApiUpdateCacheHandler::ApiUpdateCacheHandler() : MsgHandlerBase(ErrorForm::None) {}

void ApiUpdateCacheHandler::ReplyRefusal(int code) { sendKeepingErrorReply(code); }

void ApiUpdateCacheHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  if (!enter(request, nullptr, nullptr)) return;
  const uint16_t command = request->command_;
  if (command != kUpdateSaas && command != kRemoveSaas) {
    ReplyRefusal(220);
    return;
  }
  WexCommon::DBManager& db = WexCommon::DBManager::instance();
  const std::string tenant = getParam(0);
  const int32_t result = command == kUpdateSaas ? db.reloadTenant(tenant) : db.removeTenant(tenant);
  utils_->writeLog(WexUtils::INFO, "ApiUpdateCacheHandler: %1% of tenant %2%: %3%", command, tenant, result);
  if (result != WexCommon::DBManager::kTenantOk) {
    ReplyRefusal(result);
    return;
  }
  setCommand(command);
  setSequence(request->sequence_);
  setErrorFlag(0);
  sendResponse();
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
