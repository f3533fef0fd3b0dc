// A share of a thread pool per key (a tenant): at most `share` jobs of one
// key run at once; the key's further jobs wait, in arrival order, in a queue
// of that key that holds no thread, and each is handed to the pool as one of
// the key's running jobs ends. So a key whose jobs all block (its database
// hangs) holds only its share of the threads, and the other keys' jobs find
// the rest.
//
// The empty key is the lane of the jobs that name no tenant (requests
// before a login, administration commands): it has a share like any key,
// with wait bounds of its own.
//
// Every queue is bounded by the jobs and by the bytes of their requests
// that wait in it; beyond either, a job is refused and its caller answers
// at once. A job that waited longer than its requester waits for an answer
// is dropped when its turn comes, not run: nobody reads its answer. The
// waiting jobs of an owner (a connection that closed) can be dropped at
// once.
//
// The reserve: a key whose database stopped answering (`Stalled`) may start
// one job at a time, not its share, until it answers again; the threads its
// jobs already hold in statements are made up for by spare threads
// (`Spare`, at most `maxSpare`), so hung keys leave the pool to the others,
// each keeping one thread (as many keys hung at once as the pool has threads
// still fill it until their statements end). Until
// a hang is told (the database's stall period), the last `reserve` threads
// of the pool go only to keys that hold fewer than that many jobs: keys
// whose jobs all block, each at its share, never fill the pool between them,
// and another key's jobs find threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace TorvikServer {
namespace WexNetIO {

class KeyedShare {
 public:
  using Job = std::function<void()>;
  using Clock = std::chrono::steady_clock;
  // Hands a job to the pool (runs it later on one of its threads).
  using Post = std::function<void(Job)>;
  // Whether the key's work has stopped coming back (its database hangs).
  // Called without the share's lock, from refresh() only.
  using Stalled = std::function<bool(const std::string& key)>;
  // How many threads should run the pool beside its own.
  using Spare = std::function<void(std::size_t)>;

  struct Limits {
    std::size_t share = 1;      // jobs of one key at once (at least 1)
    std::size_t waitJobs = 0;   // jobs of one tenant that may wait
    std::size_t waitBytes = 0;  // their requests' bytes (0: no bound)
    std::size_t keylessJobs = 0;   // the same for the jobs of no tenant
    std::size_t keylessBytes = 0;  // (0: no bound)
    Clock::duration maxWait{};  // a job that waited longer is dropped (0: never)
    std::size_t threads = 0;    // the threads that run the pool (0: not known, no reserve)
    std::size_t reserve = 0;    // of them, kept for keys holding fewer jobs
    std::size_t maxSpare = 0;   // spare threads the pool can make at most (0: no bound)
  };

  enum class Outcome { kTaken, kJobsFull, kBytesFull };

  // name: the pool's, at the head of the share's log lines.
  explicit KeyedShare(Post post, Stalled stalled = nullptr, Spare spare = nullptr,
                      std::string name = "HandlerTable");
  KeyedShare(const KeyedShare&) = delete;
  KeyedShare& operator=(const KeyedShare&) = delete;

  // Jobs already taken keep their places.
  void setLimits(const Limits& limits);

  // Takes the job: to the pool now while its key is under its share, else
  // behind the key's waiting jobs. Not taken (and not run) when the key's
  // waiting jobs or bytes are at their bound. dropped: called in place of
  // run when a taken job is dropped without running (too old, its owner
  // gone); bytes: what its request holds; owner: whom it serves. A job that
  // throws frees its place all the same (the exception goes on to the pool).
  Outcome submit(const std::string& key, Job run, Job dropped, std::size_t bytes,
                 const void* owner = nullptr);

  // Drops the owner's waiting jobs (their dropped calls run here, without
  // the lock); the owner's running jobs go on. How many were dropped.
  std::size_t drop(const void* owner);

  // Asks which keys with work are stalled, starts what a key that answers
  // again may now run, drops waiting jobs that are too old, and sets the
  // spare threads. Called every fraction of a second by the owner.
  void refresh();

  // What the key holds now: jobs handed to the pool and not yet ended, jobs
  // waiting, and the bytes of those.
  std::size_t running(const std::string& key) const;
  std::size_t waiting(const std::string& key) const;
  std::size_t waitingBytes(const std::string& key) const;
  bool stalled(const std::string& key) const;
  // Threads asked for beside the pool's own.
  std::size_t spare() const;

 private:
  struct Waiting {
    Job run;
    Job dropped;
    std::size_t bytes = 0;
    const void* owner = nullptr;
    Clock::time_point since;
  };
  struct Lane {
    std::size_t running = 0;
    std::deque<Waiting> waiting;
    std::size_t bytes = 0;
    bool stalled = false;
    bool heldBack = false;  // in heldBack_: under its share, kept out of the reserve
  };
  // What a change under the lock leaves to do after it.
  struct After {
    std::vector<Job> start;
    std::vector<Job> dropped;
    bool spare = false;
  };

  // Jobs of the lane at once: its share, one while it is stalled.
  std::size_t allowedLocked(const Lane& lane) const;
  // Whether the lane may start one more job now: under what it may run, and
  // either holding less than the reserve or leaving the reserve free.
  bool mayStartLocked(const Lane& lane) const;
  // Starts what the lanes held back by the reserve may now run.
  void fillHeldBackLocked(Clock::time_point now, std::vector<std::pair<std::string, After>>& work);
  // Moves waiting jobs to start (and too old ones to drop) while the lane
  // is under what it may run.
  void fillLocked(const std::string& key, Lane& lane, Clock::time_point now, After& after);
  // Marks the lane held back by the reserve when it is.
  void holdBackLocked(const std::string& key, Lane& lane);
  void dropOldLocked(Lane& lane, Clock::time_point now, After& after);
  std::size_t spareLocked() const;
  void finish(const std::string& key, After& after);
  // Hands the job over, its end reported to ended.
  void start(const std::string& key, Job job);
  void ended(const std::string& key);

  const Post post_;
  const Stalled stalled_;
  const Spare spare_;
  const std::string name_;
  mutable std::mutex mutex_;
  Limits limits_;
  // Only keys with work: a lane goes once it holds no job.
  std::unordered_map<std::string, Lane> lanes_;
  std::size_t busy_ = 0;  // jobs of every lane handed to the pool and not yet ended
  // Lanes with jobs waiting though under their share, in the order they were
  // held back: the first to get threads the others give back.
  std::deque<std::string> heldBack_;
  std::size_t spareWanted_ = 0;
  // Applies spareWanted_ in the order the changes were made.
  std::mutex spareMutex_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
