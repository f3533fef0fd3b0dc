#include "FileHandlers.h"

#include <iostream>

#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

using WexNetIO::RequestBufferPtr;
using WexNetIO::TcpConnectionPtr;

namespace {

// The transfer commands come from the login servers only, the tenant cache
// commands from the API server only.
const std::set<std::string> kTransferPeers = {"2"};
const std::set<std::string> kCachePeers = {"10"};

template <typename Handler>
void handle(const RequestBufferPtr& request) {
  Handler handler;
  handler.HandleMessage(request);
}

}  // namespace

void FUPLOADHandler::HandleMessage(const RequestBufferPtr& request) {
  takeRequest(request);
  connect_id_ = transferKey();
  file_cache_ = cache_.GetFileDataCacheCreate(connect_id_);
  if (!acceptRequest(request) || !acceptGuid()) return;
  startUpload();
}

void FDATAHandler::HandleMessage(const RequestBufferPtr& request) {
  if (enterWithRecord(request)) writeFileData();
}

void FCANCELHandler::HandleMessage(const RequestBufferPtr& request) {
  if (enterWithRecord(request)) cancelTransfer();
}

void FOKHandler::HandleMessage(const RequestBufferPtr& request) {
  if (enterWithRecord(request)) finishDownload();
}

void FSTARTHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!request) {
    utils_->writeLog(WexUtils::ERROR, "FSTARTHandler: RequestBufferPtr is NULL!");
    return;
  }
  const TcpConnectionPtr link = request->connection_;
  if (!link) {
    utils_->writeLog(WexUtils::ERROR, "FSTARTHandler: msg->conn is NULL!");
    return;
  }
  takeRequest(request);
  connect_id_ = transferKey();
  file_cache_ = cache_.GetFileDataCacheCreate(connect_id_);
  if (!file_cache_) {
    utils_->writeLog(WexUtils::ERROR, "FSTARTHandler: GetFileDataCacheCreate error!");
    sendErrorReply(0);
    return;
  }
  // One push per link serves all its downloads; the weak hold keeps the
  // link from owning itself through its own callback.
  std::weak_ptr<WexNetIO::TcpConnection> weak = link;
  link->setSendAfterCallBack([weak](std::size_t, const TcpConnectionPtr&) {
    if (TcpConnectionPtr l = weak.lock()) {
      SendDataHandler pusher;
      pusher.sendNextBlocks(l);
    }
  });
  if (!acceptRequest(request) || !acceptGuid()) return;
  startDownload();
}

void FGETHandler::HandleMessage(const RequestBufferPtr& request) {
  request_buffer_ = request;
  connect_id_ = getProperty("_connect_id_");
  if (!acceptRequest(request) || !acceptGuid()) return;
  getFileInfo();
}

void FINFOHandler::HandleMessage(const RequestBufferPtr& request) {
  request_buffer_ = request;
  connect_id_ = getProperty("_connect_id_");
  if (!acceptRequest(request)) return;
  sendErrorReply(402);
}

void FrevokeHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!request) {
    utils_->writeLog(WexUtils::ERROR, "FrevokeHandler: RequestBufferPtr is NULL!");
    return;
  }
  if (request->state_ == WexNetIO::kRequestStateError)
    utils_->writeLog(WexUtils::ERROR, "FrevokeHandler: kRequestStateError!");
  if (!acceptRequest(request) || !acceptGuid()) return;
  revokeFile();
}

void UNKNOWNHandler::HandleMessage(const RequestBufferPtr& request) {
  std::cout << "!!!!!!!!!!!!!!!!!!!  UNKNOWN cmder  !!!!!!!!!!!!!!!!!!!" << std::endl;
  takeRequest(request);
  sendErrorReply(220);
}

void HACLoginHandler::sendErrorReply(int code) {
  resetResponse();
  sendEdgeLoginErrorReply(code);
}

void HACLoginHandler::sendResponse() {
  setProperty("_connect_id_", std::string());
  EdgeLoginHandle::sendResponse();
}

void HACLoginHandler::addToAnswer(const std::string&, const std::string&) {
  setSequence(0);
  setProperty("_connect_id_", std::string());
}

HandlerManager& HandlerManager::instance() {
  static HandlerManager manager;
  return manager;
}

bool HandlerManager::RegisterUpdateCacheCommand(uint16_t command) {
  return WexNetIO::NetIO::instance().InitHandler(
      command, WexCommon::behindPeerOfType(handle<ApiUpdateSassCacheHandler>, kCachePeers),
      WexNetIO::kHandlerTypePassive);
}

bool HandlerManager::RegisterHandlers() {
  using WexCommon::behindEdgeLogin;
  using WexCommon::behindPeerOfType;
  WexNetIO::NetIO& netio = WexNetIO::NetIO::instance();
  auto add = [&](uint16_t code, WexNetIO::RequestHandler handler) {
    result_ = netio.InitHandler(code, std::move(handler), WexNetIO::kHandlerTypePassive) && result_;
  };
  auto transfer = [](WexNetIO::RequestHandler handler) {
    return behindPeerOfType(std::move(handler), kTransferPeers);
  };
  add(113, handle<HACCheckClientLiveHandler>);
  add(8, handle<LoginHandler>);
  add(16, handle<HACLoginHandler>);
  add(0, behindEdgeLogin(handle<UNKNOWNHandler>));
  add(624, transfer(handle<FUPLOADHandler>));
  add(627, transfer(handle<FSTARTHandler>));
  add(628, transfer(handle<FOKHandler>));
  add(630, transfer(handle<FINFOHandler>));
  add(626, transfer(handle<FGETHandler>));
  add(625, transfer(handle<FDATAHandler>));
  add(629, transfer(handle<FCANCELHandler>));
  add(640, transfer(handle<FrevokeHandler>));
  result_ = RegisterUpdateCacheCommand(1004) && result_;
  result_ = RegisterUpdateCacheCommand(1005) && result_;
  return result_;
}

}  // namespace VoFileServer
}  // namespace TorvikServer
