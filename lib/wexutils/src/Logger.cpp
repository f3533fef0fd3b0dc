#include "wexutils/Logger.h"

#include <ctime>
#include <iostream>
#include <memory>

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
  // A format that names more placeholders than it was fed prints without the
  // missing values; every other format error stays an error.
  line.exceptions(boost::io::all_error_bits & ~(boost::io::too_few_args_bit | boost::io::too_many_args_bit));
  const std::string text = line.str();
  std::lock_guard<std::mutex> lock(mutex_);
  writeLocked(text, true);
}

void BitWexLoggerSingleton::writeLocked(const std::string& line, bool flush) {
  std::ostream& out = out_ ? *out_ : std::cerr;
  try {
    out << line << '\n';
    if (flush) out.flush();
  } catch (...) {
    // A stream set to throw must not take a pool thread down.
  }
}

std::string BitWexLoggerSingleton::droppedLineLocked() {
  std::string line = GetLogPrefix(WARN) + "Logger: " + std::to_string(dropped_) +
                     " line(s) not written here: the log writer fell behind";
  dropped_ = 0;
  return line;
}

void BitWexLoggerSingleton::setQueueLimit(std::size_t bytes) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  queueLimit_ = bytes == 0 ? kDefaultQueueLimit : bytes;
}

bool BitWexLoggerSingleton::writeNextLocked() {
  std::string line;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (queue_.empty()) {
      if (dropped_ == 0) {
        // The next line logged starts a job of its own.
        jobPending_ = false;
        return false;
      }
      line = droppedLineLocked();
    } else {
      line = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= line.size();
    }
    last = queue_.empty() && dropped_ == 0;
  }
  // One flush for the lines that waited together.
  writeLocked(line, last);
  return true;
}

void BitWexLoggerSingleton::post(std::string&& line) {
  IOManager& io = IOManager::instance();
  const bool running = io.asyncThreadsRunning();
  bool startJob = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (running && queuedBytes_ + line.size() > queueLimit_) {
      // The writer is that far behind (a disk that stalls): this line is
      // counted, not kept, and the caller goes on at once.
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      // Where the missing lines were: before this one.
      std::string told = droppedLineLocked();
      queuedBytes_ += told.size();
      queue_.push_back(std::move(told));
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
    if (running && !jobPending_) jobPending_ = startJob = true;
  }
  if (running) {
    // One job writes every line that waits, oldest first, so lines keep
    // their order and a burst of lines wakes the writer once, not once per
    // line; the writer has its thread to itself, so busy handlers never
    // hold the log back. A job abandoned by a stop finds its lines written by drain().
    if (!startJob) return;
    if (io.postToLogWriter([this] {
          std::lock_guard<std::mutex> lock(mutex_);
          while (writeNextLocked()) {
          }
        }))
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
