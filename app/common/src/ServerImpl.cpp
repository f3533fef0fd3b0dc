#include "common/ServerImpl.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>

#include "common/HandlerCommon.h"
#include "wexdiskio/DiskIO.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexnetio/UdpDispatch.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

using WexUtils::LoggerLevel;

ServerImpl::ServerImpl(const ServerIdentity& identity)
    : utils_(&WexUtils::Utils::instance()),
      diskio_(&WexDiskIO::DiskIO::instance()),
      netio_(&WexNetIO::NetIO::instance()),
      config_(&ServerConfig::instance()) {
  config_->setIdentity(identity);
}

ServerImpl::~ServerImpl() {
  if (loggerReady_) {
    // The logger must not keep a pointer to the stream that closes here.
    utils_->initLogger(static_cast<LoggerLevel>(config_->LogLevel), nullptr);
  }
}

std::vector<ServerImpl::StartStep> ServerImpl::startSteps() {
  return {
      {"InitConfigs loading....", "initConfigs error", [this] { return initConfigs(); }},
      {"InitLogger loading....", "initLogger error", [this] { return initLogger(); }},
  };
}

int ServerImpl::start() {
  const std::vector<StartStep> steps = startSteps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::cout << steps[i].loadingText << std::endl;
    if (!steps[i].run()) {
      reportStartFailure(steps[i].errorText);
      return static_cast<int>(i + 1);
    }
  }
  const int serverStep = static_cast<int>(steps.size() + 1);
  std::cout << "InitServer loading...." << std::endl;
  bool served = false;
  try {
    served = initServer();
  } catch (const std::exception& e) {
    utils_->writeLog(WexUtils::ERROR, "Caught an exception when launching the server process: %1%",
                     std::string(e.what()));
    std::cout << "Caught an exception when launching the server process: " << e.what()
              << std::endl;
    return serverStep;
  } catch (...) {
    utils_->writeLog(WexUtils::ERROR, "Caught an exception when launching the server process: %1%");
    std::cout << "Caught an exception when launching the server process: " << std::endl;
    return serverStep;
  }
  return served ? 0 : serverStep;
}

void ServerImpl::stop() { utils_->stop(); }

bool ServerImpl::initConfigs() {
  const std::string path = config_->settingsFile();
  if (!diskio_->loadIniFile(path)) return false;
  const ServerIdentity& id = config_->identity();
  config_->LogLevel = readSettingNumber("LogLevel", 1);
  config_->ThreadNumber = readSettingNumber("ThreadNumber", utils_->threadNumber());
  // The I/O pool is made on its first use, which a database connection's
  // timers reach before the server starts: the count holds only when set
  // before any of them.
  utils_->setThreadNumber(config_->ThreadNumber);
  config_->ServerName = readSettingText("ServerName", id.defaultServerName);
  config_->ServerPort = static_cast<uint16_t>(readSettingNumber("ServerPort", id.defaultPort) & 0xFFFF);
  // Bytes that may wait unsent on one connection before it is ended: a
  // client's, and a link between servers (0: no cap).
  WexNetIO::TcpConnection::setSendLimits(readSettingNumber("ClientQueueLimit", 32ull << 20),
                                         readSettingNumber("LinkQueueLimit", 256ull << 20));
  // Bytes of the partial frames logged-in clients may make the server hold.
  WexNetIO::TcpConnection::setFrameBufferLimit(readSettingNumber("FrameBufferLimit", 256ull << 20));
  // Seconds a client may hold that room for one frame before it is ended.
  WexNetIO::TcpConnection::setFrameRoomTime(std::chrono::seconds(
      readSettingNumber("FrameRoomSeconds", WexNetIO::TcpConnection::kDefaultFrameRoomSeconds)));
  // Bytes of frames held for a server that has no live link (per server).
  netio_->setWaitingFramesLimit(readSettingNumber("LinkWaitLimit", 64ull << 20));
  // Host-name lookups that may run side by side while the name service
  // holds some.
  netio_->setLookupThreads(static_cast<std::size_t>(readSettingNumber("LookupThreads", 16)));
  // Bytes of the requests a server forwards for its clients that may await
  // replies: one client's, and all of them (0: no bound).
  netio_->setPendingRequestLimits(readSettingNumber("ClientRequestLimit", 16ull << 20),
                                  readSettingNumber("RequestLimit", 256ull << 20));
  // Bytes of log lines that may wait for the log writer; past them lines
  // are counted and told in one line, never waited for.
  using Logger = WexUtils::BitWexLoggerSingleton;
  WexUtils::LoggerSingleton<Logger>::GetInstance().setQueueLimit(
      static_cast<std::size_t>(readSettingNumber("LogQueueLimit", Logger::kDefaultQueueLimit)));
  // A UDP endpoint's queued handler jobs and bytes waiting to be sent.
  WexNetIO::UdpDispatch::setLimits(
      static_cast<std::size_t>(readSettingNumber("UdpJobLimit", WexNetIO::UdpDispatch::kDefaultJobLimit)),
      readSettingNumber("UdpSendLimit", WexNetIO::UdpDispatch::kDefaultSendLimit));
  readOwnKeys();
  config_->EdgeKey = readSettingText("EdgeKey", "");
  diskio_->saveIniFile(path);
  // The file holds the installation's edge key: for its owner's eyes only.
  if (!config_->EdgeKey.empty() || settingsHoldSecrets_) ::chmod(path.c_str(), 0600);
  config_->edgeConnections.clear();
  return readEdgeConnections();
}

bool ServerImpl::readEdgeConnections() {
  return utils_->ParseXml(config_->edgeConnectionFile(), config_->edgeConnections);
}

bool ServerImpl::initLogger() {
  if (logStream_.is_open()) return false;
  const std::vector<std::string> date = utils_->splitString(utils_->localDate(), "-");
  if (date.size() < 3) return false;
  const std::string folder = config_->logPath + "/" + date[0] + "/" + date[1] + "/" + date[2];
  utils_->createPathDirs(folder);
  std::string name = utils_->localDateTime();
  for (char& c : name)
    if (c == ':') c = '-';
  logStream_.open(folder + "/" + name + ".txt", std::ios::out | std::ios::app);
  if (!logStream_.is_open()) return false;
  utils_->initLogger(static_cast<LoggerLevel>(config_->LogLevel), &logStream_);
  loggerReady_ = true;
  utils_->writeLog(WexUtils::DEBUG, "%1% starting ...", config_->identity().textName);
  if (config_->EdgeKey.empty())
    utils_->writeLog(WexUtils::WARN,
                     "ServerImpl::initLogger: EdgeKey is not set; edge logins use the plain digest");
  return true;
}

bool ServerImpl::initServer() {
  netio_->setHandlersBlockByDefault(handlersBlock());
  if (!registerHandlers()) {
    utils_->writeLog(WexUtils::ERROR, "Register Handlers error");
    std::cout << "Register Handlers error" << std::endl;
    return false;
  }
  applyTestPeriods();
  openListeners();
  startEdgeLinks();
  sendStartupRequests();
  std::cout << std::string(48, '-') << "\n"
            << config_->identity().textName << " start OK!!\n\n"
            << std::endl;
  utils_->run();
  afterStop();
  return true;
}

void ServerImpl::openListeners() {
  netio_->tcpAcceptor(config_->ServerPort, asyncDispatch(), nullptr);
}

WexNetIO::EdgeRequestTimeOutCallBack ServerImpl::edgeTimeOutCallback() const {
  return edgeRequestTimeOutCallback;
}

void ServerImpl::startEdgeLinks() {
  // Set before any request can be sent, so none can time out unanswered.
  netio_->SetEdgeRequestTimeOutCallBack(edgeTimeOutCallback());
  for (const auto& e : config_->edgeConnections) {
    // File-server links carry transfers whose frames must keep their order.
    netio_->StartNewEdgeSessions(e.type, e.id, linksTo(e), e.ip, static_cast<uint16_t>(e.port),
                                 edgeConnectCallback, edgeHeartbeatCallback, e.type != "8");
  }
}

bool ServerImpl::registerEdgeLoginHandlers() {
  using WexNetIO::RequestBufferPtr;
  return netio_->InitHandler(
             16, [](const RequestBufferPtr& r) { EdgeLoginHandle().HandleMessage(r); },
             WexNetIO::kHandlerTypePassive) &&
         netio_->InitHandler(
             16, [](const RequestBufferPtr& r) { EdgeConnectHandle().HandleMessage(r); },
             WexNetIO::kHandlerTypeActive);
}

long long testPeriodMillis(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : 0;
}

void applyTestPeriods() {
  if (const long long ms = testPeriodMillis("WEX_TEST_IDLE_CHECK_MS"))
    WexNetIO::TcpConnection::setIdleCheckPeriod(std::chrono::milliseconds(ms));
  WexNetIO::EdgePeriods periods = WexNetIO::edgePeriods();
  const struct {
    const char* name;
    std::chrono::milliseconds* period;
  } seams[] = {
      {"WEX_TEST_EDGE_TIMER_MS", &periods.timer},
      {"WEX_TEST_EDGE_REQUEST_TIMEOUT_MS", &periods.requestTimeOut},
      {"WEX_TEST_EDGE_RECONNECT_MS", &periods.reconnectDelay},
      {"WEX_TEST_EDGE_HEARTBEAT_MS", &periods.heartbeat},
  };
  bool changed = false;
  for (const auto& s : seams) {
    if (const long long ms = testPeriodMillis(s.name)) {
      *s.period = std::chrono::milliseconds(ms);
      changed = true;
    }
  }
  if (changed) WexNetIO::setEdgePeriods(periods);
  // "name=address,name2=hang": names the resolver answers itself, one
  // never (a name service that does not answer).
  if (const char* lookups = std::getenv("WEX_TEST_LOOKUPS")) {
    std::map<std::string, std::string> answers;
    for (const std::string& pair : WexUtils::Utils::instance().splitString(lookups, ",")) {
      const std::size_t eq = pair.find('=');
      if (eq != std::string::npos && eq > 0) answers[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    WexNetIO::setTestLookups(std::move(answers));
  }
}

void ServerImpl::reportStartFailure(const std::string& text) {
  std::cout << text << std::endl;
  // A failure before the log file existed still goes to a log file, with
  // the settings read so far (the defaults when the settings were the
  // failure); the pools are not running yet, so the line is written now.
  if (!loggerReady_ && !logStream_.is_open()) initLogger();
  if (loggerReady_) utils_->writeLog(WexUtils::ERROR, "%1%", text);
}

}  // namespace WexCommon
}  // namespace TorvikServer
