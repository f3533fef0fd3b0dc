/*
 * Holds the facade's single instance and passes calls on to the thread pools, the logger and the
 * locked settings. Pool calls go to IOManager, and run and stop drain the logger after the pool
 * call returns. Settings live behind a pointer, and their getters and setters take the same mutex,
 * so values may be changed while other threads read them.
 */
#include "wexutils/Utils.h"

#include "UtilsSettings.h"
#include "wexutils/IOManager.h"

namespace TorvikServer {
namespace WexUtils {

Utils& Utils::instance() {
  // The first call constructs the object, and the language makes concurrent first calls wait for
  // it.
  static Utils utils;
  return utils;
}

namespace {
// Built while the library loads, so the facade exists before any server code
// runs and no caller pays for its construction.
[[maybe_unused]] Utils& g_utilsAtLoad = Utils::instance();

BitWexLoggerSingleton& logger() { return LoggerSingleton<BitWexLoggerSingleton>::GetInstance(); }
}  // namespace

Utils::Utils() : settings_(std::make_unique<Settings>()) {}

// Defined here because unique_ptr needs the complete Settings type to delete it.
Utils::~Utils() = default;

// ---- thread pools ------------------------------------------------------------

void Utils::run() {
  IOManager::instance().run();
  // Lines whose jobs were abandoned with the stopped pools still get written.
  logger().drain();
}

void Utils::stop() {
  IOManager::instance().stop();
  // Drain after the pools have stopped, so that lines queued by their last jobs are included.
  logger().drain();
}

void Utils::setThreadNumber(const uint64_t& count) { IOManager::instance().setThreadNumber(count); }

uint64_t Utils::threadNumber() const { return IOManager::instance().threadNumber(); }

boost::asio::io_context& Utils::ioService() { return IOManager::instance().ioService(); }

boost::asio::io_context& Utils::AsyncIoService() { return IOManager::instance().GetAsyncIoService(); }

// ---- logger --------------------------------------------------------------------

void Utils::initLogger(const LoggerLevel& level, std::ostream* out) {
  // With any switch value other than 1 the logger is not initialised from here.
  if (logSwitch_ != 1) return;
  logger().init(level, out);
}

// ---- settings --------------------------------------------------------------------

void Utils::setAnsiCodePage(const std::string& codePage) {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  settings_->ansiCodePage = codePage;
}

std::string Utils::ansiCodePage() const {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  // The copy is made before the lock is released, so the caller's string is unaffected by a later
  // setAnsiCodePage.
  return settings_->ansiCodePage;
}

void Utils::setDirectoryTimeout(int seconds) {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  settings_->directoryTimeoutSeconds = seconds;
}

int Utils::directoryTimeout() const {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  return settings_->directoryTimeoutSeconds;
}

void Utils::setDownloadTimeout(long seconds) {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  settings_->downloadTimeoutSeconds = seconds;
}

long Utils::downloadTimeout() const {
  std::lock_guard<std::mutex> lock(settings_->mutex);
  return settings_->downloadTimeoutSeconds;
}

}  // namespace WexUtils
}  // namespace TorvikServer
