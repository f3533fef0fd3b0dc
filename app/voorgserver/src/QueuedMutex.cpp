/*
 * Keeps the owner, the depth and the line of waiters under mutex_, which is held for bookkeeping
 * and released while a queued job runs. lock() and lockOrQueue() take a free mutex or append a
 * Waiter; unlock() pops waiters from the front until the line is empty or a blocked thread is
 * reached. While it works through jobs, owner_ stays on the calling thread, so nobody can slip in
 * between two of them. takeLocked() and freeLocked() expect mutex_ to be held already.
 */
#include "QueuedMutex.h"

#include <exception>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

void QueuedMutex::takeLocked() {
  owner_ = std::this_thread::get_id();
  depth_ = 1;
}

void QueuedMutex::lock() {
  std::unique_lock<std::mutex> guard(mutex_);
  if (owner_ == std::this_thread::get_id()) {
    ++depth_;
    return;
  }
  if (freeLocked() && waiting_.empty()) {
    takeLocked();
    return;
  }
  auto waiter = std::make_shared<Waiter>();
  waiting_.push_back(waiter);
  // The flag is this waiter's own, so a spurious wake-up or another thread's grant sends it back
  // to sleep.
  granted_.wait(guard, [&] { return waiter->granted; });
  reserved_ = false;
  takeLocked();
}

bool QueuedMutex::try_lock() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (owner_ == std::this_thread::get_id()) {
    ++depth_;
    return true;
  }
  if (!freeLocked() || !waiting_.empty()) return false;
  takeLocked();
  return true;
}

QueuedMutex::Entry QueuedMutex::lockOrQueue(Job job, std::size_t waitLimit, Job dropped,
                                            Clock::duration maxWait) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (owner_ == std::this_thread::get_id()) {
    ++depth_;
    return Entry::Held;
  }
  if (freeLocked() && waiting_.empty()) {
    takeLocked();
    return Entry::Held;
  }
  if (queuedJobs_ >= waitLimit) return Entry::Refused;
  auto waiter = std::make_shared<Waiter>();
  // The job must be callable: unlock() takes an empty one for a blocked thread.
  waiter->job = std::move(job);
  waiter->dropped = std::move(dropped);
  if (maxWait > Clock::duration::zero()) waiter->deadline = Clock::now() + maxWait;
  waiting_.push_back(std::move(waiter));
  ++queuedJobs_;
  return Entry::Queued;
}

void QueuedMutex::unlock() {
  std::unique_lock<std::mutex> guard(mutex_);
  // Locked twice, depth_ is 2: the first unlock leaves 1 and returns, the second reaches 0 and
  // hands on.
  if (--depth_ > 0) return;
  // A queued job ending: the loop below, further up this thread's stack,
  // hands the mutex on.
  if (draining_) return;
  draining_ = true;
  for (;;) {
    if (waiting_.empty()) {
      owner_ = std::thread::id();
      break;
    }
    WaiterPtr next = std::move(waiting_.front());
    waiting_.pop_front();
    if (!next->job) {
      owner_ = std::thread::id();
      // Nobody owns the mutex until the granted thread wakes; reserved_ makes freeLocked() false
      // meanwhile, so newcomers queue behind it.
      reserved_ = true;
      next->granted = true;
      // The blocked threads share one condition variable, so waking a single one could pick the
      // wrong thread.
      granted_.notify_all();
      break;
    }
    --queuedJobs_;
    const bool late = Clock::now() > next->deadline;
    depth_ = 1;
    // The job may call lock() itself, which would deadlock on mutex_ if it were still held here.
    guard.unlock();
    try {
      if (!late) {
        next->job();
      } else if (next->dropped) {
        next->dropped();
      }
    } catch (const std::exception& e) {
      WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "QueuedMutex: a queued job ended in an exception: %1%",
                                           e.what());
    } catch (...) {
      WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "QueuedMutex: a queued job ended in an exception");
    }
    // Destroys the job and what it captured before mutex_ is taken again, as those destructors may
    // call back into this class.
    next.reset();
    guard.lock();
    // The job's own locks are undone by now; what remains is its turn.
    depth_ = 0;
  }
  draining_ = false;
}

std::size_t QueuedMutex::queuedJobs() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return queuedJobs_;
}

std::size_t QueuedMutex::inLine() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_.size();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
