/*
 * Gives unknown commands an error reply and logged-in clients an answer to their keep-alive.
 */
#include "SystemHandlers.h"

#include <iostream>

#include "common/ServerConfig.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::RequestBufferPtr;

void UNKNOWNHandler::HandleMessage(const RequestBufferPtr& request) {
  std::cout << "!!!!!!!!!!!!!!!!!!!  UNKNOWN cmder  !!!!!!!!!!!!!!!!!!!" << std::endl;
  if (!request) return;
  request_buffer_ = request;
  response_buffer_->connection_ = request->connection_;
  // Command 114 is dropped without a reply unless its flag is 5; the other unknown commands get
  // error 220.
  if (request->command_ == 114 && request->flag_ != 5) return;
  sendErrorReply(220);
}

void CCLHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // A connection without a login gets no answer at all, not even an error.
  if (!loggedIn()) return;
  setCommand(113);
  setErrorFlag(0);
  setSequence(request->sequence_);
  sendOn(requestConnection());
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
