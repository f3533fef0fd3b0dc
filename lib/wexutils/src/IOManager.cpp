#include "wexutils/IOManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "wexutils/Logger.h"

namespace TorvikServer {
namespace WexUtils {

namespace asio = boost::asio;

namespace {

// The main-pool service a thread runs; set once when the thread starts.
thread_local asio::io_context* tCurrentService = nullptr;
// Set on every thread a pool or a dedicated service runs.
thread_local bool tPoolThread = false;

}  // namespace

// A fixed set of I/O services and the threads that run them. Services and
// threads come from one cursor, so with S services and T threads each service
// is run by floor(T/S) or ceil(T/S) threads.
class IOManager::Pool {
 public:
  Pool(std::size_t size, std::size_t threadCount, bool marksThreads)
      : threadCount_(threadCount), marksThreads_(marksThreads) {
    if (size == 0 || threadCount == 0) throw std::runtime_error("io_service_pool size is 0");
    services_.reserve(size);
    guards_.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
      // A service of one thread says so: what its thread posts to itself
      // then queues privately, with no lock and no wake-up of the reactor.
      services_.push_back(threadCount == size ? std::make_shared<asio::io_context>(1)
                                              : std::make_shared<asio::io_context>());
      // Without work an idle service's run loop would return at once.
      guards_.push_back(asio::make_work_guard(*services_.back()));
    }
  }

  ~Pool() {
    stop();
    std::lock_guard<std::mutex> lock(threadsMutex_);
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      // A pool destroyed from one of its own threads cannot join that thread.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
    guards_.clear();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  asio::io_context& getIoService() {
    std::lock_guard<std::mutex> lock(cursorMutex_);
    return nextLocked();
  }

  void startThreads() {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    // The threads take their services from the cursor in one step: the first
    // threads already run handlers that create connections and timers
    // through getIoService, and each of those calls would otherwise move the
    // cursor between two threads, leaving some service with no thread at all
    // (its handlers would never run).
    std::vector<asio::io_context*> chosen;
    chosen.reserve(threadCount_);
    {
      std::lock_guard<std::mutex> cursorLock(cursorMutex_);
      for (std::size_t i = 0; i < threadCount_; ++i) chosen.push_back(&nextLocked());
    }
    const bool mark = marksThreads_;
    for (asio::io_context* io : chosen) {
      threads_.emplace_back([io, mark] {
        tPoolThread = true;
        if (mark) tCurrentService = io;
        io->run();
      });
    }
  }

  void joinThreads() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(threadsMutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }

  void stop() {
    for (auto& io : services_) io->stop();
  }

  PoolShape shape() const { return PoolShape{services_.size(), threadCount_}; }

  std::size_t size() const { return services_.size(); }
  asio::io_context& at(std::size_t index) { return *services_[index % services_.size()]; }

 private:
  // The service at the cursor, which moves on; cursorMutex_ is held.
  asio::io_context& nextLocked() {
    asio::io_context& io = *services_[cursor_];
    cursor_ = (cursor_ + 1 == services_.size()) ? 0 : cursor_ + 1;
    return io;
  }

  std::vector<std::shared_ptr<asio::io_context>> services_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::mutex cursorMutex_;
  std::size_t cursor_ = 0;
  const std::size_t threadCount_;
  // The main pool's threads tell currentIoService which service they run.
  const bool marksThreads_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

// One I/O service run by one thread of its own: work that must go on
// whatever the pools' handlers do (the edge manager's timer, the log writes).
class IOManager::Dedicated {
 public:
  Dedicated() : io_(1), guard_(asio::make_work_guard(io_)) {}
  ~Dedicated() {
    stop();
    join();
  }
  Dedicated(const Dedicated&) = delete;
  Dedicated& operator=(const Dedicated&) = delete;

  asio::io_context& io() { return io_; }
  void start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] {
        tPoolThread = true;
        io_.run();
      });
  }
  void stop() { io_.stop(); }
  void join() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      t.swap(thread_);
    }
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mutex_;
  std::thread thread_;
};

// Threads that run the asynchronous pool's service beside its own while
// some of its threads are held by jobs that cannot end soon. Each takes one
// job at a time and, between jobs, leaves when there are more of them than
// wanted.
class IOManager::Spares {
 public:
  ~Spares() { join(); }

  // Starts threads up to the wanted number (or lets the excess leave).
  void want(std::size_t count, asio::io_context* io) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = count;
    reapLocked();
    if (!io) return;
    while (live_ < wanted_) {
      ++live_;
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads_.push_back({std::thread([this, io, done] { runOn(*io, *done); }), done});
    }
  }
  std::size_t live() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_;
  }
  // With the service stopped: every thread ends.
  void join() {
    std::vector<Thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) {
      if (!t.thread.joinable()) continue;
      if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
      else t.thread.join();
    }
  }

 private:
  struct Thread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void runOn(asio::io_context& io, std::atomic<bool>& done) {
    tPoolThread = true;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (io.stopped() || live_ > wanted_) {
          --live_;
          break;
        }
      }
      io.run_one_for(std::chrono::milliseconds(100));
    }
    done = true;
  }
  // Joins the threads that have left; the mutex is held.
  void reapLocked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      if (it->thread.joinable()) it->thread.join();
      it = threads_.erase(it);
    }
  }

  std::mutex mutex_;
  std::size_t wanted_ = 0;
  std::size_t live_ = 0;
  std::vector<Thread> threads_;
};

IOManager& IOManager::instance() {
  // The logger is built first so it is destroyed last: the manager's
  // destructor stops and joins the pool threads that may still be writing.
  LoggerSingleton<BitWexLoggerSingleton>::GetInstance();
  static IOManager manager(std::thread::hardware_concurrency());
  return manager;
}

IOManager::IOManager(uint64_t processorCount)
    : processorCount_(processorCount == 0 ? 1 : processorCount),
      threadNumber_(defaultThreadNumber()),
      timerThread_(std::make_unique<Dedicated>()),
      logThread_(std::make_unique<Dedicated>()),
      spares_(std::make_unique<Spares>()) {}

IOManager::~IOManager() {
  // The pools' threads may still be running handlers that log, and the log
  // writer is one of the services torn down here: every line from now on is
  // written on its caller's thread, and the pools are stopped and their
  // threads ended before the writer and the timer go.
  stop();
  // A run() on another thread is joining the pools' threads: the pools go
  // only once it has. A pool thread that ends the process cannot wait for
  // the join of itself.
  if (!tPoolThread) {
    std::lock_guard<std::mutex> joined(runMutex_);
  }
  spares_->join();
  asyncPoolRaw_.store(nullptr);
  asyncPool_.reset();
  mainPoolRaw_.store(nullptr);
  mainPool_.reset();
  timerThread_.reset();
  logThread_.reset();
}

IOManager::Pool& IOManager::mainPool() { return lazyPool(mainPool_, mainPoolRaw_, true); }

IOManager::Pool& IOManager::asyncPool() { return lazyPool(asyncPool_, asyncPoolRaw_, false); }

IOManager::Pool& IOManager::lazyPool(std::shared_ptr<Pool>& pool, std::atomic<Pool*>& raw,
                                     bool main) {
  if (Pool* p = raw.load(std::memory_order_acquire)) return *p;
  std::lock_guard<std::mutex> lock(poolsMutex_);
  if (!pool) {
    if (main) {
      pool = std::make_shared<Pool>(threadNumber_, threadNumber_, true);
    } else {
      pool = std::make_shared<Pool>(1, asyncThreadNumber(), false);
    }
    raw.store(pool.get(), std::memory_order_release);
  }
  return *pool;
}

asio::io_context& IOManager::ioService() { return mainPool().getIoService(); }

asio::io_context* IOManager::currentIoService() { return tCurrentService; }

std::size_t IOManager::ioServiceCount() { return mainPool().size(); }

asio::io_context& IOManager::ioServiceAt(std::size_t index) { return mainPool().at(index); }

asio::io_context& IOManager::GetAsyncIoService() { return asyncPool().getIoService(); }

asio::io_context& IOManager::timerIoService() { return timerThread_->io(); }

asio::io_context& IOManager::logIoService() { return logThread_->io(); }

void IOManager::setAsyncSpareThreads(std::size_t count) {
  count = std::min<std::size_t>(count, asyncThreadNumber());
  std::lock_guard<std::mutex> lock(stateMutex_);
  spareWanted_ = count;
  wantSparesLocked();
}

void IOManager::setAsyncReserveThreads(std::size_t count) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  reserveWanted_ = count;
  wantSparesLocked();
}

void IOManager::wantSparesLocked() {
  // Threads start only while the pool runs; run() starts those wanted
  // before it.
  Pool* async = asyncPoolRaw_.load(std::memory_order_acquire);
  spares_->want(spareWanted_ + reserveWanted_,
                async && asyncRunning_.load(std::memory_order_acquire) ? &async->at(0) : nullptr);
}

std::size_t IOManager::asyncSpareThreads() const { return spares_->live(); }

bool IOManager::postToLogWriter(std::function<void()> job) {
  // Under the lock that stop() and the destructor take to lower the flag:
  // a job is never posted to a writer that is already torn down.
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (!asyncRunning_.load(std::memory_order_acquire)) return false;
  asio::post(logThread_->io(), std::move(job));
  return true;
}

void IOManager::run() {
  std::lock_guard<std::mutex> running(runMutex_);
  Pool& main = mainPool();
  Pool& async = asyncPool();
  auto stopAll = [&] {
    main.stop();
    async.stop();
    timerThread_->stop();
    logThread_->stop();
  };
  auto joinAll = [&] {
    main.joinThreads();
    async.joinThreads();
    spares_->join();
    timerThread_->join();
    logThread_->join();
  };
  {
    // A stop that came before run (a service stopped during its start-up)
    // must not be lost, or run would block for good.
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (stopped_) {
      stopAll();
      return;
    }
  }
  try {
    timerThread_->start();
    main.startThreads();
    {
      // Raised before the threads start: a job posted from now on is run as
      // soon as they do.
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (!stopped_) asyncRunning_.store(true, std::memory_order_release);
    }
    logThread_->start();
    async.startThreads();
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (!stopped_) spares_->want(spareWanted_ + reserveWanted_, &async.at(0));
    }
  } catch (...) {
    asyncRunning_.store(false, std::memory_order_release);
    stopAll();
    joinAll();
    throw;
  }
  joinAll();
  asyncRunning_.store(false, std::memory_order_release);
}

void IOManager::stop() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stopped_ = true;
    asyncRunning_.store(false, std::memory_order_release);
  }
  if (Pool* p = mainPoolRaw_.load(std::memory_order_acquire)) p->stop();
  if (Pool* p = asyncPoolRaw_.load(std::memory_order_acquire)) p->stop();
  timerThread_->stop();
  logThread_->stop();
}

void IOManager::setThreadNumber(const uint64_t& count) {
  threadNumber_ = count == 0 ? defaultThreadNumber() : count;
}

void IOManager::SetIOServiceNumber(const uint64_t& count) { setThreadNumber(count); }

const uint64_t& IOManager::threadNumber() const { return threadNumber_; }

uint64_t IOManager::defaultThreadNumber() const { return processorCount_; }

uint64_t IOManager::asyncThreadNumber() const {
  return std::max(threadNumber_, 2 * processorCount_ + 2);
}

IOManager::PoolShape IOManager::mainPoolShape() const {
  Pool* p = mainPoolRaw_.load(std::memory_order_acquire);
  return p ? p->shape() : PoolShape{};
}

IOManager::PoolShape IOManager::asyncPoolShape() const {
  Pool* p = asyncPoolRaw_.load(std::memory_order_acquire);
  return p ? p->shape() : PoolShape{};
}

}  // namespace WexUtils
}  // namespace TorvikServer
