#include "FileHandlers.h"

#include <atomic>
#include <cstdlib>
#include <map>

#include "DownloadRuns.h"
#include "FileLinkQueues.h"
#include "UserDataCacheMgr.h"
#include "common/ServerConfig.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::EdgeRequestPtr;
using WexNetIO::RequestBufferPtr;
using WexNetIO::TcpConnectionPtr;

namespace {

std::atomic<uint64_t> g_clientQueueLimit{8ull << 20};

const std::string kPinPrefix = "Edge";

// True for a text that is wholly the number 0.
bool isNumberZero(const std::string& text) {
  long v = 0;
  return parseDecimal(text, v) && v == 0;
}

// A 629 of the file protocol for the file, for a client or a file server.
WexNetIO::ResponseBufferPtr cancelFrame(const std::string& fguid, uint32_t sequence) {
  auto frame = std::make_shared<WexNetIO::ResponseBuffer>();
  frame->command_ = 629;
  frame->headers_["fguid"] = fguid;
  frame->headers_["ferror"] = "0";
  frame->sequence_ = sequence;
  return frame;
}

// The login server's own cancel of a download, for the file server: the
// transfer's key and identity taken from a frame of the transfer.
WexNetIO::ResponseBufferPtr fileServerCancel(const std::string& fguid,
                                             const std::map<std::string, std::string>& from) {
  auto frame = cancelFrame(fguid, WexCommon::nextSequence());
  frame->headers_.erase("ferror");
  for (const char* name : {"_connect_id_", "_ssid_", "_userid_", "_platform_"}) {
    const auto found = from.find(name);
    if (found != from.end()) frame->headers_[name] = found->second;
  }
  return frame;
}

}  // namespace

void setFileClientQueueLimit(uint64_t bytes) { g_clientQueueLimit = bytes; }

void DefaultFileHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const TcpConnectionPtr client = requestConnection();
  if (!client) return;
  if (!loggedIn()) {
    sendErrorReply(302);
    return;
  }
  // The data blocks that follow an upload start must reach the file server
  // in the order they were sent.
  if (request->command_ == 624) client->setAsynExcuteEventMod(false);
  // An upload's 64 KiB blocks pass here one after another: each body is
  // moved on, not copied.
  fillForward(false);
  if (!request->content_.empty()) {
    setContentLength(static_cast<int64_t>(request->content_.size()));
    response_buffer_->content_ = std::move(request->content_);
  }
  // The file server keeps the tenant and user of a transfer from its start.
  addIdentityHeaders(connectionUserKey(), false);
  const std::string id = client->id();
  setProperty("_connect_id_", id);

  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  cache.SetFileRoute(id, client);
  TcpConnectionPtr link = cache.GetFileRoute(kPinPrefix + id);
  // A pinned link that closed, or closes before it takes the frame, gives
  // way to another (whose file server ends, or never knew, the transfers
  // of the closed one, and answers their frames so).
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!link || link->isClosed()) {
      link = netio_->GetEdgeConnection("8");
      if (!link) {
        cache.RemoveFileRoute(kPinPrefix + id);
        return;
      }
      cache.SetFileRoute(kPinPrefix + id, link);
    }
    if (attempt == 0 && !startOrEndDownload(client, link)) return;
    // Behind what the client sent before, when its link is busy: no
    // thread waits for the link.
    if (FileLinkQueues::instance().send(link, client, response_buffer_)) return;
    link.reset();
  }
}

bool DefaultFileHandle::startOrEndDownload(const TcpConnectionPtr& client, const TcpConnectionPtr& link) {
  const std::string id = client->id();
  const std::string fguid = getProperty("fguid");
  DownloadRuns& runs = DownloadRuns::instance();
  const auto withdraw = [&client](DownloadRuns::Tag tag) { client->withdraw(tag); };
  switch (request_buffer_->command_) {
    case 627: {
      // A restart: the run under way ends on both sides before the new one
      // starts, so the file server starts the new one instead of refusing it.
      bool restarted = false;
      const bool opened = runs.open(id, fguid, response_buffer_->sequence_, [&](DownloadRuns::Tag tag) {
        withdraw(tag);
        restarted = true;
      });
      if (!opened) {
        utils_->writeLog(WexUtils::WARN, "DefaultFileHandle: client %1% runs %2% downloads; %3% refused", id,
                         static_cast<uint64_t>(DownloadRuns::kMaxRunsPerConnection), fguid);
        client->sendBundleMessage(cancelFrame(fguid, request_buffer_->sequence_));
        return false;
      }
      if (restarted)
        FileLinkQueues::instance().send(link, client, fileServerCancel(fguid, response_buffer_->headers_));
      return true;
    }
    case 628:
      runs.end(id, fguid, withdraw);
      return true;
    case 629: {
      // The client learns where the cancelled run's blocks end: everything
      // before this answer may be of it, nothing after it is.
      if (runs.end(id, fguid, withdraw)) client->sendBundleMessage(cancelFrame(fguid, request_buffer_->sequence_));
      return true;
    }
    default:
      return true;
  }
}

void EdgeFileHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const std::string id = getProperty("_connect_id_");
  if (id.empty()) return;
  const uint16_t command = request->command_;
  const std::string fguid = command == 625 || command == 629 ? getProperty("fguid") : std::string();
  const int64_t offset = command == 625 ? std::atoll(getProperty("fpointer").c_str()) : 0;
  const std::size_t length = request->content_.size();
  // A download's 16 KiB blocks pass here one after another: each body is
  // moved on, not copied.
  takeExternal(*request);
  setSequence(0);
  // The file server's error flag goes along: a failed transfer step must not
  // reach the client as a success.
  setErrorFlag(request->flag_);
  setCipher(0);
  if (command == 625) {
    // Written out before any lock the other downloads share is taken.
    std::string block = WexNetIO::ResponseSerializer(*utils_).serialize(*response_buffer_);
    const TcpConnectionPtr client = UserDataCacheMgr::instance().GetFileRoute(id);
    if (!client) return;
    bool slow = false;
    DownloadRuns::instance().block(id, fguid, request->sequence_, offset, length, [&](DownloadRuns::Tag tag) {
      if (client->unsentBytes() >= g_clientQueueLimit.load()) {
        slow = true;
        return;
      }
      client->sendSerialized(std::move(block), tag);
    });
    if (slow) cancelSlowDownload(id, fguid, client);
    return;
  }
  const TcpConnectionPtr client = UserDataCacheMgr::instance().GetFileRoute(id);
  if (!client) return;
  response_buffer_->connection_ = client;
  DownloadRuns& runs = DownloadRuns::instance();
  if (command == 629) {
    bool known = false;
    const bool relayed = runs.cancelled(id, fguid, request->sequence_,
                                        [&](DownloadRuns::Tag) { client->sendBundleMessage(response_buffer_); }, known);
    // A cancel of a download run that ended already.
    if (known || relayed) return;
  }
  // The routes stay with the client's session: a finished transfer does
  // not unpin another one the client still runs.
  client->sendBundleMessage(response_buffer_);
}

void EdgeFileHandle::cancelSlowDownload(const std::string& id, const std::string& fguid,
                                        const TcpConnectionPtr& client) {
  // A client that does not read would have the file pile up here: the
  // download ends both ways, what of it still waits is taken back, and the
  // client resumes it with 627 from what it has.
  if (!DownloadRuns::instance().end(id, fguid, [&client](DownloadRuns::Tag tag) { client->withdraw(tag); }))
    return;
  utils_->writeLog(WexUtils::WARN,
                   "EdgeFileHandle: client %1% does not read; download %2% cancelled", id, fguid);
  if (request_buffer_->connection_)
    request_buffer_->connection_->sendBundleMessage(fileServerCancel(fguid, request_buffer_->headers_));
  client->sendBundleMessage(cancelFrame(fguid, 0));
}

void EdgeFileRevokeHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // An answer of 0 that names a file also has the file server delete it.
  relayOrDeliver([this, &request](const EdgeRequestPtr& pending) {
    const std::string fguid = getProperty("fguid");
    if (request->params_.empty() || !isNumberZero(request->params_[0]) || fguid.empty()) return;
    pending->response_->headers_["fguid"] = fguid;
    // The file server's answer is for no one.
    sendEdge("8", pending, true);
  });
}

void EdgeDeleteFaceHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  relayOrDeliver();
  // An error answer means the emoticon was not deleted: its stored file is
  // still in use and must stay.
  if (request->flag_ != 0) return;
  if (std::atoi(getProperty("_trans_tofile_").c_str()) == 1 || request->params_.size() < 2) return;
  resetResponse();
  setCommand(640);
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  setProperty("fguid", request->params_[1]);
  setErrorFlag(0);
  setCipher(0);
  setSequence(WexCommon::nextSequence());
  // The file server's answer concerns no one: the client has its reply
  // already, and the link the reply came on must not get a file answer.
  response_buffer_->connection_.reset();
  sendEdge("8", makeEdgeRequest(request->sequence_), true);
}

void EdgeGetScanCodeHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const EdgeRequestPtr pending = netio_->GetEdgeRequest(request->sequence_);
  if (!pending || !pending->response_) return;
  if (!netio_->RemoveEdgeRequest(request->sequence_)) return;
  const TcpConnectionPtr client = pending->response_->connection_;
  copyExternal(*request, false);
  setCipher(pending->response_->cipher_);
  setErrorFlag(request->flag_);
  setSequence(pending->sequence_);
  if (!client) return;
  // The code is recorded before the client learns it: a scan confirmed at
  // once (notice 829) must find the waiting connection. An error answer
  // carries an error code, not a QR code, and must not end the wait for the
  // code the client was given before.
  if (request->flag_ == 0 && !request->params_.empty()) {
    UserDataCacheMgr::instance().SetScanCodeConnection(request->params_[0], client);
    // A logged-in connection keeps the registry's failure callback, whose
    // session removal forgets the code as well.
    if (client->userID().empty()) {
      client->setExceptionCallBack([](const std::string&, const std::string&, const std::string&,
                                      const std::string& connectionId) {
        UserDataCacheMgr::instance().RemoveConnectionRoutes(connectionId);
      });
    }
  }
  sendOn(client);
}

void EdgeNteScanLoginHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const std::string code = getProperty("_scan_code_");
  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  const TcpConnectionPtr waiting = code.empty() ? nullptr : cache.GetScanCodeConnection(code);
  if (!waiting) return;
  resetResponse();
  // The waiting client learns the code was confirmed under the notice's own
  // command.
  setCommand(request->command_);
  for (const auto& p : request->params_) addParam(p);
  setCipher(request->cipher_);
  setErrorFlag(request->flag_);
  setSequence(0);
  sendOn(waiting);
  cache.RemoveScanCode(code);
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
