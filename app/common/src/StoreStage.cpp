#include "common/StoreStage.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <tuple>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/DBManager.h"
#include "common/ServerConfig.h"
#include "common/TextHelpers.h"
#include "wexnetio/StreamLink.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

// Oracle takes no multi-row VALUES.
constexpr int32_t kOracleType = 3;
// A connection found dead is replaced this many times per commit; a
// restarted database leaves as many dead connections as the pool held.
constexpr int kDeadConnectionRetries = 8;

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

// Test seam: with WEX_TEST_STORE_GATE naming a file, each batch waits
// before its commit until that file exists (its files are written by then),
// so a test can act while a message is in the stage.
void waitAtTestGate() {
  static const char* const gate = std::getenv("WEX_TEST_STORE_GATE");
  if (!gate || !*gate) return;
  for (int i = 0; i < 3000 && !std::filesystem::exists(gate); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

StoreStage::Settings StoreStage::Settings::Read() {
  Settings s;
  s.fileWorkers = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreFileWorkers", s.fileWorkers)));
  s.maxBatch = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreBatch", s.maxBatch)));
  s.backlog = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreBacklog", s.backlog)));
  s.committers = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreCommitters", s.committers)));
  return s;
}

std::vector<std::string> StoreStage::InsertStatements(const std::vector<Row>& rows, bool multiRow,
                                                      std::size_t maxBytes) {
  std::vector<std::string> statements;
  if (!multiRow) {
    for (const Row& r : rows)
      statements.push_back("INSERT INTO " + r.table + " (" + r.columns + ") VALUES (" + r.values + ")");
    return statements;
  }
  // The tables in the order they first appear, each with its rows in order.
  std::vector<std::pair<const Row*, std::vector<const Row*>>> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const Row& r : rows) {
    auto found = index.emplace(std::make_pair(r.table, r.columns), groups.size());
    if (found.second) groups.emplace_back(&r, std::vector<const Row*>());
    groups[found.first->second].second.push_back(&r);
  }
  for (const auto& g : groups) {
    const std::string head = "INSERT INTO " + g.first->table + " (" + g.first->columns + ") VALUES ";
    std::string sql;
    for (const Row* r : g.second) {
      const std::size_t grows = r->values.size() + 4;
      if (!sql.empty() && sql.size() + grows > maxBytes) {
        statements.push_back(std::move(sql));
        sql.clear();
      }
      sql += sql.empty() ? head : std::string(", ");
      sql += "(";
      sql += r->values;
      sql += ")";
    }
    if (!sql.empty()) statements.push_back(std::move(sql));
  }
  return statements;
}

class StoreStage::Impl {
 public:
  struct Job {
    Message message;
    std::atomic<std::size_t> filesLeft{0};
    std::atomic<bool> filesFailed{false};
    std::atomic<bool> withdrawn{false};
    bool filesDone = false;  // under the committer's mutex
    // The rows, made by the worker that wrote the last file (the message
    // not withdrawn then); made again at the commit if it was withdrawn
    // meanwhile, or had no files.
    std::vector<Row> rows;
    bool rowsMade = false;
  };
  using JobPtr = std::shared_ptr<Job>;

  Impl(const Settings& settings, DatabaseOf databases)
      : settings_(settings), databases_(std::move(databases)), workers_(std::max<std::size_t>(settings.fileWorkers, 1)) {
    for (Worker& w : workers_) w.thread = std::thread([this, &w] { runWorker(w); });
    admitter_ = std::thread([this] { runAdmitter(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(settings.committers, 1); ++i)
      committers_.emplace_back([this] { runCommitter(); });
  }

  ~Impl() { stop(); }

  bool submit(Message message) {
    auto job = std::make_shared<Job>();
    job->message = std::move(message);
    const std::string& key = job->message.key;
    {
      std::lock_guard<std::mutex> hold(keysMutex_);
      if (stopped_ || inStage_ >= settings_.backlog) {
        utils().writeLog(WexUtils::WARN, "StoreStage::submit: %1% messages wait already; one is refused",
                         inStage_);
        return false;
      }
      ++inStage_;
      if (!key.empty()) keys_[key].push_back(job);
    }
    if (job->message.withdrawnBefore && guarded("withdrawnBefore", job->message.withdrawnBefore))
      job->withdrawn = true;
    {
      std::lock_guard<std::mutex> hold(admitMutex_);
      admissions_.push_back(job);
    }
    admitReady_.notify_one();
    return true;
  }

  bool withdraw(const std::string& key) {
    std::unique_lock<std::mutex> hold(keysMutex_);
    auto found = keys_.find(key);
    if (found == keys_.end()) return false;
    for (const JobPtr& job : found->second) job->withdrawn = true;
    utils().writeLog(WexUtils::INFO, "StoreStage: message %1% is withdrawn while it is stored", key);
    settled_.wait(hold, [&] { return stopped_ || keys_.find(key) == keys_.end(); });
    return true;
  }

  bool isWithdrawn(const std::string& key) const {
    std::lock_guard<std::mutex> hold(keysMutex_);
    auto found = keys_.find(key);
    if (found == keys_.end()) return false;
    for (const JobPtr& job : found->second)
      if (job->withdrawn) return true;
    return false;
  }

  std::size_t pending() const {
    std::lock_guard<std::mutex> hold(keysMutex_);
    return inStage_;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(keysMutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    settled_.notify_all();
    {
      std::lock_guard<std::mutex> admitting(admitMutex_);
      std::lock_guard<std::mutex> hold(commitMutex_);
      stopping_ = true;
    }
    admitReady_.notify_all();
    if (admitter_.joinable()) admitter_.join();
    commitReady_.notify_all();
    for (Worker& w : workers_) {
      {
        std::lock_guard<std::mutex> hold(w.mutex);
        w.stopping = true;
      }
      w.ready.notify_all();
    }
    for (Worker& w : workers_)
      if (w.thread.joinable()) w.thread.join();
    released_.notify_all();
    for (std::thread& c : committers_)
      if (c.joinable()) c.join();
  }

 private:
  struct Worker {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::thread thread;
  };

  // The admitter takes the messages in the order they came, makes their
  // claims' queries (one per database and table), and gives the messages
  // that go on their places in the commit queue and their tasks to the
  // workers in that order, so a lane's files are written in the order the
  // commits take their messages.
  void runAdmitter() {
    for (;;) {
      std::vector<JobPtr> jobs;
      {
        std::unique_lock<std::mutex> hold(admitMutex_);
        admitReady_.wait(hold, [&] { return stopping_ || !admissions_.empty(); });
        if (stopping_) return;
        jobs.assign(admissions_.begin(), admissions_.end());
        admissions_.clear();
      }
      const std::vector<char> going = claim(jobs);
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (going[i]) admit(jobs[i]);
        else settle(jobs[i]);
      }
    }
  }

  // Which of the jobs go on after their claims.
  std::vector<char> claim(const std::vector<JobPtr>& jobs) {
    std::vector<char> going(jobs.size(), 1);
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::vector<std::size_t>> asked;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Claim& c = jobs[i]->message.claim;
      if (!c.decide) continue;
      if (!DBIO::isPlainIdentifier(c.table) || !DBIO::isPlainIdentifier(c.keyColumn)) {
        // Never in SQL: the claim is taken as not answered.
        going[i] = guarded("decide", [&] { return c.decide(DBIO::Row(), true); }) ? 1 : 0;
        continue;
      }
      asked[std::make_tuple(jobs[i]->message.database, c.table, c.keyColumn, c.columns)].push_back(i);
    }
    for (const auto& q : asked) {
      const std::string& database = std::get<0>(q.first);
      const std::string& keyColumn = std::get<2>(q.first);
      const std::string& columns = std::get<3>(q.first);
      std::string keys;
      for (std::size_t i : q.second) keys += (keys.empty() ? "" : ", ") + SqlQuoted(jobs[i]->message.claim.key);
      const DBIOPtr dbio = databases_ ? databases_(database) : DBIOPtr();
      int32_t code = kDbNoConnection;
      DBIO::Rows rows;
      if (dbio)
        rows = dbio->selectData("SELECT " + keyColumn + (columns.empty() ? "" : ", " + columns) + " FROM " +
                                    std::get<1>(q.first) + " WHERE " + keyColumn + " IN (" + keys + ")",
                                code);
      const bool failed = code != kDbOk;
      std::map<std::string, DBIO::Row> found;
      for (DBIO::Row& row : rows)
        if (!row.empty()) found[row.front()] = std::move(row);
      for (std::size_t i : q.second) {
        const Claim& c = jobs[i]->message.claim;
        const auto it = found.find(c.key);
        const DBIO::Row none;
        going[i] = guarded("decide", [&] { return c.decide(it == found.end() ? none : it->second, failed); }) ? 1 : 0;
      }
    }
    return going;
  }

  void admit(const JobPtr& job) {
    std::vector<FileTask> files;
    if (!job->withdrawn) files = std::move(job->message.files);
    job->filesLeft = files.size();
    {
      std::lock_guard<std::mutex> hold(commitMutex_);
      queue_.push_back(job);
      if (files.empty()) job->filesDone = true;
    }
    if (files.empty()) {
      commitReady_.notify_one();
      return;
    }
    for (FileTask& task : files) {
      Worker& w = workers_[std::hash<std::string>{}(task.lane) % workers_.size()];
      {
        std::lock_guard<std::mutex> queued(w.mutex);
        w.tasks.push_back([this, job, write = std::move(task.write)] { runFileTask(job, write); });
      }
      w.ready.notify_one();
    }
  }

  void runWorker(Worker& w) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> hold(w.mutex);
        w.ready.wait(hold, [&] { return w.stopping || !w.tasks.empty(); });
        if (w.stopping) return;
        task = std::move(w.tasks.front());
        w.tasks.pop_front();
      }
      task();
    }
  }

  void runFileTask(const JobPtr& job, const std::function<bool(bool)>& write) {
    // Once one file failed, the message is not kept: the rest is not written.
    if (!job->filesFailed && !guarded("a file task", [&] { return write(job->withdrawn.load()); }))
      job->filesFailed = true;
    if (job->filesLeft.fetch_sub(1) != 1) return;
    // Made here, by one of many workers, rather than by the committer.
    makeRows(*job);
    {
      std::lock_guard<std::mutex> hold(commitMutex_);
      job->filesDone = true;
    }
    commitReady_.notify_one();
  }

  // Committers take the ready messages at the head of the queue as one
  // batch each and commit side by side; the batches are released in the
  // order they were taken, so the messages' done runs in arrival order.
  void runCommitter() {
    for (;;) {
      std::vector<JobPtr> batch;
      uint64_t number = 0;
      {
        std::unique_lock<std::mutex> hold(commitMutex_);
        commitReady_.wait(hold, [&] { return stopping_ || (!queue_.empty() && queue_.front()->filesDone); });
        if (stopping_) return;
        while (!queue_.empty() && queue_.front()->filesDone && batch.size() < settings_.maxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        number = batchesTaken_++;
        // More may be ready for another committer.
        if (!queue_.empty() && queue_.front()->filesDone) commitReady_.notify_one();
      }
      waitAtTestGate();
      const std::vector<char> stored = commitBatch(batch);
      {
        std::unique_lock<std::mutex> hold(commitMutex_);
        released_.wait(hold, [&] { return stopping_ || batchesReleased_ == number; });
        if (stopping_) return;
      }
      {
        // The batch's answers and notices leave in one write per link.
        WexNetIO::StreamLink::WriteBatch writes;
        for (std::size_t i = 0; i < batch.size(); ++i) release(batch[i], stored[i] != 0);
      }
      {
        std::lock_guard<std::mutex> hold(commitMutex_);
        ++batchesReleased_;
      }
      released_.notify_all();
    }
  }

  // The batch's messages of one database, in their order; which of them
  // are kept.
  std::vector<char> commitBatch(const std::vector<JobPtr>& batch) {
    std::vector<char> stored(batch.size(), 0);
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::size_t>> byDatabase;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i]->filesFailed) continue;
      auto& members = byDatabase[batch[i]->message.database];
      if (members.empty()) order.push_back(batch[i]->message.database);
      members.push_back(i);
    }
    for (const std::string& database : order) {
      const std::vector<std::size_t>& members = byDatabase[database];
      std::vector<JobPtr> jobs;
      for (std::size_t i : members) jobs.push_back(batch[i]);
      int32_t code = kDbOk;
      if (commitJobs(database, jobs, code)) {
        for (std::size_t i : members) stored[i] = 1;
        continue;
      }
      // The database is out of reach: every message fails, none waits.
      if (members.size() == 1 || code == kDbNoConnection || code == kDbConnectionDead) continue;
      for (std::size_t i : members)
        if (commitJobs(database, {batch[i]}, code)) stored[i] = 1;
    }
    return stored;
  }

  // One transaction for the jobs' rows; a missing table is made and the
  // transaction tried again, a dead connection replaced.
  bool commitJobs(const std::string& database, const std::vector<JobPtr>& jobs, int32_t& code) {
    std::vector<Row> rows;
    for (const JobPtr& job : jobs) {
      if (!job->message.rows) continue;
      if ((!job->rowsMade || job->withdrawn.load()) && !makeRows(*job)) {
        code = kDbStatementFailed;
        return false;
      }
      // Copied: a batch that fails is tried again message by message.
      rows.insert(rows.end(), job->rows.begin(), job->rows.end());
    }
    if (rows.empty()) return true;
    const DBIOPtr dbio = databases_ ? databases_(database) : DBIOPtr();
    if (!dbio) {
      code = kDbNoConnection;
      utils().writeLog(WexUtils::ERROR, "StoreStage: tenant %1% has no database; %2% messages not stored",
                       database, jobs.size());
      return false;
    }
    const std::vector<std::string> statements = InsertStatements(rows, dbio->getDbType() != kOracleType);
    bool tablesMade = false;
    for (int attempt = 0; attempt <= kDeadConnectionRetries; ++attempt) {
      if (runTransaction(*dbio, statements, code)) return true;
      if (code == kDbNoSuchTable && !tablesMade) {
        tablesMade = true;
        for (const JobPtr& job : jobs)
          if (job->message.makeTables) guarded("makeTables", job->message.makeTables);
        continue;
      }
      if (code != kDbConnectionDead) break;
    }
    utils().writeLog(WexUtils::ERROR, "StoreStage: the rows of %1% messages of tenant %2% not stored, ret_code=%3%",
                     jobs.size(), database, code);
    return false;
  }

  static bool runTransaction(DBIO& dbio, const std::vector<std::string>& statements, int32_t& code) {
    DBIO::ConnPtr conn = dbio.connection();
    if (!conn) {
      code = kDbNoConnection;
      return false;
    }
    if (!dbio.beginTransaction(conn)) {
      // A pooled connection whose session died (a restarted database) fails
      // here; a statement finds it dead and takes it out of the pool, where
      // giving it back would hand it out again.
      // A live one is given back, a dead one is gone already.
      int32_t probe = kDbOk;
      dbio.execData("SELECT 1", conn, probe);
      dbio.rollBack(conn);
      code = kDbConnectionDead;
      return false;
    }
    for (const std::string& statement : statements) {
      if (!dbio.execData(statement, conn, code)) {
        dbio.rollBack(conn);
        return false;
      }
    }
    if (!dbio.commitTransaction(conn)) {
      code = kDbStatementFailed;
      return false;
    }
    code = kDbOk;
    return true;
  }

  // The job's rows as its message is now (withdrawn or not); false when
  // they could not be made.
  static bool makeRows(Job& job) {
    if (!job.message.rows) return true;
    const bool withdrawn = job.withdrawn.load();
    job.rowsMade = guarded("rows", [&] {
      job.rows = job.message.rows(withdrawn);
      return true;
    });
    return job.rowsMade;
  }

  void release(const JobPtr& job, bool stored) {
    const Message& m = job->message;
    if (!stored && m.undo) guarded("undo", [&] {
        m.undo();
        return true;
      });
    if (m.done) guarded("done", [&] {
        m.done(stored, job->withdrawn.load());
        return true;
      });
    settle(job);
  }

  // The job leaves the stage.
  void settle(const JobPtr& job) {
    const Message& m = job->message;
    {
      std::lock_guard<std::mutex> hold(keysMutex_);
      --inStage_;
      if (!m.key.empty()) {
        auto found = keys_.find(m.key);
        if (found != keys_.end()) {
          auto& jobs = found->second;
          for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if (*it == job) {
              jobs.erase(it);
              break;
            }
          if (jobs.empty()) keys_.erase(found);
        }
      }
    }
    settled_.notify_all();
  }

  const Settings settings_;
  const DatabaseOf databases_;

  mutable std::mutex keysMutex_;
  std::condition_variable settled_;
  std::unordered_map<std::string, std::vector<JobPtr>> keys_;
  std::size_t inStage_ = 0;
  bool stopped_ = false;

  std::mutex admitMutex_;
  std::condition_variable admitReady_;
  std::deque<JobPtr> admissions_;
  std::thread admitter_;
  std::mutex commitMutex_;
  std::condition_variable commitReady_;
  std::condition_variable released_;
  std::deque<JobPtr> queue_;
  uint64_t batchesTaken_ = 0, batchesReleased_ = 0;
  bool stopping_ = false;

  std::vector<Worker> workers_;
  std::vector<std::thread> committers_;
};

StoreStage::StoreStage(const Settings& settings)
    : StoreStage(settings, [](const std::string& tenant) { return DBManager::instance().GetSaasDBIO(tenant); }) {}

StoreStage::StoreStage(const Settings& settings, DatabaseOf databases)
    : impl_(std::make_unique<Impl>(settings, std::move(databases))) {}

StoreStage::~StoreStage() = default;

bool StoreStage::submit(Message message) { return impl_->submit(std::move(message)); }

bool StoreStage::withdraw(const std::string& key) { return impl_->withdraw(key); }

bool StoreStage::isWithdrawn(const std::string& key) const { return impl_->isWithdrawn(key); }

std::size_t StoreStage::pending() const { return impl_->pending(); }

void StoreStage::stop() { impl_->stop(); }

}  // namespace WexCommon
}  // namespace TorvikServer
