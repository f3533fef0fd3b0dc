/*
 * Reads request fields for the handlers, starts and sends their replies, and builds the frames the
 * server sends unasked. Replies go back on the connection held by the response, while originated
 * frames find their way through SessionMgr, by login server name. The accessors return an empty
 * string when the request or its connection is absent, so handlers can compare their results
 * without checking first.
 */
#include "StatusHandlerBase.h"

#include <cstdlib>
#include <vector>

#include "common/SessionMgr.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

using WexNetIO::RequestBuffer;
using WexNetIO::ResponseBuffer;
using WexNetIO::ResponseBufferPtr;
using WexNetIO::TcpConnectionPtr;

std::string StatusHandlerBase::getParam(std::size_t index) const {
  if (!request_buffer_ || index >= request_buffer_->params_.size()) return std::string();
  return request_buffer_->params_[index];
}

int64_t StatusHandlerBase::getPropertyInt(const std::string& name) const {
  return std::strtoll(getProperty(name).c_str(), nullptr, 10);
}

int64_t StatusHandlerBase::operTime() const {
  const std::string text = getProperty("_opertime_");
  // Only an empty header means now; a text such as "abc" is parsed to 0.
  if (text.empty()) return utils_->DateTimeMsecs();
  return std::strtoll(text.c_str(), nullptr, 10);
}

std::string StatusHandlerBase::requestServerName() const {
  if (!request_buffer_ || !request_buffer_->connection_) return std::string();
  return request_buffer_->connection_->ServerName();
}

std::string StatusHandlerBase::requestServerType() const {
  // The type is given out only for a verified link, so a link that has not passed the edge login
  // never matches kLoginServerType or kApiServerType.
  if (!fromVerifiedLink()) return std::string();
  return request_buffer_->connection_->sessionType();
}

bool StatusHandlerBase::fromVerifiedLink() const {
  return request_buffer_ && request_buffer_->connection_ &&
         request_buffer_->connection_->edgeLoginVerified();
}

void StatusHandlerBase::sendReply() {
  if (response_buffer_->connection_) response_buffer_->connection_->sendBundleMessage(response_buffer_);
}

void StatusHandlerBase::startReply() {
  // The reset comes first, or it would undo the fields set below. A request must already be set,
  // since request_buffer_ is used without a check.
  resetResponse();
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
}

ResponseBufferPtr newFrame(uint16_t command) {
  auto frame = std::make_shared<ResponseBuffer>();
  frame->command_ = command;
  frame->flag_ = 0;
  frame->sequence_ = WexCommon::nextSequence();
  return frame;
}

void setHeader(ResponseBuffer& frame, const std::string& name, const std::string& value) {
  // Lower-casing makes names that differ only in case one entry, and a later value replaces the
  // earlier one.
  frame.headers_[WexUtils::Utils::instance().toLower(name)] = value;
}

ResponseBufferPtr copyFrame(const RequestBuffer& received) {
  ResponseBufferPtr frame = newFrame(received.command_);
  // Parameters, headers and body are copied, so changing the new frame leaves the received one as
  // it was. The connection is not carried over; the sender picks the link.
  frame->params_ = received.params_;
  frame->headers_ = received.headers_;
  frame->content_ = received.content_;
  return frame;
}

bool sendToLoginServer(const std::string& serverName, const ResponseBufferPtr& frame) {
  if (serverName.empty()) return false;
  const TcpConnectionPtr link =
      WexCommon::SessionMgr::instance().GetConnection(kLoginServerType, serverName);
  if (!link) return false;
  link->sendBundleMessage(frame);
  return true;
}

void sendSignOff(const std::string& userId, const std::string& tenantId,
                 const std::string& deviceType, const std::string& skip) {
  ResponseBufferPtr frame = newFrame(810);
  frame->params_.push_back(deviceType);
  // This header takes the platform word, such as "mob", while _platform_ below takes the device
  // type itself.
  setHeader(*frame, "_resource_type_", platformOfDeviceType(deviceType));
  setHeader(*frame, "_userid_", userId);
  setHeader(*frame, "_platform_", deviceType);
  setHeader(*frame, "_ssid_", tenantId);
  std::vector<TcpConnectionPtr> links;
  WexCommon::SessionMgr::instance().GetAllConnections(kLoginServerType, links);
  // The links share one frame, so nothing specific to a link may be written into it here. The name
  // must match skip exactly; with an empty skip every link gets the notice.
  for (const TcpConnectionPtr& link : links) {
    if (!skip.empty() && link->ServerName() == skip) continue;
    link->sendBundleMessage(frame);
  }
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
