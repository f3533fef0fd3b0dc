// The storing stage's machinery, shared by the files that each own one of
// its concerns: admission and the id authority (StoreAdmission.cpp), tenant
// scheduling (StoreTenants.cpp), file tasks (StoreFiles.cpp), the flush
// (StoreFlush.cpp; the journal: StoreJournal.cpp), commit and settle (StoreCommit.cpp), release and the
// receivers' lanes (StoreRelease.cpp; the senders' turns: StoreOrder.cpp),
// the counters (StoreStage.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FlushPool.h"
#include "StoreJournal.h"
#include "common/StoreStage.h"
#include "common/StoreWrites.h"
#include "wexnetio/KeyedShare.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

namespace StoreStageDetail {

inline WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

// Oracle takes no multi-row VALUES.
constexpr int32_t kOracleType = 3;
// A connection found dead at the begin of a transaction is replaced this
// many times per commit (the pool drops the dead it finds itself).
constexpr int kDeadConnectionRetries = 2;
// A withdraw mark covers a send handled after its revoke this long at most.
constexpr auto kMarkPeriod = std::chrono::minutes(10);
constexpr std::size_t kMaxMarks = 200000;
// A message with more files than this is a big fan-out: its file tasks give
// way to other messages' (each lane keeping its order).
constexpr std::size_t kBigFanOut = 1000;
// How often a commit of unknown outcome asks whether the database answers.
constexpr auto kSettleRetry = std::chrono::milliseconds(100);

// Failures that say the database was not reached or the session went:
// the tenant's other waiting messages would meet the same.
inline bool connectionFailure(int32_t code) {
  return code == kDbNoConnection || code == kDbConnectionDead || code == kDbConnectionLost;
}

// Ids and tenant names compare as the tables' collation does: without case.
inline std::string folded(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

inline std::string qualified(const std::string& tenant, const std::string& key) {
  return folded(tenant) + '\x1f' + folded(key);
}

// A job runs, whatever it throws: a fault of one message costs no thread.
template <typename F>
bool guarded(const char* what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    utils().writeLog(WexUtils::ERROR, "StoreStage: %1% failed: %2%", what, std::string(e.what()));
  } catch (...) {
    utils().writeLog(WexUtils::ERROR, "StoreStage: %1% failed", what);
  }
  return false;
}

// Test seams: with WEX_TEST_STORE_GATE naming a file, each batch waits
// before its commit until that file exists (its files are written by then),
// so a test can act while a message is in the stage; with
// WEX_TEST_SUBMIT_GATE, each message handed in waits so before it enters
// the stage (its handler's checks done), so a test can act in between.
// With WEX_TEST_KEY_GATE set to "file|key", only a batch holding the
// message of that key waits so (committed apart from the others).
void waitAtCommitGate(bool keyHeld);
bool heldAtKeyGate(const std::string& key);
// With WEX_TEST_SUBMIT_KEY_GATE set to "file|key", a message of that key
// waits so when it is handed in (its handler's thread held there).
void waitAtSubmitGate(const std::string& key);
// With WEX_TEST_FLUSH_FAIL set, the flush of a path holding that text fails
// as a disk would (EIO), and so does the journal's append of a round
// holding one.
bool flushFailsAtTestSeam(const std::string& path);
// With WEX_TEST_FLUSH_GATE naming a file, each flush waits until that file
// exists: a disk that does not keep up.
void waitAtFlushGate();

}  // namespace StoreStageDetail

class StoreStage::Impl {
 public:
  struct Job;
  using JobPtr = std::shared_ptr<Job>;

  struct Tenant {
    std::string database;
    std::deque<JobPtr> admissions;  // waiting for their claims, in order
    bool claiming = false;
    std::deque<JobPtr> ready;    // files done, waiting for a commit
    std::size_t committing = 0;  // commits on the threads
    // Handed to the share and not yet begun: a claim, and commits (each
    // takes a batch of ready when it begins).
    bool claimPosted = false;
    std::size_t commitsPosted = 0;
    // In the stage (waiting for their key included), and what they hold.
    std::size_t jobs = 0;
    std::size_t bytes = 0;
  };

  // A lane of a job's notices: its name, folded, and the notices in it.
  struct NoticeLane {
    std::string name;
    std::vector<std::size_t> notices;
  };

  struct Job {
    Message message;
    Tenant* tenant = nullptr;
    std::string keyName;             // tenant and key, folded; empty: no key
    std::vector<std::string> order;  // without a turn: the names ordered by, each once
    std::vector<NoticeLane> lanes;
    std::size_t bytes = 0;
    // When it last began to wait for the database (its claim, its commit):
    // what waits longer tells a database that does not keep up.
    std::chrono::steady_clock::time_point queued;
    bool big = false;  // a big fan-out: flushed apart
    // Under the mutex: since when a small message waits for the disk (its
    // files and their flush), while it does (in onDisk_).
    std::chrono::steady_clock::time_point diskSince;
    bool onDisk = false;
    // Under the mutex: its lane waits behind a big fan-out's tasks (in
    // behindBig_): its own wait for the disk counts from diskSince, the
    // others' not.
    bool behindBig = false;
    std::mutex madeMutex;
    std::vector<StoreWrite> made;  // under madeMutex: what its files made, for the flush
    // Under madeMutex: its file tasks writing now, and whether it was shed
    // behind a big fan-out while one was (the last to end answers it).
    std::size_t filesRunning = 0;
    bool shedWaiting = false;
    std::atomic<std::size_t> filesLeft{0};
    std::atomic<bool> filesFailed{false};
    std::atomic<bool> filesBegun{false};
    std::atomic<bool> withdrawn{false};
    // The rows, made by the worker that wrote the last file (the message
    // not withdrawn then); made again at the commit if it was withdrawn
    // meanwhile, or had no files.
    std::vector<Row> rows;
    bool rowsMade = false;
    // A claim's row found, decided in the sender's turn.
    DBIO::Row claimed;
    // Under the mutex: order names where an earlier message still waits,
    // and the outcome once known.
    std::size_t headsMissing = 0;
    bool decided = false;
    bool stored = false;
    bool answered = true;    // false: decide answered it, done does not run
    bool keepFiles = false;  // not known to be kept nor lost: the files stay
    bool entered = false;    // past its key's wait: in its orders and lanes
    bool replied = false;    // its done ran
    std::size_t lanesLeft = 0;
  };

  Impl(const Settings& settings, DatabaseOf databases);
  ~Impl();

  // Admission and the id authority (StoreAdmission.cpp).
  bool submit(Message message);
  bool withdraw(const std::string& tenant, const std::string& key);
  bool isWithdrawn(const std::string& tenant, const std::string& key) const;
  std::size_t pending() const;
  void stop();

 private:
  // A worker runs the tasks of small messages before those of big fan-outs
  // (more than kBigFanOut files): a 605 to a large department or a 419 to
  // a large group gives way to the messages that come meanwhile. A lane
  // keeps its order: while a big message's task of the lane waits, the
  // lane's later tasks wait behind it.
  struct Worker {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    std::deque<std::pair<std::string, std::function<void()>>> bigTasks;
    std::unordered_map<std::string, std::size_t> bigLanes;  // tasks in bigTasks by lane
    bool stopping = false;
    std::thread thread;
  };

  // Refused: the server answered the COMMIT with an error (a rollback).
  enum class Outcome { Kept, Failed, Refused, Unknown };

  // Admission (StoreAdmission.cpp): the job passes its key's wait.
  void enterLocked(const JobPtr& job);
  bool refusedLocked(Tenant& t, std::size_t bytes, std::chrono::steady_clock::time_point now);
  // The key's next job once the earlier left: told its outcome.
  void follow(const JobPtr& earlier, const JobPtr& next);
  // Withdraw marks (StoreAdmission.cpp).
  void markLocked(const std::string& name);
  bool markedLocked(const std::string& name);
  void dropOldMarksLocked(std::chrono::steady_clock::time_point now);

  // Tenant scheduling and claims (StoreTenants.cpp).
  Tenant& tenantLocked(const std::string& database);
  // Hands the tenant's work to its share: a claim while none runs, and
  // commits while fewer than the committers run or are handed.
  void scheduleLocked(Tenant& t);
  bool postLocked(Tenant& t, bool claims);
  // One job of the tenant on a database thread: its claims, or one batch.
  void runTenantJob(Tenant& t, bool claims);
  bool stalled(const std::string& tenantKey);
  // The database threads, and the spares that make up for the threads
  // hung tenants hold (Spare of the share).
  void runDatabaseThread(const std::shared_ptr<std::atomic<bool>>& spareLeft);
  void wantSpares(std::size_t count);
  void runClaims(Tenant& t, const std::vector<JobPtr>& jobs);
  std::vector<char> claim(const Tenant& t, const std::vector<JobPtr>& jobs, int32_t& failure);
  void failTenant(Tenant& t, std::vector<JobPtr> jobs, int32_t code);

  // File tasks (StoreFiles.cpp).
  void admit(const JobPtr& job);
  void filesDone(const JobPtr& job);
  void runWorker(Worker& w);
  void runFileTask(const JobPtr& job, const std::function<bool(bool)>& write);

  // Commit and settle (StoreCommit.cpp).
  void runCommit(Tenant& t, const std::vector<JobPtr>& batch);
  Outcome commitJobs(const std::string& database, const std::vector<JobPtr>& jobs, int32_t& code,
                     DBIO::Session& session);
  static Outcome runTransaction(DBIO& dbio, const std::vector<std::string>& statements, int32_t& code,
                                DBIO::Session& session);
  std::vector<char> settle(const std::string& database, const std::vector<JobPtr>& jobs, const DBIO::Session& session);
  static bool makeRows(Job& job);

  // The flush (StoreFlush.cpp).
  struct FlushQueue {
    std::vector<JobPtr> jobs;  // files done, waiting for the next flush
    std::condition_variable cv;
    std::unique_ptr<FlushPool> pool;
    std::thread thread;
  };
  void runFlusher(FlushQueue& queue);
  // The disk's wait: a small message enters it when its files are handed
  // to the workers and leaves it when it goes on to its commit.
  void onDiskLocked(const JobPtr& job);
  void offDiskLocked(const JobPtr& job);
  bool diskLateLocked(std::chrono::steady_clock::time_point now) const;
  void shedIfLateLocked(const JobPtr& job, std::chrono::steady_clock::time_point now);
  // Answers 501 at once the messages that waited behind a big fan-out's
  // tasks past the wait limit: their tasks still to come write nothing,
  // what the others wrote is taken back. Called every fraction of a second.
  void shedBehindBig();
  // The jobs' files made durable, by the journal or file by file; a job
  // any of whose files failed so is not kept.
  void flushJobs(FlushQueue& queue, const std::vector<JobPtr>& jobs);
  void flushFiles(FlushPool& pool, const std::vector<JobPtr>& jobs, const std::vector<const StoreWrite*>* only);

  // Release and the order rules (StoreRelease.cpp).
  // A step that may answer the job itself (decide false: it did, its done
  // does not run), taken in the job's sender's turn when it has one; true:
  // goOn, the turn kept for its done.
  void decideInTurn(const JobPtr& job, std::function<bool()> decide, std::function<void()> goOn);
  void decideLocked(const JobPtr& job, bool stored, std::vector<JobPtr>& released);
  void release(std::vector<JobPtr> jobs);
  void reply(const JobPtr& job);
  void runDone(Job& job);
  // The job's done ran: it leaves its orders and key (the jobs that may
  // follow now are told), its lanes to pump.
  void repliedLocked(const JobPtr& job, std::vector<JobPtr>& next, JobPtr& keyNext, std::vector<std::string>& lanes);
  void pumpLanes(std::vector<std::string> lanes);
  // The job is out of the stage: its counts go.
  void finishLocked(const JobPtr& job);

  // The counters (StoreStage.cpp).
  void runReporter();

  const Settings settings_;
  const DatabaseOf databases_;
  const bool flushing_ = !settings_.flushFolder.empty();
  std::size_t committers_ = 1;

  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::unordered_map<std::string, std::deque<JobPtr>> keys_;  // by key: the holder first, then those waiting
  std::unordered_map<std::string, std::deque<JobPtr>> orders_;
  std::multiset<std::chrono::steady_clock::time_point> onDisk_;  // the small messages waiting for the disk
  std::set<JobPtr> behindBig_;  // those waiting behind a big fan-out's tasks
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> marks_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> markOrder_;
  std::unordered_map<std::string, std::unique_ptr<Tenant>> tenants_;
  // Each tenant's share of the database threads, with the reserve and the
  // spares of a hung tenant (KeyedShare.h); refreshed by the reporter.
  std::unique_ptr<WexNetIO::KeyedShare> share_;
  std::mutex poolMutex_;
  std::condition_variable poolCv_;
  std::deque<std::function<void()>> poolJobs_;  // under poolMutex_, as the rest of the pool
  bool poolStopped_ = false;
  std::size_t sparesWanted_ = 0, sparesLive_ = 0;
  struct SpareThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> left;
  };
  std::vector<SpareThread> spareThreads_;
  struct LaneQueue {
    std::deque<std::pair<JobPtr, std::size_t>> jobs;  // a job and the index of this lane in its lanes
    bool sending = false;                             // a thread sends its head's notices
  };
  std::unordered_map<std::string, LaneQueue> lanes_;
  FlushQueue smallFlush_, bigFlush_;
  std::size_t inStage_ = 0;
  std::size_t bytes_ = 0;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point lastRefusalLog_{};

  // Counts since the last counters line.
  struct Counters {
    std::atomic<uint64_t> admitted{0}, claimed{0}, files{0}, flushes{0}, commits{0}, released{0}, refused{0}, shed{0},
        journalBytes{0};
  } counters_;
  std::condition_variable reporterCv_;
  std::thread reporter_;

  std::vector<Worker> workers_;
  std::atomic<std::size_t> nextWorker_{0};  // for tasks of no lane
  std::vector<std::thread> databaseThreads_;
  // Set when the files are kept durable by the journal; opened (and
  // replayed) before any thread takes work, checkpointed at the stop.
  std::unique_ptr<StoreJournal> journal_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
