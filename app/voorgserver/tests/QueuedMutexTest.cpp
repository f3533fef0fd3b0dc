// The maintenance lock's queue: jobs that wait hold no thread and run, in
// line with blocked threads, on the thread that lets the lock go.
#include "QueuedMutex.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Wait.h"

using TorvikServer::VOOrgServer::QueuedMutex;

namespace {

using Entry = QueuedMutex::Entry;

TEST(QueuedMutexTest, AFreeMutexIsHeldAtOnceAndAgainByItsHolder) {
  QueuedMutex m;
  bool ran = false;
  ASSERT_EQ(Entry::Held, m.lockOrQueue([&] { ran = true; }, 10));
  EXPECT_EQ(Entry::Held, m.lockOrQueue([&] { ran = true; }, 10)) << "its holder enters again";
  EXPECT_TRUE(m.try_lock());
  m.unlock();
  m.unlock();
  m.unlock();
  EXPECT_FALSE(ran) << "a job let in at once is the caller's to run";
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(QueuedMutexTest, QueuedJobsRunInOrderOnTheThreadThatLetsGoAndHoldTheMutex) {
  QueuedMutex m;
  m.lock();
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<bool> otherGotIt{false};
  auto other = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; ++i) {
      const Entry e = m.lockOrQueue(
          [&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            // Held for the job: another thread cannot have it meanwhile.
            std::thread probe([&] { otherGotIt = otherGotIt || m.try_lock(); });
            probe.join();
            // The job's own code may lock it again.
            std::lock_guard<QueuedMutex> again(m);
          },
          10);
      EXPECT_EQ(Entry::Queued, e);
    }
  });
  other.get();
  EXPECT_EQ(3u, m.queuedJobs()) << "they wait holding no thread";
  EXPECT_TRUE(order.empty());
  m.unlock();
  EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
  for (const auto& id : threads) EXPECT_EQ(std::this_thread::get_id(), id);
  EXPECT_FALSE(otherGotIt);
  EXPECT_EQ(0u, m.queuedJobs());
  EXPECT_TRUE(m.try_lock()) << "free once the line is done";
  m.unlock();
}

TEST(QueuedMutexTest, ABlockedThreadKeepsItsPlaceInTheLine) {
  QueuedMutex m;
  m.lock();
  std::vector<std::string> order;
  std::mutex orderMutex;
  const auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(what);
  };
  ASSERT_EQ(Entry::Queued, std::async(std::launch::async, [&] {
                             return m.lockOrQueue([&] { note("first job"); }, 10);
                           }).get());
  std::thread blocked([&] {
    std::lock_guard<QueuedMutex> lock(m);
    note("thread");
  });
  // The thread waits in line behind the first job.
  ASSERT_TRUE(wextest::waitUntil([&] { return m.inLine() == 2; }, std::chrono::milliseconds(5000)));
  ASSERT_EQ(Entry::Queued, std::async(std::launch::async, [&] {
                             return m.lockOrQueue([&] { note("second job"); }, 10);
                           }).get());
  m.unlock();
  blocked.join();
  // The second job ran when the thread let go, on that thread.
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(orderMutex);
        return order.size() == 3;
      },
      std::chrono::milliseconds(5000)));
  EXPECT_EQ((std::vector<std::string>{"first job", "thread", "second job"}), order);
}

TEST(QueuedMutexTest, PastItsWaitLimitAJobIsRefused) {
  QueuedMutex m;
  m.lock();
  int ran = 0;
  auto queue = [&] { return std::async(std::launch::async, [&] { return m.lockOrQueue([&] { ++ran; }, 2); }).get(); };
  EXPECT_EQ(Entry::Queued, queue());
  EXPECT_EQ(Entry::Queued, queue());
  EXPECT_EQ(Entry::Refused, queue());
  m.unlock();
  EXPECT_EQ(2, ran);
  EXPECT_EQ(Entry::Held, m.lockOrQueue([&] { ++ran; }, 2));
  m.unlock();
}

// Its caller was told it failed once its wait was over: the late job must
// not make its change, and the line goes on.
TEST(QueuedMutexTest, AJobWhoseTurnComesPastItsWaitIsDroppedUnrun) {
  QueuedMutex m;
  m.lock();
  std::vector<std::string> done;
  std::async(std::launch::async, [&] {
    EXPECT_EQ(Entry::Queued, m.lockOrQueue([&] { done.push_back("late ran"); }, 10,
                                           [&] { done.push_back("late dropped"); }, std::chrono::milliseconds(1)));
    EXPECT_EQ(Entry::Queued, m.lockOrQueue([&] { done.push_back("in time ran"); }, 10,
                                           [&] { done.push_back("in time dropped"); }, std::chrono::hours(1)));
    EXPECT_EQ(Entry::Queued, m.lockOrQueue([&] { done.push_back("unbounded ran"); }, 10));
  }).get();
  // Every job is queued by now, so its wait began before this: the late
  // one's wait counts from its own queueing, which a busy machine may
  // start well after the thread was asked for.
  const auto queuedBy = QueuedMutex::Clock::now();
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return QueuedMutex::Clock::now() - queuedBy > std::chrono::milliseconds(2); }, std::chrono::seconds(5)));
  m.unlock();
  EXPECT_EQ((std::vector<std::string>{"late dropped", "in time ran", "unbounded ran"}), done);
  EXPECT_EQ(0u, m.queuedJobs());
  EXPECT_TRUE(m.try_lock()) << "free again";
  m.unlock();
}

TEST(QueuedMutexTest, AJobThatThrowsLetsTheLineGoOn) {
  QueuedMutex m;
  m.lock();
  bool second = false;
  std::async(std::launch::async, [&] {
    m.lockOrQueue([] { throw std::runtime_error("boom"); }, 10);
    m.lockOrQueue([&] { second = true; }, 10);
  }).get();
  m.unlock();
  EXPECT_TRUE(second);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
