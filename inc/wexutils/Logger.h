// The levelled asynchronous logger: lines are composed on the calling thread
// and written on the asynchronous pool, so no caller waits for the disk.
// Until the pool runs (and after it stopped) a line is written at once on the
// calling thread, so the lines of a start that fails early are not lost.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/format.hpp>

namespace TorvikServer {
namespace WexUtils {

enum LoggerLevel : int32_t {
  TRACE = 1,
  DEBUG = 2,
  INFO = 3,
  WARN = 4,
  ERROR = 5,
};

// Values placed in a line come from clients and peers, which choose their
// length: a line holds at most this many bytes of each.
constexpr std::size_t kLogValueLimit = 512;

// The text as a line shows it: whole up to the limit, else as much of it as
// fits without splitting a UTF-8 character, then its full length, as in
// "...(10485760 bytes)".
std::string cutLogValue(std::string_view text);

// Feeds one value to a line: texts (and what streams as a text) cut, numbers
// as they are.
template <typename T>
void feedLogValue(boost::format& line, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<T>) {
      if (!value) {
        line % "";
        return;
      }
    }
    const std::string_view text(value);
    if (text.size() <= kLogValueLimit) line % text;
    else line % cutLogValue(text);
  } else if constexpr (std::is_class_v<T>) {
    std::ostringstream text;
    text << value;
    line % cutLogValue(text.str());
  } else {
    line % value;
  }
}

template <typename T>
class LoggerSingleton {
 public:
  // The one object, created on first call and destroyed at exit.
  static T& GetInstance();
};

class BitWexLoggerSingleton {
 public:
  BitWexLoggerSingleton() = default;
  BitWexLoggerSingleton(const BitWexLoggerSingleton&) = delete;
  BitWexLoggerSingleton& operator=(const BitWexLoggerSingleton&) = delete;

  // Level filter and destination; the stream stays owned by the caller.
  void init(const LoggerLevel& level, std::ostream* out);
  // Kept for old callers; they change nothing.
  void resetLevel(const LoggerLevel& level);
  void resetOut(std::ostream* out);
  static std::string levelToString(const LoggerLevel& level);
  // "[LEVEL yyyy-mm-dd hh:mm:ss]" with the current local time.
  static std::string GetLogPrefix(const LoggerLevel& level);
  // Writes one composed line and an end of line under the logger's mutex.
  void write(boost::format& line);

  template <typename... Args>
  void writeLog(const LoggerLevel& level, const char* format, const Args&... args) {
    if (level < level_.load(std::memory_order_relaxed)) return;
    boost::format f(GetLogPrefix(level) + format);
    // A format that names more placeholders than it was fed prints without
    // the missing values; every other format error stays an error.
    f.exceptions(boost::io::all_error_bits & ~boost::io::too_few_args_bit);
    (void)std::initializer_list<int>{(feedLogValue(f, args), 0)...};
    post(f.str());
  }

  // Writes every line still waiting for the asynchronous pool, in the order
  // they were logged. Called when the pools stop, so queued lines reach the
  // stream instead of being abandoned with the pool.
  void drain();
  // Lines composed but not yet written.
  std::size_t pending() const;

  // Bytes of lines that may wait for the writer (0: the default, 16 MiB). A
  // line past it is not kept: the caller never waits for the disk, and the
  // lines left out are counted and told in one line where they are missing.
  void setQueueLimit(std::size_t bytes);
  static constexpr std::size_t kDefaultQueueLimit = 16u << 20;

  // Prints "wirteLog exception" on standard output (a line that failed to compose).
  static void reportFormatFailure();

 private:
  // Queues a composed line and hands its write to the log writer, or writes
  // it at once when no writer would run the job.
  void post(std::string&& line);
  // Writes the oldest queued line (or the count of the lines left out), if
  // any; called with mutex_ held.
  bool writeNextLocked();
  // flush: the line ends a batch (the stream is flushed after it).
  void writeLocked(const std::string& line, bool flush);
  // The line that tells how many lines were left out; queueMutex_ held.
  std::string droppedLineLocked();

  std::atomic<int32_t> level_{0};
  std::ostream* out_ = nullptr;
  std::mutex mutex_;  // serialises writes to the stream

  // Lines wait here rather than inside the pool's jobs, so a stop can still
  // write them; the queue lock is held only to push or pop, never over a write.
  mutable std::mutex queueMutex_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t queueLimit_ = kDefaultQueueLimit;
  // Lines left out since the queue was last below its bound.
  uint64_t dropped_ = 0;
  // A job is posted and has not yet found the queue empty.
  bool jobPending_ = false;
};

template <>
BitWexLoggerSingleton& LoggerSingleton<BitWexLoggerSingleton>::GetInstance();

}  // namespace WexUtils
}  // namespace TorvikServer
