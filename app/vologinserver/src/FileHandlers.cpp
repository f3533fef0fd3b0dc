#include "FileHandlers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>

#include "UserDataCacheMgr.h"
#include "common/ServerConfig.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::EdgeRequestPtr;
using WexNetIO::RequestBufferPtr;
using WexNetIO::TcpConnectionPtr;

namespace {

// A file command is not queued while this many bytes wait on its link.
constexpr uint64_t kBackPressureBytes = 1024;
constexpr std::chrono::milliseconds kBackPressurePoll(2);
std::atomic<int64_t> g_backPressureLimitMs{30000};
std::atomic<uint64_t> g_clientQueueLimit{8ull << 20};

const std::string kPinPrefix = "Edge";

// True for a text that is wholly the number 0.
bool isNumberZero(const std::string& text) {
  long v = 0;
  return parseDecimal(text, v) && v == 0;
}

// Waiters for a file link to drain, woken by every completed write on a
// file link (and at least every poll period).
std::mutex g_drainMutex;
std::condition_variable g_drained;

void notifyDrained(std::size_t, const TcpConnectionPtr&) {
  { std::lock_guard<std::mutex> lock(g_drainMutex); }
  g_drained.notify_all();
}

// A link whose socket is gone reports the any address.
bool linkAlive(const TcpConnectionPtr& link) { return link && link->ip() != "0.0.0.0"; }

}  // namespace

void setFileBackPressureLimit(std::chrono::milliseconds limit) {
  g_backPressureLimitMs = limit.count();
}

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
  fillForward(true);
  // The file server keeps the tenant and user of a transfer from its start.
  addIdentityHeaders(connectionUserKey(), false);
  const std::string id = client->id();
  setProperty("_connect_id_", id);

  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  // A download started again is delivered again.
  if (request->command_ == 627) cache.SetDownloadCancelled(id, getProperty("fguid"), false);
  cache.SetFileRoute(id, client);
  TcpConnectionPtr link = cache.GetFileRoute(kPinPrefix + id);
  if (!linkAlive(link)) {
    link = netio_->GetEdgeConnection("8");
    if (!link) {
      cache.RemoveFileRoute(kPinPrefix + id);
      return;
    }
    cache.SetFileRoute(kPinPrefix + id, link);
    link->setSendAfterCallBack(notifyDrained);
  }
  // Back-pressure: the client's blocks wait while the link is busy. A link
  // that does not drain at all is given up, so no pool thread waits forever.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(g_backPressureLimitMs.load());
  auto busy = [&link] { return link->outStandingBufferSize().load() >= kBackPressureBytes; };
  std::unique_lock<std::mutex> lock(g_drainMutex);
  while (busy()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      utils_->writeLog(WexUtils::ERROR, "DefaultFileHandle: file link %1% does not drain; command %2% dropped",
                       link->id(), request->command_);
      cache.RemoveFileRoute(kPinPrefix + id);
      return;
    }
    // Woken when a write on the link completes; the poll stays as a floor.
    g_drained.wait_for(lock, kBackPressurePoll);
  }
  lock.unlock();
  link->sendBundleMessage(response_buffer_);
}

void EdgeFileHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const std::string id = getProperty("_connect_id_");
  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  const TcpConnectionPtr client = id.empty() ? nullptr : cache.GetFileRoute(id);
  if (request->command_ == 625 && client && !cancelSlowDownload(id, client)) return;
  // A download's 16 KiB blocks pass here one after another: each body is
  // moved on, not copied.
  takeExternal(*request);
  setSequence(0);
  // The file server's error flag goes along: a failed transfer step must not
  // reach the client as a success.
  setErrorFlag(request->flag_);
  setCipher(0);
  // The routes stay with the client's session: a finished transfer does
  // not unpin another one the client still runs.
  if (client) sendOn(client);
}

bool EdgeFileHandle::cancelSlowDownload(const std::string& id, const TcpConnectionPtr& client) {
  UserDataCacheMgr& cache = UserDataCacheMgr::instance();
  const std::string fguid = getProperty("fguid");
  // Blocks that were under way when the download was cancelled.
  if (cache.IsDownloadCancelled(id, fguid)) return false;
  if (client->unsentBytes() < g_clientQueueLimit.load()) return true;
  // A client that does not read would have the file pile up here: the
  // download ends both ways, and the client resumes it with 627 from what
  // it has.
  cache.SetDownloadCancelled(id, fguid, true);
  utils_->writeLog(WexUtils::WARN,
                   "EdgeFileHandle: client %1% does not read; download %2% cancelled", id, fguid);
  resetResponse();
  setCommand(629);
  setProperty("fguid", fguid);
  setProperty("_connect_id_", id);
  setSequence(WexCommon::nextSequence());
  sendOn(request_buffer_->connection_);
  resetResponse();
  setCommand(629);
  setProperty("fguid", fguid);
  setProperty("ferror", "0");
  setSequence(0);
  setCipher(0);
  sendOn(client);
  return false;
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
