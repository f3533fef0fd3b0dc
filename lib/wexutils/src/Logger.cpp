#include "wexutils/Logger.h"

#include <ctime>
#include <iostream>
#include <memory>

#include <boost/asio/post.hpp>

#include "wexutils/IOManager.h"

namespace TorvikServer {
namespace WexUtils {

std::string cutLogValue(std::string_view text) {
  if (text.size() <= kLogValueLimit) return std::string(text);
  std::size_t end = kLogValueLimit;
  // Continuation bytes belong to the character before them.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string cut(text.substr(0, end));
  cut += "...(";
  cut += std::to_string(text.size());
  cut += " bytes)";
  return cut;
}

template <>
BitWexLoggerSingleton& LoggerSingleton<BitWexLoggerSingleton>::GetInstance() {
  static BitWexLoggerSingleton logger;
  return logger;
}

void BitWexLoggerSingleton::init(const LoggerLevel& level, std::ostream* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  level_.store(level, std::memory_order_relaxed);
  out_ = out;
}

void BitWexLoggerSingleton::resetLevel(const LoggerLevel&) {}

void BitWexLoggerSingleton::resetOut(std::ostream*) {}

std::string BitWexLoggerSingleton::levelToString(const LoggerLevel& level) {
  switch (level) {
    case TRACE:
      return "TRACE";
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARN:
      return "WARN";
    default:
      return "ERROR";
  }
}

std::string BitWexLoggerSingleton::GetLogPrefix(const LoggerLevel& level) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string prefix;
  prefix.reserve(8 + n);
  prefix += '[';
  prefix += levelToString(level);
  prefix += ' ';
  prefix.append(stamp, n);
  prefix += ']';
  return prefix;
}

void BitWexLoggerSingleton::write(boost::format& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeLocked(line, true);
}

void BitWexLoggerSingleton::writeLocked(boost::format& line, bool flush) {
  // A format that names more placeholders than it was fed prints without the
  // missing values; every other format error stays an error.
  line.exceptions(boost::io::all_error_bits &
                  ~(boost::io::too_few_args_bit | boost::io::too_many_args_bit));
  std::ostream& out = out_ ? *out_ : std::cerr;
  try {
    out << line << '\n';
    if (flush) out.flush();
  } catch (...) {
    // A stream set to throw must not take a pool thread down.
  }
}

bool BitWexLoggerSingleton::writeNextLocked() {
  std::unique_ptr<boost::format> line;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.empty()) {
      // The next line logged starts a job of its own.
      jobPending_ = false;
      return false;
    }
    line = std::move(queue_.front());
    queue_.pop_front();
    last = queue_.empty();
  }
  // One flush for the lines that waited together.
  writeLocked(*line, last);
  return true;
}

void BitWexLoggerSingleton::post(boost::format&& line) {
  auto queued = std::make_unique<boost::format>();
  queued->swap(line);
  IOManager& io = IOManager::instance();
  const bool running = io.asyncThreadsRunning();
  bool startJob = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.push_back(std::move(queued));
    if (running && !jobPending_) jobPending_ = startJob = true;
  }
  if (running) {
    // One job writes every line that waits, oldest first, so lines keep
    // their order and a burst of lines wakes the writer once, not once per
    // line; the writer has its thread to itself, so busy handlers never
    // hold the log back. A job abandoned by a stop finds its lines written by drain().
    if (startJob) {
      boost::asio::post(io.logIoService(), [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        while (writeNextLocked()) {
        }
      });
    }
    return;
  }
  // Nothing would run a job now (before run(), after stop()): write here,
  // together with anything left over from a stopped pool.
  drain();
}

void BitWexLoggerSingleton::drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (writeNextLocked()) {
  }
}

std::size_t BitWexLoggerSingleton::pending() const {
  std::lock_guard<std::mutex> lock(queueMutex_);
  return queue_.size();
}

void BitWexLoggerSingleton::reportFormatFailure() { std::cout << "wirteLog exception" << std::endl; }

}  // namespace WexUtils
}  // namespace TorvikServer
