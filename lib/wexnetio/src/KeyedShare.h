// A share of a thread pool per key (a tenant): at most `share` jobs of one
// key run at once; the key's further jobs wait, in arrival order, in a queue
// of that key that holds no thread, and each is handed to the pool as one of
// the key's running jobs ends. So a key whose jobs all block (its database
// hangs) holds only its share of the threads, and the other keys' jobs find
// the rest. A key with `waitLimit` jobs waiting refuses the next one, which
// its caller then answers at once. Jobs without a key are handed over at
// once, as if no share were kept.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace TorvikServer {
namespace WexNetIO {

class KeyedShare {
 public:
  using Job = std::function<void()>;
  // Hands a job to the pool (runs it later on one of its threads).
  using Post = std::function<void(Job)>;

  explicit KeyedShare(Post post);
  KeyedShare(const KeyedShare&) = delete;
  KeyedShare& operator=(const KeyedShare&) = delete;

  // share: jobs of one key at once (at least 1); waitLimit: jobs of one key
  // that may wait (0: none). Jobs already taken keep their places.
  void setLimits(std::size_t share, std::size_t waitLimit);

  // Takes the job: to the pool now while its key is under its share, else
  // behind the key's waiting jobs. False, with the job not taken, when the
  // key already has waitLimit jobs waiting. A job that throws frees its
  // place all the same (the exception goes on to the pool).
  bool submit(const std::string& key, Job job);

  // What the key holds now: jobs handed to the pool and not yet ended, and
  // jobs waiting.
  std::size_t running(const std::string& key) const;
  std::size_t waiting(const std::string& key) const;

 private:
  struct Lane {
    std::size_t running = 0;
    std::deque<Job> waiting;
  };

  // Hands the job over, its end reported to ended.
  void start(const std::string& key, Job job);
  void ended(const std::string& key);

  const Post post_;
  mutable std::mutex mutex_;
  std::size_t share_ = 1;
  std::size_t waitLimit_ = 0;
  // Only keys with work: a lane goes once its last job ended.
  std::unordered_map<std::string, Lane> lanes_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
