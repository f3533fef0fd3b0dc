/*
 * Brings the API server up in a fixed order and keeps its administrator data fresh while it runs.
 * The start steps load the settings and fill the system data; openListeners then passes the
 * settings to the password check and the peer guard before it opens the TCP and UDP ports. Once
 * the edge links are started, a timer rereads the administrators, drops the remembered password
 * checks and arms itself again until afterStop cancels it.
 */
#include "ApiServerImpl.h"

#include "AdminAuth.h"
#include "ApiSettings.h"
#include "AvPeerGuard.h"
#include "EdgeReplyHandles.h"
#include "GatewayAnswers.h"
#include "HandlerManager.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/SystemIni.h"
#include "wexnetio4/NetIO.h"
#include "wexnetio4/TcpConnection.h"
#include "wexnetio4/UdpDispatch.h"
#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoApiServer {

namespace {

const WexCommon::ServerIdentity kIdentity{"voapiserver", "VoApiServer", "APIServer", 6669, "10"};

}  // namespace

ApiServerImpl::ApiServerImpl() : ServerImpl(kIdentity) {}

ApiServerImpl::~ApiServerImpl() = default;

// The order carries dependencies: the database settings and the settings file come before the
// connection that relies on them. Each entry holds a progress text, an error text and a step that
// returns false on failure.
std::vector<WexCommon::ServerImpl::StartStep> ApiServerImpl::startSteps() {
  return {
      {"InitDBConfigs loading....", "initDBConfigs error", [this] { return InitDBConfigs(); }},
      {"InitConfigs loading....", "initConfigs error", [this] { return initConfigs(); }},
      {"InitDBConnection loading....", "initDBConnection error", [this] { return InitDBConnection(); }},
      {"InitLogger loading....", "initLogger error", [this] { return initLogger(); }},
  };
}

bool ApiServerImpl::InitDBConfigs() {
  return WexCommon::LoadSystemIni(config_->configPath, WexCommon::SysDataMgr::instance());
}

void ApiServerImpl::readOwnKeys() { ApiSettings::instance().readKeys(); }

// The options are set before InitData reads anything, and the pool must exist before that read.
// Either failure makes the whole step false.
bool ApiServerImpl::InitDBConnection() {
  WexCommon::SysDataMgr& sys = WexCommon::SysDataMgr::instance();
  sys.SetOptions(WexCommon::SysDataOptions::api());
  if (!WexCommon::DBManager::instance().InitDBManager()) return false;
  return sys.InitData();
}

bool ApiServerImpl::registerHandlers() { return HandlerManager::instance().RegisterHandlers(); }

void ApiServerImpl::openListeners() {
  const ApiSettings& settings = ApiSettings::instance();
  AdminAuth::Policy policy;
  policy.allowClear = settings.AdminClearPasswords;
  policy.failureLimit = settings.AdminFailureLimit;
  policy.failureWindow = std::chrono::seconds(settings.AdminFailureWindowSeconds);
  // The policy and the guard's limits are in place before a port opens, so the first request
  // already meets the configured values and not the built-in ones.
  AdminAuth::instance().setPolicy(policy);
  AvPeerGuard::instance().configure(std::chrono::seconds(settings.AvPeerSeconds), settings.AvRateLimit);
  reportClearPasswords();
  const std::string portNote = WexCommon::SysDataMgr::instance().GetPortNote();
  if (!portNote.empty()) utils_->writeLog(WexUtils::WARN, "%1%", portNote);
  // A request over the text layout's bounds is answered like any request
  // the gateway cannot read, and its connection closes.
  WexNetIO4::ResponseBuffer refusal;
  fillRefusal(refusal, 220);
  // Set before the acceptor starts, so that even the first connection has the 220 refusal ready.
  WexNetIO4::TcpConnection::setBoundsRefusal(refusal);

  WexNetIO4::NetIO& text = WexNetIO4::NetIO::instance();
  text.tcpAcceptor(config_->ServerPort, 0, true, nullptr);
  text.udpDispatch(settings.UdpPort, false);
  utils_->writeLog(WexUtils::INFO, "ApiServerImpl: the text protocol listens on TCP %1% and UDP %2%",
                   text.tcpListenPort(), text.udpEndpoint()->localPort());
  const WexUtils::IOManager::PoolShape pool = WexUtils::IOManager::instance().mainPoolShape();
  utils_->writeLog(WexUtils::INFO, "ApiServerImpl: %1% I/O service(s) run by %2% threads", pool.services,
                   pool.threads);
}

WexNetIO::EdgeRequestTimeOutCallBack ApiServerImpl::edgeTimeOutCallback() const {
  return edgeRequestTimeOutCallback;
}

void ApiServerImpl::startEdgeLinks() {
  ServerImpl::startEdgeLinks();
  armAdminReload();
}

void ApiServerImpl::armAdminReload() {
  const uint64_t seconds = ApiSettings::instance().AdminReloadSeconds;
  // Zero turns the periodic reload off: no timer is created and adminTimer_ stays null.
  if (seconds == 0) return;
  // The reload reads the database: on the asynchronous pool, so no
  // connection waits for it.
  if (!adminTimer_)
    adminTimer_ = std::make_unique<boost::asio::steady_timer>(utils_->AsyncIoService());
  adminTimer_->expires_after(std::chrono::seconds(seconds));
  // The wait fires once, so the handler arms the next one itself, after the reload has finished.
  // With 60 seconds and a read that takes 2, reloads start about 62 seconds apart, and two never
  // overlap. A cancelled wait arrives with an error and ends the chain.
  adminTimer_->async_wait([this](const boost::system::error_code& error) {
    if (error) return;
    reloadAdmins();
    armAdminReload();
  });
}

void ApiServerImpl::reloadAdmins() {
  // A failed read keeps the administrators known so far.
  if (!WexCommon::SysDataMgr::instance().LoadSysAdminItems()) {
    utils_->writeLog(WexUtils::ERROR, "ApiServerImpl: sys_admin could not be read again");
    return;
  }
  // Passed checks were made against the old rows, so they go only after a successful read. After a
  // failed read both the rows and the cache stay, and the timer still tries again.
  AdminAuth::instance().clearCache();
  reportClearPasswords();
}

void ApiServerImpl::reportClearPasswords() {
  const std::size_t clear =
      AdminAuth::countClear(WexCommon::SysDataMgr::instance().GetSysAdminItems());
  // The field starts at the largest size_t, so the first count always differs. Counts of 3, 3, 0,
  // 3 log a warning, nothing, nothing and a warning: the zero is stored silently, which lets a
  // later 3 be reported again.
  if (clear == clearPasswords_) return;
  clearPasswords_ = clear;
  if (clear == 0) return;
  utils_->writeLog(WexUtils::WARN,
                   "ApiServerImpl: %1% administrator(s) in sys_admin keep the password in the "
                   "clear%2%",
                   clear,
                   std::string(ApiSettings::instance().AdminClearPasswords
                                   ? ""
                                   : "; AdminClearPasswords=0 refuses them"));
}

void ApiServerImpl::afterStop() {
  if (adminTimer_) adminTimer_->cancel();
}

}  // namespace VoApiServer
}  // namespace TorvikServer
