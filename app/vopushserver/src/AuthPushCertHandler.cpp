#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "PushCerts.h"
#include "PushHandlers.h"
#include "PushServerConfig.h"
#include "common/StoredFiles.h"
#include "common/WorkerPool.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoPushServer {

namespace {

// Downloads may take their full time-out; they wait here, not on the main
// pool.
WexCommon::WorkerPool& uploadWorkers() {
  static WexCommon::WorkerPool pool("CertUploads", 2, 64);
  return pool;
}

// Uploads of one tenant and bundle id run one after another, in arrival
// order: a later one waits in its pair's list, not on a download thread,
// so uploads of other pairs are not held up behind it.
class PairUploads {
 public:
  // False when the download threads refused the job.
  bool run(const std::string& key, std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto busy = waiting_.find(key);
      if (busy != waiting_.end()) {
        busy->second.push_back(std::move(job));
        return true;
      }
      waiting_[key];
    }
    auto first = std::make_shared<std::function<void()>>(std::move(job));
    if (uploadWorkers().post([this, key, first] { drain(key, std::move(*first)); })) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.erase(key);
    return false;
  }

 private:
  void drain(const std::string& key, std::function<void()> job) {
    for (;;) {
      job();
      std::lock_guard<std::mutex> lock(mutex_);
      auto& list = waiting_[key];
      if (list.empty()) {
        waiting_.erase(key);
        return;
      }
      job = std::move(list.front());
      list.pop_front();
    }
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<std::function<void()>>> waiting_;
};

PairUploads& pairUploads() {
  static PairUploads uploads;
  return uploads;
}

// A key file is readable by the server's account only, from the moment it
// exists.
bool createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

void AuthPushCertHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (request->params_.size() < 4) {
    sendErrorReply(220);
    return;
  }
  if (!WexCommon::IsPlainName(getParam(0)) || !WexCommon::IsPlainName(getParam(1))) {
    sendErrorReply(201);
    return;
  }
  // The rest runs on a download thread, with a copy of the handler that
  // keeps the request.
  auto work = std::make_shared<AuthPushCertHandler>();
  work->acceptRequest(request);
  const std::string pair = TenantFolderName(getParam(0)) + "/" + getParam(1);
  if (!pairUploads().run(pair, [work] { work->Process(); })) {
    startReply();
    setProperty("status", "1");
    setProperty("resultdesc", "server busy");
    sendResponse();
  }
}

void AuthPushCertHandler::Process() {
  const std::string tenant = TenantFolderName(getParam(0));
  const std::string bundleId = getParam(1);
  std::string error;
  const bool failed = LoadPushCert(tenant, bundleId, getParam(2), getParam(3), error);
  startReply();
  setProperty("status", failed ? "1" : "0");
  setProperty("resultdesc", failed ? error : std::string());
  sendResponse();
}

bool AuthPushCertHandler::LoadPushCert(const std::string& tenant, const std::string& bundleId,
                                       const std::string& certUrl, const std::string& keyUrl,
                                       std::string& error) {
  WexUtils::Utils& utils = WexUtils::Utils::instance();
  const std::string staging = PairFolder(tenant, bundleId + "_tmp");
  const std::string waiting = PairFolder(tenant, bundleId + "_pem");
  if (!utils.createPathDirs(staging) || !utils.isDir(staging)) {
    error = "createPath failed";
    return true;
  }
  const std::string cert = staging + "/" + kCertFileName;
  const std::string key = staging + "/" + kKeyFileName;
  const uint64_t limit = PushServerConfig::kMaxPairFileBytes;
  if (!utils.loadFile(certUrl.c_str(), cert.c_str(), limit) || !createPrivateFile(key) ||
      !utils.loadFile(keyUrl.c_str(), key.c_str(), limit)) {
    error = "download file failed";
    return true;
  }
  if (CheckPushCertFiles(tenant, bundleId + "_tmp", error)) {
    utils.removeDirAndFiles(staging);
    return true;
  }
  // A pair that waits already for the next start is replaced, as the
  // start-up promotion replaces the folder in use.
  utils.removeDirAndFiles(waiting);
  if (!utils.renameDirOrFile(staging, waiting)) {
    error = "rename failed";
    return true;
  }
  return false;
}

void HandlerManager::stop() { uploadWorkers().stop(); }

}  // namespace VoPushServer
}  // namespace TorvikServer
