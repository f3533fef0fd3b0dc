// The flush pool of the storing stage: fdatasync of files and fsync of
// folders issued side by side, so a batch's flushes share the disk's
// journal commits rather than each wait for its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TorvikServer {
namespace WexCommon {

// Issues flushes side by side on threads of its own.
class FlushPool {
 public:
  struct Item {
    std::string path;
    bool folder = false;
  };
  explicit FlushPool(std::size_t threads);
  ~FlushPool();
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;
  // Flushes every item (a file: fdatasync; a folder: fsync); 1 for each
  // that failed.
  std::vector<char> flush(const std::vector<Item>& items);

 private:
  void work();
  void runItems(std::size_t end);

  std::mutex mutex_;
  std::condition_variable start_, finished_;
  const std::vector<Item>* items_ = nullptr;
  std::vector<int> fds_;  // of the items, opened before the round
  std::vector<char>* failed_ = nullptr;
  std::atomic<std::size_t> next_{0};
  std::size_t end_ = 0;  // of the round's items
  std::size_t working_ = 0;
  uint64_t round_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The items that make a file just placed durable: the file, the folder that
// got its name and, for folders made for it, their parents up to the top
// folder's own parent (each told to add once or more).
void AddDurableItems(const std::string& path, const std::string& folder, bool folderMade, const std::string& top,
                     const std::function<void(const std::string& path, bool folder)>& add);

// Lowers the calling thread's CPU and disk priority (work off the critical
// path, as the journal's checkpoints).
void LowerThreadPriority();

}  // namespace WexCommon
}  // namespace TorvikServer
