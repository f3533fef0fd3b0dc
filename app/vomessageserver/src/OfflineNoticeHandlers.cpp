// 600 (the pending notices of the requester's platform) and 604 (one of
// them acknowledged).
#include <vector>

#include "MessageHandlers.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

void MsgGOMHandler::HandleBody() {
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const std::string deviceType = getProperty("_platform_");
  const WexCommon::MessageStore store = messageStore();
  // Every file is read before the count goes out, so the count is the
  // number of notices that follow.
  std::vector<WexCommon::StoredNotice> notices;
  for (const std::string& path :
       store.ListNotifyMsgs(ssid, userId, WexCommon::platformOfDeviceType(deviceType))) {
    WexCommon::StoredNotice notice;
    if (store.LoadNotifyMsg(path, notice)) notices.push_back(std::move(notice));
  }
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(std::to_string(notices.size()));
  sendResponse();
  const std::string ssidUpper = WexCommon::ToUpperCopy(ssid);
  const std::string userUpper = WexCommon::ToUpperCopy(userId);
  for (WexCommon::StoredNotice& notice : notices) {
    resetResponse();
    setCommand(notice.command);
    setErrorFlag(request_buffer_->flag_);
    setSequence(request_buffer_->sequence_);
    response_buffer_->params_ = std::move(notice.params);
    response_buffer_->headers_ = std::move(notice.headers);
    setContent(notice.body);
    setProperty("_ssid_", ssidUpper);
    setProperty("_userid_", userUpper);
    setProperty("_platform_", deviceType);
    sendResponse();
  }
}

void ACKHandler::HandleBody() {
  const std::string name = getParam(0);
  if (!WexCommon::IsPlainName(name)) {
    sendErrorReply(201);
    return;
  }
  DeleteNotifyMsg(getProperty("_ssid_"), getProperty("_userid_"), name,
                  WexCommon::platformOfDeviceType(getProperty("_platform_")));
  resetResponse();
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
  addParam(name);
  sendResponse();
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
