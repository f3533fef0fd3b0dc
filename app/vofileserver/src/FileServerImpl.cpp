#include "FileServerImpl.h"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "DataCacheManager.h"
#include "FileHandlers.h"
#include "FileServerConfig.h"
#include "FileWorkers.h"
#include "KeptBlockBytes.h"
#include "UploadJournal.h"
#include "common/SessionMgr.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

namespace {

// Read-backs before a resume: a few at a time, each up to MaxFileSize; more
// waiting than the backlog are refused (629) rather than queued for long.
constexpr std::size_t kReadBackThreads = 2;
constexpr std::size_t kReadBackBacklog = 64;

}  // namespace

struct FileServerImpl::Sweep {
  explicit Sweep(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
};

FileServerImpl::FileServerImpl()
    : BackendServerImpl(WexCommon::ServerIdentity{"vofileserver", "VoFileServer", "FileServer", 6667, "8"},
                        WexCommon::SysDataOptions::file()) {
  FileServerConfig::instance().reset(utils_->currentPath());
}

FileServerImpl::~FileServerImpl() = default;

void FileServerImpl::readOwnKeys() { FileServerConfig::instance().readKeys(utils_->currentPath()); }

bool FileServerImpl::registerHandlers() {
  if (!HandlerManager::instance().RegisterHandlers()) return false;
  // A lost login-server link ends the transfers it carried; the registry
  // keeps its own clean-up of the link.
  WexCommon::SessionMgr::instance().AddLinkLostListener(
      [](const std::string& linkId) { DataCacheManager::instance().onLinkLost(linkId); });
  // Ending an idle transfer writes its row: on the asynchronous pool, where
  // no link waits for it.
  sweep_ = std::make_shared<Sweep>(utils_->AsyncIoService());
  scheduleIdleSweep();
  return true;
}

void FileServerImpl::openListeners() {
  const std::string& data = FileServerConfig::instance().dataFolder;
  UploadJournal& journal = UploadJournal::instance();
  FileInfoTable table;
  RecoverUploads(journal, journal.open(UploadJournalPath(data, config_->ServerName)), table, data);
  FileWorkers::start(kReadBackThreads, kReadBackBacklog);
  // Upload blocks a link brings faster than the disk takes them wait in the
  // login server and its clients, not here.
  WexNetIO::TcpConnection::setHandlerBacklogLimit(FileServerConfig::instance().linkReadPauseBytes);
  // What the handlers have taken and not yet let go of, across every link.
  KeptBlockBytes::setBound(FileServerConfig::instance().uploadBlockBytes);
  WexCommon::ServerImpl::openListeners();
}

void FileServerImpl::afterStop() {
  FileWorkers::stop();
  DataCacheManager::instance().stopAll();
  UploadJournal::instance().close();
}

void FileServerImpl::scheduleIdleSweep() {
  const auto idle = FileServerConfig::instance().transferIdle;
  const auto period = std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(10),
                                                             std::chrono::milliseconds(5000));
  std::weak_ptr<Sweep> weak = sweep_;
  sweep_->timer.expires_after(period);
  sweep_->timer.async_wait([this, weak, idle](const boost::system::error_code& error) {
    if (error || !weak.lock()) return;
    DataCacheManager::instance().endIdle(TransferClock::now(), idle);
    scheduleIdleSweep();
  });
}

}  // namespace VoFileServer
}  // namespace TorvikServer
