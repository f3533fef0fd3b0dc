#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "wexutils/IOManager.h"
#include "wexutils/Logger.h"
#include "wexutils/Utils.h"

namespace W = TorvikServer::WexUtils;
using W::BitWexLoggerSingleton;
using W::IOManager;
using W::LoggerLevel;
using W::Utils;

namespace {

Utils& u() { return Utils::instance(); }
BitWexLoggerSingleton& logger() { return W::LoggerSingleton<BitWexLoggerSingleton>::GetInstance(); }

// A stream target that keeps whole lines with the thread that wrote each,
// and lets a test wait until a number of lines arrived.
class LineSink : public std::streambuf {
 public:
  struct Line {
    std::string text;
    std::thread::id writer;
  };

  bool waitForLines(std::size_t n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
  }
  std::vector<Line> lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_.size();
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) put(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    std::lock_guard<std::mutex> lock(m_);
    if (c != '\n') {
      partial_ += c;
      return;
    }
    lines_.push_back(Line{partial_, std::this_thread::get_id()});
    partial_.clear();
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::string partial_;
  std::vector<Line> lines_;
};

const std::regex kPrefix(R"(\[(TRACE|DEBUG|INFO|WARN|ERROR) \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\])");

// The message after the prefix of every line in the text.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, kPrefix) && m.position(0) == 0) {
      out.push_back(m.str(1) + "|" + m.suffix().str());
    } else {
      out.push_back("BAD:" + line);
    }
  }
  return out;
}

// Runs first in this file: the pools of the process run once, and every
// other test relies on the written-at-once path before run and after stop.
TEST(LoggerTest, RunningPoolWritesAwayFromCallersAndStopDrainsTheQueue) {
  ASSERT_EQ(IOManager::instance().asyncPoolShape().services, 0u) << "pools must not exist yet";
  u().setThreadNumber(1);
  LineSink sink;
  std::ostream out(&sink);
  u().initLogger(W::TRACE, &out);

  std::promise<void> up;
  boost::asio::post(u().AsyncIoService(), [&] { up.set_value(); });
  std::thread runner([] { u().run(); });
  up.get_future().wait();
  ASSERT_TRUE(IOManager::instance().asyncThreadsRunning());

  // Several callers at once: every line arrives whole, written by the log
  // writer.
  std::vector<std::thread> callers;
  std::vector<std::thread::id> callerIds;
  std::mutex idsMutex;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t, &callerIds, &idsMutex] {
      {
        std::lock_guard<std::mutex> lock(idsMutex);
        callerIds.push_back(std::this_thread::get_id());
      }
      for (int i = 0; i < 50; ++i) u().writeLog(W::INFO, "caller %1% line %2%", t, i);
    });
  }
  const bool arrived = sink.waitForLines(200);
  {
    std::lock_guard<std::mutex> ids(idsMutex);
    for (const auto& line : sink.lines()) {
      EXPECT_TRUE(std::regex_search(line.text, kPrefix)) << line.text;
      EXPECT_NE(line.text.find("]caller "), std::string::npos) << line.text;
      for (const auto& id : callerIds) EXPECT_NE(line.writer, id);
      EXPECT_NE(line.writer, std::this_thread::get_id());
    }
  }
  // Joined only now: a pool thread started after a caller was joined could
  // take over its id.
  for (auto& c : callers) c.join();
  ASSERT_TRUE(arrived);

  // Every thread of the asynchronous pool held (handlers waiting on a
  // database): the log writer has a thread of its own, and lines still go.
  const uint64_t asyncThreads = IOManager::instance().asyncPoolShape().threads;
  std::atomic<uint64_t> blocked{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (uint64_t t = 0; t < asyncThreads; ++t) {
    boost::asio::post(u().AsyncIoService(), [&blocked, released] {
      ++blocked;
      released.wait();
    });
  }
  while (blocked.load() < asyncThreads) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) u().writeLog(W::INFO, "pool held %1%", i);
  ASSERT_TRUE(sink.waitForLines(220));

  // The writer itself held (a disk that stalls): lines wait in the queue.
  std::atomic<bool> writerHeld{false};
  boost::asio::post(IOManager::instance().logIoService(), [&writerHeld, released] {
    writerHeld = true;
    released.wait();
  });
  while (!writerHeld.load()) std::this_thread::yield();
  for (int i = 0; i < 20; ++i) u().writeLog(W::WARN, "queued %1%", i);
  EXPECT_EQ(sink.count(), 220u);
  EXPECT_EQ(logger().pending(), 20u);

  // Past the queue's bound a line is counted, not kept: the callers go on
  // while the writer stalls, and one line tells how many are missing.
  const std::size_t queuedBytes = [] {
    std::size_t bytes = 0;
    for (int i = 0; i < 20; ++i) bytes += (BitWexLoggerSingleton::GetLogPrefix(W::WARN) + "queued 10").size();
    return bytes;
  }();
  logger().setQueueLimit(queuedBytes + 1);
  for (int i = 0; i < 100000; ++i) u().writeLog(W::INFO, "flood %1% of a writer that stalls", i);
  EXPECT_EQ(logger().pending(), 20u) << "nothing past the bound waits";
  EXPECT_EQ(sink.count(), 220u);

  // Stopping writes what waits instead of abandoning it with the writer.
  u().stop();
  EXPECT_EQ(logger().pending(), 0u);
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 241u);
  for (int i = 0; i < 20; ++i) {
    const auto& line = lines[220 + i];
    EXPECT_EQ(line.text.substr(line.text.find(']') + 1), "queued " + std::to_string(i));
  }
  EXPECT_EQ(lines[240].text.substr(0, 5), "[WARN");
  EXPECT_EQ(lines[240].text.substr(lines[240].text.find(']') + 1),
            "Logger: 100000 line(s) not written here: the log writer fell behind");
  logger().setQueueLimit(0);
  release.set_value();
  runner.join();
  EXPECT_EQ(sink.count(), 241u);  // the abandoned jobs wrote nothing twice

  // After the stop a line is written at once.
  u().writeLog(W::ERROR, "after stop");
  ASSERT_EQ(sink.count(), 242u);
  EXPECT_EQ(sink.lines().back().writer, std::this_thread::get_id());
  u().initLogger(W::TRACE, nullptr);
}

TEST(LoggerTest, LinesBeforeRunAreWrittenAtOnce) {
  // A start that fails before the pools run still leaves its lines.
  std::ostringstream log;
  u().initLogger(W::INFO, &log);
  u().writeLog(W::ERROR, "initConfigs error %1%", 42);
  EXPECT_EQ(messages(log.str()), std::vector<std::string>{"ERROR|initConfigs error 42"});
  EXPECT_EQ(logger().pending(), 0u);
  u().initLogger(W::TRACE, nullptr);
}

TEST(LoggerTest, WithoutAStreamLinesGoToStandardError) {
  logger().init(static_cast<LoggerLevel>(0), nullptr);  // the state at process start
  testing::internal::CaptureStderr();
  u().writeLog(W::TRACE, "early %1%", "line");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(messages(err), std::vector<std::string>{"TRACE|early line"});
}

TEST(LoggerTest, LevelFilter) {
  std::ostringstream log;
  u().initLogger(W::INFO, &log);
  u().writeLog(W::DEBUG, "debug");
  u().writeLog(W::INFO, "info");
  u().writeLog(W::ERROR, "error");
  u().writeLog(static_cast<LoggerLevel>(7), "seven");
  EXPECT_EQ(messages(log.str()), (std::vector<std::string>{"INFO|info", "ERROR|error", "ERROR|seven"}));
  u().initLogger(W::TRACE, nullptr);
}

TEST(LoggerTest, LevelTexts) {
  const std::vector<std::pair<int, const char*>> table = {
      {1, "TRACE"}, {2, "DEBUG"}, {3, "INFO"}, {4, "WARN"}, {5, "ERROR"},
      {0, "ERROR"}, {6, "ERROR"}, {-1, "ERROR"},
  };
  for (const auto& [value, text] : table) {
    EXPECT_EQ(BitWexLoggerSingleton::levelToString(static_cast<LoggerLevel>(value)), text) << value;
  }
  const std::string prefix = BitWexLoggerSingleton::GetLogPrefix(W::INFO);
  EXPECT_TRUE(std::regex_match(prefix, kPrefix)) << prefix;
  // The prefix shows the local time of the call.
  EXPECT_EQ(prefix.substr(6, 19), u().localAllDateTime().substr(0, 19));
}

TEST(LoggerTest, FormatsAndTheirFailures) {
  std::ostringstream log;
  u().initLogger(W::TRACE, &log);
  struct Case {
    std::function<void()> call;
    std::vector<std::string> lines;  // what the log holds afterwards
    std::string stdoutText;
  };
  const std::vector<Case> cases = {
      {[] { u().writeLog(W::INFO, "%1%-%2%", "a"); }, {"INFO|a-"}, ""},
      {[] { u().writeLog(W::INFO, "%1%-%2%", "a", "b", "c"); }, {}, "wirteLog exception\n"},
      {[] { u().writeLog(W::INFO, "ends in %"); }, {}, "wirteLog exception\n"},
      {[] { u().writeLog(W::INFO, "arg %1%", "%1% %2% %"); }, {"INFO|arg %1% %2% %"}, ""},
      {[] { u().writeLog(W::INFO, "%s has %d", "x", 3); }, {"INFO|x has 3"}, ""},
      {[] { u().writeLog(W::INFO, "100%% done"); }, {"INFO|100% done"}, ""},
      {[] { u().writeLog(W::INFO, " leading blank"); }, {"INFO| leading blank"}, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    log.str("");
    testing::internal::CaptureStdout();
    cases[i].call();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), cases[i].stdoutText) << "case " << i;
    EXPECT_EQ(messages(log.str()), cases[i].lines) << "case " << i;
  }
  u().initLogger(W::TRACE, nullptr);
}

// A value that is not a text but streams as one.
struct Streamed {
  std::string text;
};
std::ostream& operator<<(std::ostream& out, const Streamed& s) { return out << s.text; }

// A value from a client or peer can be megabytes: a line holds the first
// bytes of it and its length, never the whole value and never half a
// character; the format's own text and numbers are kept as they are.
TEST(LoggerTest, LongValuesAreCutWithTheirLengthNoted) {
  std::ostringstream log;
  u().initLogger(W::TRACE, &log);
  const std::size_t limit = W::kLogValueLimit;
  const std::string big(10 << 20, 'n');
  const std::string bigCut = std::string(limit, 'n') + "...(10485760 bytes)";
  // Three-byte characters: the limit falls inside one unless it is a
  // multiple of three.
  std::string wide;
  while (wide.size() <= limit) wide += "\xE4\xB8\xAD";
  const std::string wideCut = wide.substr(0, limit / 3 * 3) + "...(" + std::to_string(wide.size()) + " bytes)";
  const std::string exact(limit, 'e');
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { u().writeLog(W::ERROR, "GetUserItemByBlur empty, ssid=%1%, opname=%2%", "T1", big); },
       "ERROR|GetUserItemByBlur empty, ssid=T1, opname=" + bigCut},
      {[&] { u().writeLog(W::INFO, "%1%", big.c_str()); }, "INFO|" + bigCut},
      {[&] { u().writeLog(W::INFO, "%1%", std::string_view(big)); }, "INFO|" + bigCut},
      {[&] { u().writeLog(W::INFO, "[%1%]", wide); }, "INFO|[" + wideCut + "]"},
      {[&] { u().writeLog(W::INFO, "%1%", exact); }, "INFO|" + exact},
      {[&] { u().writeLog(W::INFO, "%1% %2% %3%", 10485760, -1, 2.5); }, "INFO|10485760 -1 2.5"},
      {[&] { u().writeLog(W::INFO, "null %1%.", static_cast<const char*>(nullptr)); }, "INFO|null ."},
      {[&] { u().writeLog(W::INFO, "%1%", Streamed{big}); }, "INFO|" + bigCut},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    log.str("");
    cases[i].first();
    EXPECT_EQ(messages(log.str()), std::vector<std::string>{cases[i].second}) << "case " << i;
  }
  EXPECT_EQ(W::cutLogValue(big), bigCut) << "what the line shows of a text";
  u().initLogger(W::TRACE, nullptr);
}

TEST(LoggerTest, ResetLevelAndResetOutChangeNothing) {
  std::ostringstream log;
  std::ostringstream other;
  u().initLogger(W::WARN, &log);
  logger().resetLevel(W::TRACE);
  logger().resetOut(&other);
  u().writeLog(W::INFO, "filtered");
  u().writeLog(W::WARN, "kept");
  EXPECT_EQ(messages(log.str()), std::vector<std::string>{"WARN|kept"});
  EXPECT_EQ(other.str(), "");
  u().initLogger(W::TRACE, nullptr);
}

TEST(LoggerTest, ConcurrentLinesNeverInterleave) {
  LineSink sink;
  std::ostream out(&sink);
  u().initLogger(W::TRACE, &out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) u().writeLog(W::DEBUG, "thread %1% line %2% end", t, i);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = sink.lines();
  ASSERT_EQ(lines.size(), 800u);
  const std::regex whole(R"(\[DEBUG [^\]]+\]thread \d line \d+ end)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line.text, whole)) << line.text;
  u().initLogger(W::TRACE, nullptr);
}

TEST(LoggerTest, FailedStreamSwallowsLines) {
  std::ostringstream log;
  log.setstate(std::ios::badbit);
  u().initLogger(W::TRACE, &log);
  testing::internal::CaptureStdout();
  u().writeLog(W::ERROR, "lost quietly");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(log.str(), "");
  u().initLogger(W::TRACE, nullptr);
}

}  // namespace
