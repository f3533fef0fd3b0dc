#include "wexutils/IOManager.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "wexutils/Logger.h"

namespace TorvikServer {
namespace WexUtils {

namespace asio = boost::asio;

namespace {

// The main-pool service a thread runs; set once when the thread starts.
thread_local asio::io_context* tCurrentService = nullptr;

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
    if (!thread_.joinable()) thread_ = std::thread([this] { io_.run(); });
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
      logThread_(std::make_unique<Dedicated>()) {}

IOManager::~IOManager() {
  timerThread_.reset();
  logThread_.reset();
  asyncPoolRaw_.store(nullptr);
  asyncPool_.reset();
  mainPoolRaw_.store(nullptr);
  mainPool_.reset();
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

void IOManager::run() {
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
