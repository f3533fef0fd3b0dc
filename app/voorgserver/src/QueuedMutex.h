// A recursive mutex whose waiters may be jobs as well as threads. A thread
// that must have the mutex before it goes on locks it and blocks as with any
// mutex; work that need not run on the thread it arrived on (an
// administration command) is queued instead and holds no thread while it
// waits. Threads and jobs wait in one line, in arrival order: when the
// holder lets go, the first waiter gets the mutex; a waiting thread wakes,
// a waiting job runs on the thread that let go, holding the mutex, then the
// line moves on. So a burst of jobs behind a long holder (a rebuild) holds
// no thread until its turn, and then one thread works through it. A job
// whose turn comes after its time to wait is over (its caller has been told
// it failed) is dropped unrun, so a late job never makes its change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace TorvikServer {
namespace VOOrgServer {

class QueuedMutex {
 public:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  // What lockOrQueue did with the job.
  enum class Entry { Held, Queued, Refused };

  QueuedMutex() = default;
  QueuedMutex(const QueuedMutex&) = delete;
  QueuedMutex& operator=(const QueuedMutex&) = delete;

  // The mutex's own forms, for std::unique_lock and std::lock_guard. A
  // thread that holds it may lock it again; each lock needs its unlock.
  void lock();
  bool try_lock();
  // The last unlock of the holder hands the mutex on: the waiting jobs at
  // the head of the line run here, on the calling thread, before it returns.
  void unlock();

  // Held: the calling thread holds the mutex now (it held it already, or
  // nobody did and nobody waited) and unlocks it when done; the job is
  // dropped. Queued: the job waits in line and runs, holding the mutex,
  // once its turn comes. Refused: waitLimit jobs wait already; the job is
  // dropped. A queued job whose turn comes more than maxWait after it was
  // queued (0: never) is dropped: dropped runs in its place.
  Entry lockOrQueue(Job job, std::size_t waitLimit, Job dropped = nullptr, Clock::duration maxWait = {});

  // Jobs waiting now; jobs and threads waiting now.
  std::size_t queuedJobs() const;
  std::size_t inLine() const;

 private:
  struct Waiter {
    Job job;  // empty for a blocked thread
    Job dropped;
    Clock::time_point deadline = Clock::time_point::max();
    bool granted = false;
  };
  using WaiterPtr = std::shared_ptr<Waiter>;

  bool freeLocked() const { return owner_ == std::thread::id() && !reserved_; }
  void takeLocked();

  mutable std::mutex mutex_;
  std::condition_variable granted_;
  std::thread::id owner_;
  std::size_t depth_ = 0;
  // Handed to a blocked thread that has not woken yet.
  bool reserved_ = false;
  // The thread working through the queued jobs; its jobs' own last unlock
  // leaves the next hand-over to it.
  bool draining_ = false;
  std::deque<WaiterPtr> waiting_;
  std::size_t queuedJobs_ = 0;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
