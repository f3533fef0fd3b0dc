#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <condition_variable>
#include <cstdlib>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

using TorvikServer::WexUtils::IOManager;
namespace asio = boost::asio;

namespace {

// The machine size is fixed per test, so expectations do not depend on
// where the test runs.
constexpr uint64_t kFourThreads = 4;

TEST(IOManagerTest, DefaultsFollowTheProcessorCount) {
  IOManager m(kFourThreads);
  EXPECT_EQ(m.processorCount(), 4u);
  EXPECT_EQ(m.threadNumber(), 4u);
  EXPECT_EQ(m.defaultThreadNumber(), 4u);
  EXPECT_EQ(m.mainPoolShape().services, 0u);  // no pool before first use

  m.ioService();
  // One thread per service: whatever a connection does stays on its thread.
  EXPECT_EQ(m.mainPoolShape().services, 4u);
  EXPECT_EQ(m.mainPoolShape().threads, 4u);
  EXPECT_EQ(m.asyncPoolShape().services, 0u);
  m.GetAsyncIoService();
  // One service for all the threads: a job that blocks holds only its own.
  EXPECT_EQ(m.asyncPoolShape().services, 1u);
  EXPECT_EQ(m.asyncPoolShape().threads, 10u);

  IOManager none(0);  // a machine that reports no count counts as one
  EXPECT_EQ(none.processorCount(), 1u);
  EXPECT_EQ(none.threadNumber(), 1u);
  EXPECT_EQ(none.asyncThreadNumber(), 4u);
}

TEST(IOManagerTest, ThreadNumberShapesTheMainPoolAndRaisesTheAsynchronousOne) {
  IOManager m(kFourThreads);
  m.setThreadNumber(3);
  EXPECT_EQ(m.threadNumber(), 3u);
  EXPECT_EQ(m.mainPoolSize(), 3u);
  EXPECT_EQ(m.asyncThreadNumber(), 10u);  // never below its own floor
  m.setThreadNumber(0);
  EXPECT_EQ(m.threadNumber(), 4u);
  m.setThreadNumber(20);
  EXPECT_EQ(m.asyncThreadNumber(), 20u);  // never below the main pool
  m.SetIOServiceNumber(6);                // services and threads are one count
  EXPECT_EQ(m.threadNumber(), 6u);
  m.ioService();
  m.GetAsyncIoService();
  EXPECT_EQ(m.mainPoolShape().services, 6u);
  EXPECT_EQ(m.mainPoolShape().threads, 6u);
  EXPECT_EQ(m.asyncPoolShape().threads, 10u);
}

TEST(IOManagerTest, ServicesAreHandedOutRoundRobin) {
  IOManager m(kFourThreads);
  std::vector<asio::io_context*> got;
  for (int i = 0; i < 9; ++i) got.push_back(&m.ioService());
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(std::set<asio::io_context*>(got.begin(), got.begin() + 4).size(), 4u);
  EXPECT_EQ(got[4], got[0]);
  EXPECT_EQ(got[8], got[0]);
  EXPECT_EQ(m.ioServiceCount(), 4u);
  std::set<asio::io_context*> placed;
  for (std::size_t i = 0; i < 8; ++i) placed.insert(&m.ioServiceAt(i));
  EXPECT_EQ(placed, std::set<asio::io_context*>(got.begin(), got.begin() + 4));
  EXPECT_EQ(&m.ioServiceAt(5), &m.ioServiceAt(1));
  for (int i = 0; i < 4; ++i) EXPECT_NE(&m.GetAsyncIoService(), got[i]);  // pools are apart
}

TEST(IOManagerTest, LaterThreadNumberLeavesAnExistingPoolAlone) {
  IOManager m(kFourThreads);
  m.ioService();
  m.setThreadNumber(3);
  EXPECT_EQ(m.threadNumber(), 3u);
  EXPECT_EQ(m.mainPoolShape().threads, 4u);
  EXPECT_EQ(m.mainPoolShape().services, 4u);
}

// Waits until the condition holds (at most 30 s).
template <typename Condition>
bool waitFor(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts jobs and lets the test wait for a number of them.
class Counter {
 public:
  void add() {
    std::lock_guard<std::mutex> lock(m_);
    ++n_;
    cv_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return n_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Releases its callers only once `needed` of them are inside at the same
// time; a service run by fewer threads fails the wait instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(int needed) : needed_(needed) {}
  bool arrive() {
    std::unique_lock<std::mutex> lock(m_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= needed_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int needed_;
};

TEST(IOManagerTest, RunServesQueuedJobsOnOneThreadPerServiceUntilStop) {
  IOManager m(2);
  m.setThreadNumber(2);  // 2 main services of one thread; 6 asynchronous threads
  std::vector<asio::io_context*> mainServices = {&m.ioService(), &m.ioService()};
  asio::io_context& async = m.GetAsyncIoService();

  // Posted before run: they wait in their queues. Each main job notes the
  // thread it ran on and what it was told it runs; the asynchronous jobs
  // must all be inside at once, since each holds its thread until all came.
  Counter done;
  std::mutex seenMutex;
  std::map<asio::io_context*, std::set<std::thread::id>> threadsOf;
  std::atomic<int> toldRightService{0};
  std::atomic<int> asyncToldNone{0};
  for (auto* io : mainServices) {
    for (int k = 0; k < 4; ++k) {
      asio::post(*io, [&, io] {
        {
          std::lock_guard<std::mutex> lock(seenMutex);
          threadsOf[io].insert(std::this_thread::get_id());
        }
        if (IOManager::currentIoService() == io) ++toldRightService;
        done.add();
      });
    }
  }
  Rendezvous meeting(4);
  std::atomic<int> met{0};
  std::atomic<bool> runningSeenByAsyncJob{false};
  for (int k = 0; k < 4; ++k) {
    asio::post(async, [&] {
      if (meeting.arrive()) ++met;
      if (IOManager::currentIoService() == nullptr) ++asyncToldNone;
      if (m.asyncThreadsRunning()) runningSeenByAsyncJob = true;
      done.add();
    });
  }
  EXPECT_FALSE(m.asyncThreadsRunning());
  EXPECT_EQ(IOManager::currentIoService(), nullptr);  // not a pool thread

  std::thread runner([&] { m.run(); });
  ASSERT_TRUE(done.waitFor(12));
  EXPECT_EQ(met.load(), 4);
  EXPECT_EQ(asyncToldNone.load(), 4);
  EXPECT_EQ(toldRightService.load(), 8);
  for (auto* io : mainServices) EXPECT_EQ(threadsOf[io].size(), 1u);
  EXPECT_TRUE(runningSeenByAsyncJob.load());
  EXPECT_TRUE(m.asyncThreadsRunning());

  m.stop();
  EXPECT_FALSE(m.asyncThreadsRunning());
  runner.join();  // run returns once every thread ended
  EXPECT_FALSE(m.asyncThreadsRunning());

  // Stopped services stay stopped: a later job is not run.
  std::atomic<bool> ran{false};
  asio::post(m.ioService(), [&] { ran = true; });
  m.run();  // returns at once
  EXPECT_FALSE(ran.load());
}

TEST(IOManagerTest, EveryServiceGetsAThreadWhileEarlyHandlersTakeServices) {
  IOManager m(kFourThreads);
  m.setThreadNumber(4);  // 4 services, one thread each
  std::vector<asio::io_context*> services;
  for (int i = 0; i < 4; ++i) services.push_back(&m.ioService());

  // Each job, like a handler that opens links at start-up, takes services
  // from the pool as soon as its thread runs; the threads started after it
  // must still cover every service.
  Counter done;
  for (auto* io : services) {
    asio::post(*io, [&] {
      for (int k = 0; k < 3; ++k) (void)m.ioService();
      done.add();
    });
  }
  std::thread runner([&] { m.run(); });
  EXPECT_TRUE(done.waitFor(4));
  m.stop();
  runner.join();
}

// Jobs that hold the asynchronous threads for long (statements a database
// does not answer) have them made up for: spare threads run the others'
// jobs meanwhile, and leave once no longer wanted.
TEST(IOManagerTest, SpareThreadsServeWhileTheAsynchronousOnesAreHeld) {
  IOManager m(1);  // four asynchronous threads
  asio::io_context& async = m.GetAsyncIoService();
  std::thread runner([&] { m.run(); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < 4; ++i) {
    asio::post(async, [&held, released] {
      ++held;
      released.wait();
    });
  }
  ASSERT_TRUE(waitFor([&] { return held.load() == 4; }));
  m.setAsyncSpareThreads(2);
  Rendezvous both(2);
  std::atomic<int> met{0};
  for (int i = 0; i < 2; ++i)
    asio::post(async, [&] {
      if (both.arrive()) ++met;
    });
  ASSERT_TRUE(waitFor([&] { return met.load() == 2; })) << "two jobs side by side on two spares";
  EXPECT_EQ(2u, m.asyncSpareThreads());
  m.setAsyncSpareThreads(100);
  EXPECT_EQ(4u, m.asyncSpareThreads()) << "never more than the pool's own";
  m.setAsyncSpareThreads(0);
  EXPECT_TRUE(waitFor([&] { return m.asyncSpareThreads() == 0; })) << "between jobs they leave";
  release.set_value();
  m.stop();
  runner.join();
}

TEST(IOManagerTest, StopBeforeRunMakesRunReturn) {
  IOManager m(kFourThreads);
  m.stop();  // no pool yet: nothing to stop
  m.run();
  EXPECT_FALSE(m.asyncThreadsRunning());
  EXPECT_EQ(m.mainPoolShape().services, 4u);
}

TEST(IOManagerTest, ProcessManagerUsesTheMachine) {
  const uint64_t hw = std::thread::hardware_concurrency();
  const uint64_t n = hw == 0 ? 1 : hw;
  EXPECT_EQ(IOManager::instance().processorCount(), n);
  EXPECT_EQ(&IOManager::instance(), &IOManager::instance());
}

// A process that ends while its pools still run handlers that log (a
// stop whose last handlers are still at work when the statics go): the
// manager lets those handlers end and write their lines before it takes
// the log writer away, so the process ends cleanly, not in a crash report.
TEST(IOManagerDeathTest, AnEndWhileHandlersStillLogIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        using TorvikServer::WexUtils::Utils;
        // Outlives every static: lines are written until the very end.
        auto* log = new std::ostringstream;
        Utils::instance().initLogger(TorvikServer::WexUtils::TRACE, log);
        IOManager& io = IOManager::instance();
        static std::atomic<bool> started{false};
        static std::atomic<bool> ending{false};
        // Runs before the manager's destructor, which was made earlier.
        std::atexit([] { ending = true; });
        asio::post(io.GetAsyncIoService(), [] {
          started = true;
          while (!ending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Goes on for a while into the end, each line on its own so the
          // writer catches up between them and every line asks it anew.
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
          for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
            Utils::instance().writeLog(TorvikServer::WexUtils::INFO, "still at work %1%", i);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
        std::thread([&io] { io.run(); }).detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
