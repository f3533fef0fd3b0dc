// The two thread pools of a server process. The main pool carries network
// and handler work, the asynchronous pool the log writes and posted jobs.
// Each pool is a set of I/O services handed out round robin, so objects
// created one after another spread evenly over the services; every service
// is run by one or more threads of its pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

  // Starts the threads of both pools and blocks until all of them ended.
  void run();
  // Stops every I/O service of both pools; the pools are not restarted.
  void stop();

  // 0 means 2 x processor count + 2. Lowers both pool sizes to the count
  // where they are larger. Affects only pools created afterwards.
  void setThreadNumber(const uint64_t& count);
  // Size of the main pool; 0 means the processor count.
  void SetIOServiceNumber(const uint64_t& count);
  const uint64_t& threadNumber() const;

  uint64_t processorCount() const { return processorCount_; }
  // The sizes a pool created now would get.
  uint64_t mainPoolSize() const { return mainPoolSize_; }
  uint64_t asyncPoolSize() const { return asyncPoolSize_; }

  // What a pool looks like once created; all zero before.
  struct PoolShape {
    std::size_t services = 0;
    std::size_t threads = 0;
  };
  PoolShape mainPoolShape() const;
  PoolShape asyncPoolShape() const;

  // True from the moment run() starts the asynchronous threads until stop()
  // or the end of run(). While false nothing would execute a job posted to
  // the asynchronous pool, so the logger writes on the calling thread.
  bool asyncThreadsRunning() const { return asyncRunning_.load(std::memory_order_acquire); }

 private:
  class Pool;

  Pool& mainPool();
  Pool& asyncPool();
  // Builds the pool of that size on first use; later calls take the built one
  // without the lock.
  Pool& lazyPool(std::shared_ptr<Pool>& pool, std::atomic<Pool*>& raw, const uint64_t& size);

  const uint64_t processorCount_;
  uint64_t threadNumber_;
  uint64_t mainPoolSize_;
  uint64_t asyncPoolSize_;

  // Creation is guarded so that a pool is built once even when a pool thread
  // asks for a service of the other pool before it exists.
  mutable std::mutex poolsMutex_;
  std::shared_ptr<Pool> mainPool_;
  std::shared_ptr<Pool> asyncPool_;
  std::atomic<Pool*> mainPoolRaw_{nullptr};
  std::atomic<Pool*> asyncPoolRaw_{nullptr};

  std::mutex stateMutex_;  // orders run() and stop() against each other
  bool stopped_ = false;
  std::atomic<bool> asyncRunning_{false};
};

}  // namespace WexUtils
}  // namespace TorvikServer
