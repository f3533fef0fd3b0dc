/*
 * Brings the service up step by step and blocks until it is stopped. start() loads the conf, opens
 * the log and the databases, arms the timers, and only then opens the port and serves HTTP on a
 * thread of its own, while the calling thread stays in utils.run(). stop() ends that run, after
 * which start() takes the rest down. The result is 0 after a normal end, or 1 to 4 for a failure
 * of the conf, the log, the database or the port.
 */
#include "BizServer.h"

#include <iostream>

#include "BizLog.h"
#include "common/HttpServiceShell.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexBiz {

BizServer::BizServer() = default;

// A std::thread destroyed while joinable ends the process, so the listener is stopped and joined
// here if start() has not done it.
BizServer::~BizServer() {
  if (http_) http_->stop();
  if (listener_.joinable()) listener_.join();
}

int BizServer::start() {
  WexUtils::Utils& utils = WexUtils::Utils::instance();
  // The pools carry the log writes, the clean-up and the cache sweep.
  utils.setThreadNumber(4);
  const std::string program = utils.currentPath();
  const std::string confPath = WexCommon::AppConf::DefaultPath(program);
  WexCommon::AppConf conf;
  if (!conf.Load(confPath)) {
    // No log is open yet, so this failure can only go to standard output.
    std::cout << "文件加载失败 " << confPath << std::endl;
    return 1;
  }
  BizSettings settings;
  settings.Read(conf, program);

  std::string logFile;
  if (!WexCommon::OpenDatedLog(program + "/log/vowexbiz", log_, &logFile)) {
    std::cout << "initLogger error " << logFile << std::endl;
    return 2;
  }
  utils.initLogger(static_cast<WexUtils::LoggerLevel>(settings.logLevel), &log_);

  context_ = std::make_unique<BizContext>(settings);
  context_->conf = conf;
  std::string failure;
  // Must succeed before the cleaner and the routes are made, since they work on this context.
  if (!context_->model.InitDB(settings, failure)) {
    std::cout << failure << std::endl;
    return 3;
  }
  cleaner_ = std::make_unique<FileCleaner>(*context_);
  cleaner_->CrontabInit(utils.ioService());
  sweep_ = std::make_unique<boost::asio::steady_timer>(utils.ioService());
  scheduleSweep();

  http_ = std::make_unique<httplib::Server>();
  // A copy for the lambda, which the server keeps and which so does not depend on the local
  // settings.
  const int threads = settings.threads;
  // A keep-alive connection holds its worker while it is open.
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  http_->set_keep_alive_max_count(10000);
  routes_ = std::make_unique<BizRoutes>(*context_, *cleaner_);
  routes_->Register(*http_);
  // Binding is separate from listening so that a port in use is found on this thread and can be
  // returned as 4.
  if (!http_->bind_to_port(settings.listenAddress.c_str(), settings.listenPort)) {
    LogError("BizServer: cannot listen on %1%:%2%", settings.listenAddress, settings.listenPort);
    std::cout << "监听失败 " << settings.listenAddress << ":" << settings.listenPort << std::endl;
    // The clean-up was already set up above and has to be stopped on this way out as well.
    cleaner_->Stop();
    return 4;
  }
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  std::cout << "开始服务" << std::endl;
  std::cout << "wexbiz listens on " << settings.listenAddress << ":" << settings.listenPort << std::endl;
  LogInfo("BizServer: serving on %1%:%2%, tenant database %3%", settings.listenAddress, settings.listenPort,
          context_->model.tenantDbName());
  utils.run();
  // The listener goes first and is joined, so no request is still being served when the cleaner
  // stops.
  http_->stop();
  if (listener_.joinable()) listener_.join();
  cleaner_->Stop();
  LogInfo("BizServer: stopped");
  utils.stop();
  return 0;
}

// The next wait is armed only after Sweep returns, so sweeps never overlap, and the 60 seconds
// count from the end of one to the start of the next.
void BizServer::scheduleSweep() {
  sweep_->expires_after(std::chrono::seconds(60));
  sweep_->async_wait([this](const boost::system::error_code& error) {
    // A cancelled wait arrives here with an error; returning without a new wait ends the chain.
    if (error) return;
    context_->cache.Sweep();
    scheduleSweep();
  });
}

void BizServer::stop() {
  std::cout << "停止服务" << std::endl;
  // The start's thread stops the listener and the clean-up once the pools
  // have stopped (also when the stop comes before they run).
  WexUtils::Utils::instance().stop();
}

}  // namespace WexBiz
}  // namespace TorvikServer
