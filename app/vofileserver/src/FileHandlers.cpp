/*
 * Maps command codes to handlers and runs each handler's entry step before its body. Uploads and
 * download starts create the key's record, while data, cancel and end commands need one that
 * exists already. A download start also hooks the push onto its link, so completed writes there
 * keep the blocks coming without further requests. Registration decides which kind of peer may
 * send a command.
 */
#include "FileHandlers.h"

#include <iostream>

#include "common/HandlerRegistration.h"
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

}  // namespace

// The record is fetched or created before the request is checked, so even a refused FUPLOAD may
// leave one behind.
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
  // The key and record come first, so that any later refusal already carries the key.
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
  // Set before startDownload sends the first block, since the completion of that write is what
  // pushes the second. Each completion gets a fresh handler, so no reply state carries over
  // between pushes.
  link->setSendAfterCallBack([weak](std::size_t, const TcpConnectionPtr&) {
    if (TcpConnectionPtr l = weak.lock()) {
      SendDataHandler pusher;
      pusher.sendNextBlocks(l);
    }
  });
  if (!acceptRequest(request) || !acceptGuid()) return;
  startDownload();
}

// Needs no record, as it only reads the table and the disk. The key is taken from _connect_id_
// alone, without falling back to the connection's id.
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

// A request in the error state is only logged here; acceptRequest decides whether it goes on.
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

// Goes through takeRequest so that the 220 has a connection to leave on; no transfer key is looked
// up.
void UNKNOWNHandler::HandleMessage(const RequestBufferPtr& request) {
  std::cout << "!!!!!!!!!!!!!!!!!!!  UNKNOWN cmder  !!!!!!!!!!!!!!!!!!!" << std::endl;
  takeRequest(request);
  sendErrorReply(220);
}

void HACLoginHandler::sendResponse() {
  setProperty("_connect_id_", std::string());
  WexCommon::HACLoginHandler::sendResponse();
}

// Stamps the empty key on the answer as soon as the shared code has filled it, apart from the
// stamp in sendResponse.
void HACLoginHandler::addToAnswer(const std::string& serverName, const std::string& serverType) {
  WexCommon::HACLoginHandler::addToAnswer(serverName, serverType);
  setProperty("_connect_id_", std::string());
}

HandlerManager& HandlerManager::instance() {
  static HandlerManager manager;
  return manager;
}

// The open commands come before any login, code 0 takes the unknown ones after it, and the rest
// are tied to a peer type. Both tenant cache codes, 1004 and 1005, share one handler.
bool HandlerManager::RegisterHandlers() {
  WexCommon::HandlerRegistration r;
  r.open<HACCheckClientLiveHandler>(113);
  r.open<LoginHandler>(8);
  r.open<HACLoginHandler>(16);
  r.afterEdgeLogin<UNKNOWNHandler>(0);
  r.from<FUPLOADHandler>(624, kTransferPeers);
  r.from<FSTARTHandler>(627, kTransferPeers);
  r.from<FOKHandler>(628, kTransferPeers);
  r.from<FINFOHandler>(630, kTransferPeers);
  r.from<FGETHandler>(626, kTransferPeers);
  r.from<FDATAHandler>(625, kTransferPeers);
  r.from<FCANCELHandler>(629, kTransferPeers);
  r.from<FrevokeHandler>(640, kTransferPeers);
  r.from<ApiUpdateSassCacheHandler>(1004, kCachePeers);
  r.from<ApiUpdateSassCacheHandler>(1005, kCachePeers);
  return r.ok();
}

}  // namespace VoFileServer
}  // namespace TorvikServer
