/*
 * Answers a direct login without looking at who is logging in: the only test after the entry check
 * is the number of parameters. Too few gives a refusal; otherwise the reply is built from
 * constants, fresh random ids, the local time and the request's own parameter 1.
 */
#include "SystemHandlers.h"

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

namespace {

constexpr std::size_t kLoginParams = 7;
// The picture host of the fixed login answer; no client fetches from it.
constexpr const char* kLoginPictureHost = "pic.localhost";

}  // namespace

LoginHandler::LoginHandler() : MsgHandlerBase(ErrorReplyForm::None) {}

void LoginHandler::ReplyRefusal(int code) {
  // With no request held there is no command to answer, so nothing is sent.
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
  // Seven parameters pass and six are refused with 220, so parameter 1, echoed below, is present.
  if (request->params_.size() < kLoginParams) {
    ReplyRefusal(220);
    return;
  }
  resetResponse();
  setCommand(request->command_);
  setSequence(request->sequence_);
  setErrorFlag(0);
  // The random ids are not kept here, so a repeated login gets different ones.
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

}  // namespace VOMessageServer
}  // namespace TorvikServer
