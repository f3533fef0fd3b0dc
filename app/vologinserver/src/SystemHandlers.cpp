#include "SystemHandlers.h"

#include <iostream>

#include "common/ServerConfig.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::EdgeRequestPtr;
using WexNetIO::RequestBufferPtr;

void UNKNOWNHandler::HandleMessage(const RequestBufferPtr& request) {
  std::cout << "!!!!!!!!!!!!!!!!!!!  UNKNOWN cmder  !!!!!!!!!!!!!!!!!!!" << std::endl;
  if (!request) return;
  request_buffer_ = request;
  response_buffer_->connection_ = request->connection_;
  if (request->command_ == 114 && request->flag_ != 5) return;
  sendErrorReply(220);
}

void CCLHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (!loggedIn()) return;
  setCommand(113);
  setErrorFlag(0);
  setSequence(request->sequence_);
  sendOn(requestConnection());
}

void PeerEdgeLoginHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const auto connection = requestConnection();
  if (!connection) return;
  // Name, type, link id, digest (and a fifth word the opening side sends).
  if (request->params_.size() < 4) {
    sendErrorReply(220);
    return;
  }
  const std::string& name = request->params_[0];
  const std::string& type = request->params_[1];
  const std::string& linkId = request->params_[2];
  if (name.empty() || type.empty() ||
      !WexCommon::verifyEdgeLoginDigest(name, linkId, request->params_[3])) {
    utils_->writeLog(WexUtils::WARN, "PeerEdgeLoginHandle: edge login of %1% (type %2%) from %3% refused",
                     name, type, connection->ip());
    sendErrorReply(912);
    return;
  }
  // A logged-in client keeps its session; the link of a server is never a
  // client session.
  if (!connection->userID().empty()) {
    sendErrorReply(912);
    return;
  }
  connection->setConnectionProps("", type, kEdgePeerConnectionType, name);
  connection->setEdgeLoginVerified(true);
  utils_->writeLog(WexUtils::INFO, "PeerEdgeLoginHandle: %1% (type %2%) logged in its link %3%", name,
                   type, linkId);
  setCommand(16);
  addParam(name);
  addParam(type);
  addParam(connection->id());
  setErrorFlag(0);
  setSequence(request->sequence_);
  sendOn(connection);
}

void EdgeRequestTimeOutHandle::HandleMessage(const EdgeRequestPtr& request) {
  if (!request || !request->response_) return;
  setCommand(request->response_->command_);
  addParam("929");
  setErrorFlag(1);
  setSequence(request->sequence_);
  response_buffer_->connection_ = request->response_->connection_;
  if (response_buffer_->connection_) response_buffer_->connection_->sendBundleMessage(response_buffer_);
}

void edgeRequestTimeOutCallback(const EdgeRequestPtr& request) {
  EdgeRequestTimeOutHandle handle;
  handle.HandleMessage(request);
}

void EdgeActiveGetSysConfigHandle::sendGetSysConfig() {
  setCommand(118);
  addParam("0");
  setProperty("Type", "");
  setErrorFlag(0);
  setSequence(WexCommon::nextSequence());
  sendEdge("4", makeEdgeRequest(response_buffer_->sequence_), false);
}

void EdgeActiveGetServerConfigHandle::sendGetServerConfig() {
  setCommand(117);
  addParam("0");
  setProperty("serverid", "");
  setErrorFlag(0);
  setSequence(WexCommon::nextSequence());
  sendEdge("4", makeEdgeRequest(response_buffer_->sequence_), false);
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
