// The two thread pools of a server process. The main pool carries network
// and handler work: a set of I/O services handed out round robin, each run by
// exactly one thread, so a connection and everything it does stays on one
// thread and a frame's handler needs no hand-off to another. The
// asynchronous pool carries what may block (database, files, HTTP, the log
// writes): one I/O service run by many threads, so a job that blocks only
// holds its own thread and the next job goes to any thread that is free.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

namespace TorvikServer {
namespace WexUtils {

class IOManager {
 public:
  // The process-wide manager, sized from the machine's hardware threads.
  static IOManager& instance();

  // A manager of its own for a machine with the given number of hardware
  // threads (0 counts as 1). The process uses instance(); tests build their
  // own to fix the machine size.
  explicit IOManager(uint64_t processorCount);
  ~IOManager();
  IOManager(const IOManager&) = delete;
  IOManager& operator=(const IOManager&) = delete;

  // The next I/O service of the main pool (created on first use).
  boost::asio::io_context& ioService();
  // The next I/O service of the asynchronous pool (created on first use).
  boost::asio::io_context& GetAsyncIoService();

  // Services of one thread each, which no handler of the pools can hold up:
  // the edge manager's timer (request time-outs, heartbeats, reconnects)
  // and the log writes. Their threads run from run() to stop().
  boost::asio::io_context& timerIoService();
  boost::asio::io_context& logIoService();
  // Hands a job to the log writer while the asynchronous threads run; false
  // (nothing posted) before run() and from stop() or the destruction on,
  // when the caller writes itself.
  bool postToLogWriter(std::function<void()> job);

  // Starts the threads of both pools (and of the two services above) and
  // blocks until all of them ended.
  void run();
  // Stops every I/O service of both pools; the pools are not restarted.
  void stop();

  // Threads of the main pool, one per I/O service; 0 means the default (one
  // per processor). Affects only pools created afterwards.
  void setThreadNumber(const uint64_t& count);
  // The main pool's services are its threads: the same as setThreadNumber.
  void SetIOServiceNumber(const uint64_t& count);
  const uint64_t& threadNumber() const;
  // What an unset or zero ThreadNumber means on this machine.
  uint64_t defaultThreadNumber() const;

  uint64_t processorCount() const { return processorCount_; }
  // The sizes a pool created now would get: the main pool one service per
  // thread, the asynchronous pool one service.
  uint64_t mainPoolSize() const { return threadNumber_; }
  uint64_t asyncPoolSize() const { return 1; }
  // Threads the asynchronous pool gets: at least the main pool's, and never
  // fewer than twice the processors plus two, since its jobs wait on
  // databases and disks.
  uint64_t asyncThreadNumber() const;

  // The main-pool I/O service the calling thread runs, or null on any other
  // thread (the asynchronous pool's, a thread of the server's own). Work
  // started from a handler stays on that service when it can.
  static boost::asio::io_context* currentIoService();
  // The number of I/O services of the main pool (created on first use) and
  // the one at a position (taken modulo that number): links that must cover
  // every service are placed with them.
  std::size_t ioServiceCount();
  boost::asio::io_context& ioServiceAt(std::size_t index);

  // Threads that run the asynchronous pool beside its own (at most as many
  // as it has): while jobs hold some of its threads for long (a tenant's
  // statements that its database does not answer), others take their
  // place, so the jobs of everyone else still find the threads they had.
  // Threads start while the pools run; lowering the count lets the excess
  // leave once their job is done.
  void setAsyncSpareThreads(std::size_t count);
  // Threads that run the asynchronous pool beside its own for good, on top
  // of the spares: room kept for small work that the pool's own threads may
  // all be taken from. Set whether the pool was made or not.
  void setAsyncReserveThreads(std::size_t count);
  // The threads running beside the pool's own: spares and reserve.
  std::size_t asyncSpareThreads() const;

  // What a pool looks like once created; all zero before.
  struct PoolShape {
    std::size_t services = 0;
    std::size_t threads = 0;
  };
  PoolShape mainPoolShape() const;
  PoolShape asyncPoolShape() const;

  // True from the moment run() starts the asynchronous threads and the log
  // writer until stop() or the end of run(). While false nothing would
  // execute a job posted to them, so the logger writes on the calling thread.
  bool asyncThreadsRunning() const { return asyncRunning_.load(std::memory_order_acquire); }

 private:
  class Pool;
  class Dedicated;
  class Spares;

  Pool& mainPool();
  Pool& asyncPool();
  // Builds the pool on first use; later calls take the built one without the
  // lock.
  Pool& lazyPool(std::shared_ptr<Pool>& pool, std::atomic<Pool*>& raw, bool main);
  // Asks the spares for what setAsyncSpareThreads and setAsyncReserveThreads
  // want; stateMutex_ is held.
  void wantSparesLocked();

  const uint64_t processorCount_;
  uint64_t threadNumber_;

  // Creation is guarded so that a pool is built once even when a pool thread
  // asks for a service of the other pool before it exists.
  mutable std::mutex poolsMutex_;
  std::shared_ptr<Pool> mainPool_;
  std::shared_ptr<Pool> asyncPool_;
  std::atomic<Pool*> mainPoolRaw_{nullptr};
  std::atomic<Pool*> asyncPoolRaw_{nullptr};

  std::unique_ptr<Dedicated> timerThread_;
  std::unique_ptr<Dedicated> logThread_;
  std::unique_ptr<Spares> spares_;
  std::size_t spareWanted_ = 0;  // under stateMutex_
  std::size_t reserveWanted_ = 0;  // under stateMutex_

  std::mutex stateMutex_;  // orders run() and stop() against each other
  std::mutex runMutex_;    // held by run() until its joins are done
  bool stopped_ = false;
  std::atomic<bool> asyncRunning_{false};
};

}  // namespace WexUtils
}  // namespace TorvikServer
