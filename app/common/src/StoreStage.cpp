#include "common/StoreStage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <set>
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
bool connectionFailure(int32_t code) {
  return code == kDbNoConnection || code == kDbConnectionDead || code == kDbConnectionLost;
}

// Ids and tenant names compare as the tables' collation does: without case.
std::string folded(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string qualified(const std::string& tenant, const std::string& key) {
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
void waitAtGate(const char* gate, const char* who) {
  if (!gate || !*gate || std::filesystem::exists(gate)) return;
  utils().writeLog(WexUtils::INFO, "StoreStage: %1% waits at the test gate", who);
  for (int i = 0; i < 3000 && !std::filesystem::exists(gate); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void waitAtCommitGate() {
  static const char* const gate = std::getenv("WEX_TEST_STORE_GATE");
  waitAtGate(gate, "a batch");
}

void waitAtSubmitGate() {
  static const char* const gate = std::getenv("WEX_TEST_SUBMIT_GATE");
  waitAtGate(gate, "a message handed in");
}

}  // namespace

StoreStage::Settings StoreStage::Settings::Read() {
  Settings s;
  s.fileWorkers = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreFileWorkers", s.fileWorkers)));
  s.maxBatch = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreBatch", s.maxBatch)));
  s.backlog = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreBacklog", s.backlog)));
  s.committers = static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreCommitters", s.committers)));
  s.databaseThreads =
      static_cast<std::size_t>(std::max<uint64_t>(1, readSettingNumber("StoreDatabaseThreads", s.databaseThreads)));
  s.settleLimit = std::chrono::seconds(readSettingNumber(
      "StoreSettleSeconds", static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.settleLimit).count())));
  if (readSettingNumber("StoreFlush", 1) != 0) s.flushFolder = ServerConfig::instance().dataPath;
  return s;
}

std::string StoreStage::SenderOrder(const std::string& tenant, const std::string& user,
                                    const std::string& platform) {
  return "from " + tenant + "/" + user + "/" + platform;
}

std::string StoreStage::Lane(const std::string& tenant, const std::string& user) { return tenant + "/" + user; }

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
  struct Job;
  using JobPtr = std::shared_ptr<Job>;

  struct Tenant {
    std::string database;
    std::deque<JobPtr> admissions;  // waiting for their claims, in order
    bool claiming = false;
    std::deque<JobPtr> ready;       // files done, waiting for a commit
    std::size_t committing = 0;     // commits on the threads
    bool queued = false;            // in runnable_
  };

  struct Job {
    Message message;
    Tenant* tenant = nullptr;
    std::string keyName;             // tenant and key, folded; empty: no key
    std::vector<std::string> order;  // the names ordered by, each once
    std::atomic<std::size_t> filesLeft{0};
    std::atomic<bool> filesFailed{false};
    std::atomic<bool> filesBegun{false};
    std::atomic<bool> withdrawn{false};
    // The rows, made by the worker that wrote the last file (the message
    // not withdrawn then); made again at the commit if it was withdrawn
    // meanwhile, or had no files.
    std::vector<Row> rows;
    bool rowsMade = false;
    // Under the mutex: order names where an earlier message still waits,
    // and the outcome once known.
    std::size_t headsMissing = 0;
    bool decided = false;
    bool stored = false;
    bool answered = true;    // false: decide answered it, done does not run
    bool keepFiles = false;  // not known to be kept nor lost: the files stay
  };

  Impl(const Settings& settings, DatabaseOf databases)
      : settings_(settings), databases_(std::move(databases)), workers_(std::max<std::size_t>(settings.fileWorkers, 1)) {
    committers_ = std::max<std::size_t>(settings.committers, 1);
    for (Worker& w : workers_) w.thread = std::thread([this, &w] { runWorker(w); });
    for (std::size_t i = 0; i < std::max<std::size_t>(settings.databaseThreads, 1); ++i)
      databaseThreads_.emplace_back([this] { runDatabaseThread(); });
    if (flushing_) flusher_ = std::thread([this] { runFlusher(); });
  }

  ~Impl() {
    stop();
    if (flushFd_ >= 0) ::close(flushFd_);
  }

  bool submit(Message message) {
    waitAtSubmitGate();
    auto job = std::make_shared<Job>();
    job->message = std::move(message);
    const Message& m = job->message;
    if (!m.key.empty()) job->keyName = qualified(m.database, m.key);
    job->order.reserve(m.orderedBy.size() + 1);
    for (const std::string& name : m.orderedBy) job->order.push_back(folded(name));
    if (!job->keyName.empty()) job->order.push_back(job->keyName);
    std::sort(job->order.begin(), job->order.end());
    job->order.erase(std::unique(job->order.begin(), job->order.end()), job->order.end());
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopped_ || inStage_ >= settings_.backlog) {
        utils().writeLog(WexUtils::WARN, "StoreStage::submit: %1% messages wait already; one is refused",
                         inStage_);
        return false;
      }
      ++inStage_;
      if (!job->keyName.empty()) {
        keys_[job->keyName].push_back(job);
        if (markedLocked(job->keyName)) job->withdrawn = true;
      }
      for (const std::string& name : job->order) {
        std::deque<JobPtr>& waiting = orders_[name];
        if (!waiting.empty()) ++job->headsMissing;
        waiting.push_back(job);
      }
      Tenant& t = tenantLocked(m.database);
      job->tenant = &t;
      t.admissions.push_back(job);
      scheduleLocked(t);
    }
    return true;
  }

  bool withdraw(const std::string& tenant, const std::string& key) {
    const std::string name = qualified(tenant, key);
    std::unique_lock<std::mutex> hold(mutex_);
    markLocked(name);
    auto found = keys_.find(name);
    if (found == keys_.end()) return false;
    for (const JobPtr& job : found->second) job->withdrawn = true;
    utils().writeLog(WexUtils::INFO, "StoreStage: message %1% is withdrawn while it is stored (tenant %2%)", key, tenant);
    settled_.wait(hold, [&] { return stopped_ || keys_.find(name) == keys_.end(); });
    return true;
  }

  bool isWithdrawn(const std::string& tenant, const std::string& key) const {
    std::lock_guard<std::mutex> hold(mutex_);
    return marks_.count(qualified(tenant, key)) != 0;
  }

  std::size_t pending() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return inStage_;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    settled_.notify_all();
    runnable_cv_.notify_all();
    unflushed_cv_.notify_all();
    for (std::thread& t : databaseThreads_)
      if (t.joinable()) t.join();
    if (flusher_.joinable()) flusher_.join();
    for (Worker& w : workers_) {
      {
        std::lock_guard<std::mutex> hold(w.mutex);
        w.stopping = true;
      }
      w.ready.notify_all();
    }
    for (Worker& w : workers_)
      if (w.thread.joinable()) w.thread.join();
  }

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

  // ---- marks ---------------------------------------------------------------

  void markLocked(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    dropOldMarksLocked(now);
    if (marks_.size() >= kMaxMarks && !markOrder_.empty()) {
      utils().writeLog(WexUtils::WARN, "StoreStage: %1% withdraw marks kept; the oldest goes", marks_.size());
      marks_.erase(markOrder_.front().second);
      markOrder_.pop_front();
    }
    if (marks_.emplace(name, now).second) markOrder_.emplace_back(now, name);
  }

  bool markedLocked(const std::string& name) {
    dropOldMarksLocked(std::chrono::steady_clock::now());
    return marks_.count(name) != 0;
  }

  void dropOldMarksLocked(std::chrono::steady_clock::time_point now) {
    while (!markOrder_.empty() && now - markOrder_.front().first > kMarkPeriod) {
      marks_.erase(markOrder_.front().second);
      markOrder_.pop_front();
    }
  }

  // ---- the database threads ------------------------------------------------

  Tenant& tenantLocked(const std::string& database) {
    std::unique_ptr<Tenant>& t = tenants_[folded(database)];
    if (!t) {
      t = std::make_unique<Tenant>();
      t->database = database;
    }
    return *t;
  }

  bool hasWorkLocked(const Tenant& t) const {
    return (!t.claiming && !t.admissions.empty()) || (t.committing < committers_ && !t.ready.empty());
  }

  void scheduleLocked(Tenant& t) {
    if (t.queued || !hasWorkLocked(t)) return;
    t.queued = true;
    runnable_.push_back(&t);
    runnable_cv_.notify_one();
  }

  // Each thread takes the next tenant with work within its share: its
  // claims (all that wait, one claim at a time per tenant, so its files
  // are written in the order its messages came), else a batch of the
  // messages whose files are done.
  void runDatabaseThread() {
    for (;;) {
      Tenant* t = nullptr;
      std::vector<JobPtr> jobs;
      bool claims = false;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        runnable_cv_.wait(hold, [&] { return stopped_ || !runnable_.empty(); });
        if (stopped_) return;
        t = runnable_.front();
        runnable_.pop_front();
        t->queued = false;
        if (!hasWorkLocked(*t)) continue;
        if (!t->claiming && !t->admissions.empty()) {
          claims = true;
          t->claiming = true;
          jobs.assign(t->admissions.begin(), t->admissions.end());
          t->admissions.clear();
        } else {
          while (!t->ready.empty() && jobs.size() < settings_.maxBatch) {
            jobs.push_back(std::move(t->ready.front()));
            t->ready.pop_front();
          }
        }
        if (!claims) ++t->committing;
        scheduleLocked(*t);
      }
      if (claims) runClaims(*t, jobs);
      else runCommit(*t, jobs);
      std::lock_guard<std::mutex> hold(mutex_);
      if (claims) t->claiming = false;
      else --t->committing;
      scheduleLocked(*t);
    }
  }

  void runClaims(Tenant& t, const std::vector<JobPtr>& jobs) {
    int32_t code = kDbOk;
    const std::vector<char> going = claim(t, jobs, code);
    std::vector<JobPtr> failed;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (going[i] == 1) admit(jobs[i]);
      else if (going[i] == 0) answeredByClaim(jobs[i]);
      else failed.push_back(jobs[i]);
    }
    if (!failed.empty()) failTenant(t, failed, code);
  }

  // Which of the jobs go on after their claims: 1 on, 0 answered by
  // decide, -1 failed (the database was not reached).
  std::vector<char> claim(const Tenant& t, const std::vector<JobPtr>& jobs, int32_t& failure) {
    std::vector<char> going(jobs.size(), 1);
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<std::size_t>> asked;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Claim& c = jobs[i]->message.claim;
      if (!c.decide) continue;
      if (!DBIO::isPlainIdentifier(c.table) || !DBIO::isPlainIdentifier(c.keyColumn)) {
        // Never in SQL: the claim is taken as not answered.
        going[i] = guarded("decide", [&] { return c.decide(DBIO::Row(), true); }) ? 1 : 0;
        continue;
      }
      asked[std::make_tuple(c.table, c.keyColumn, c.columns)].push_back(i);
    }
    if (asked.empty()) return going;
    const DBIOPtr dbio = databases_ ? databases_(t.database) : DBIOPtr();
    for (const auto& q : asked) {
      const std::string& keyColumn = std::get<1>(q.first);
      const std::string& columns = std::get<2>(q.first);
      std::string keys;
      for (std::size_t i : q.second) keys += (keys.empty() ? "" : ", ") + SqlQuoted(jobs[i]->message.claim.key);
      int32_t code = kDbNoConnection;
      DBIO::Rows rows;
      if (dbio)
        rows = dbio->selectData("SELECT " + keyColumn + (columns.empty() ? "" : ", " + columns) + " FROM " +
                                    std::get<0>(q.first) + " WHERE " + keyColumn + " IN (" + keys + ")",
                                code);
      if (dbio && connectionFailure(code)) {
        // Unreachable: these messages fail now rather than wait for it again.
        failure = code;
        for (std::size_t i : q.second) going[i] = -1;
        continue;
      }
      const bool failed = code != kDbOk;
      std::map<std::string, DBIO::Row> found;
      for (DBIO::Row& row : rows)
        if (!row.empty()) found[folded(row.front())] = std::move(row);
      for (std::size_t i : q.second) {
        const Claim& c = jobs[i]->message.claim;
        const auto it = found.find(folded(c.key));
        const DBIO::Row none;
        going[i] = guarded("decide", [&] { return c.decide(it == found.end() ? none : it->second, failed); }) ? 1 : 0;
      }
    }
    return going;
  }

  void admit(const JobPtr& job) {
    std::vector<FileTask> files;
    if (!job->withdrawn) files = std::move(job->message.files);
    job->message.files.clear();
    job->filesLeft = files.size();
    if (files.empty()) {
      filesDone(job);
      return;
    }
    const bool big = files.size() > kBigFanOut;
    for (FileTask& task : files) {
      Worker& w = workers_[std::hash<std::string>{}(task.lane) % workers_.size()];
      std::function<void()> run = [this, job, write = std::move(task.write)] { runFileTask(job, write); };
      {
        std::lock_guard<std::mutex> queued(w.mutex);
        if (big || w.bigLanes.count(task.lane) != 0) {
          ++w.bigLanes[task.lane];
          w.bigTasks.emplace_back(std::move(task.lane), std::move(run));
        } else {
          w.tasks.push_back(std::move(run));
        }
      }
      w.ready.notify_one();
    }
  }

  // A message whose files were written waits for the next flush; one with
  // none goes to its commit at once.
  void filesDone(const JobPtr& job) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (flushing_ && job->filesBegun && !job->filesFailed) {
      unflushed_.push_back(job);
      if (unflushed_.size() == 1) unflushed_cv_.notify_one();
      return;
    }
    job->tenant->ready.push_back(job);
    scheduleLocked(*job->tenant);
  }

  void runWorker(Worker& w) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> hold(w.mutex);
        w.ready.wait(hold, [&] { return w.stopping || !w.tasks.empty() || !w.bigTasks.empty(); });
        if (w.stopping) return;
        if (!w.tasks.empty()) {
          task = std::move(w.tasks.front());
          w.tasks.pop_front();
        } else {
          task = std::move(w.bigTasks.front().second);
          const auto lane = w.bigLanes.find(w.bigTasks.front().first);
          if (--lane->second == 0) w.bigLanes.erase(lane);
          w.bigTasks.pop_front();
        }
      }
      task();
    }
  }

  void runFileTask(const JobPtr& job, const std::function<bool(bool)>& write) {
    // Once one file failed, the message is not kept: the rest is not written.
    if (!job->filesFailed) {
      job->filesBegun = true;
      if (!guarded("a file task", [&] { return write(job->withdrawn.load()); })) job->filesFailed = true;
    }
    if (job->filesLeft.fetch_sub(1) != 1) return;
    // Made here, by one of many workers, rather than by the committer.
    if (!job->filesFailed) makeRows(*job);
    filesDone(job);
  }

  // ---- commits -------------------------------------------------------------

  void runCommit(Tenant& t, const std::vector<JobPtr>& batch) {
    waitAtCommitGate();
    std::vector<JobPtr> jobs;
    for (const JobPtr& job : batch)
      if (!job->filesFailed) jobs.push_back(job);
    std::vector<char> stored(jobs.size(), 0);
    int32_t code = kDbOk;
    bool unreached = false;
    if (!jobs.empty()) {
      int64_t session = -1;
      const Outcome whole = commitJobs(t.database, jobs, code, session);
      if (whole == Outcome::Kept) {
        std::fill(stored.begin(), stored.end(), 1);
      } else if (whole == Outcome::Unknown) {
        stored = settle(t.database, jobs, session);
        for (const JobPtr& job : jobs) unreached = unreached || job->keepFiles;
      } else if (connectionFailure(code)) {
        unreached = true;
      } else if (jobs.size() > 1) {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
          int32_t one = kDbOk;
          int64_t session = -1;
          const Outcome o = commitJobs(t.database, {jobs[i]}, one, session);
          if (o == Outcome::Kept) stored[i] = 1;
          else if (o == Outcome::Unknown) stored[i] = settle(t.database, {jobs[i]}, session)[0];
        }
      }
    }
    std::vector<JobPtr> released;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const JobPtr& job : batch) {
        const auto at = std::find(jobs.begin(), jobs.end(), job);
        decideLocked(job, at != jobs.end() && stored[static_cast<std::size_t>(at - jobs.begin())] != 0, released);
      }
    }
    release(std::move(released));
    if (unreached) failTenant(t, {}, code);
  }

  // A tenant whose database was not reached: the given jobs and every one
  // of its messages waiting for a claim or a commit fail now; each would
  // wait for the same time-out.
  void failTenant(Tenant& t, std::vector<JobPtr> jobs, int32_t code) {
    std::vector<JobPtr> released;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      jobs.insert(jobs.end(), t.ready.begin(), t.ready.end());
      t.ready.clear();
      jobs.insert(jobs.end(), t.admissions.begin(), t.admissions.end());
      t.admissions.clear();
      for (const JobPtr& job : jobs) decideLocked(job, false, released);
    }
    if (!jobs.empty())
      utils().writeLog(WexUtils::ERROR, "StoreStage: the database of tenant %1% is out of reach (ret_code=%2%); "
                       "%3% waiting messages not stored", t.database, code, jobs.size());
    release(std::move(released));
  }

  enum class Outcome { Kept, Failed, Unknown };

  // One transaction for the jobs' rows; a missing table is made and the
  // transaction tried again, a dead connection replaced. session: the
  // database's id of the session an unknown outcome's COMMIT went on.
  Outcome commitJobs(const std::string& database, const std::vector<JobPtr>& jobs, int32_t& code,
                     int64_t& session) {
    std::vector<Row> rows;
    for (const JobPtr& job : jobs) {
      if (!job->message.rows) continue;
      if ((!job->rowsMade || job->withdrawn.load()) && !makeRows(*job)) {
        code = kDbStatementFailed;
        return Outcome::Failed;
      }
      // Copied: a batch that fails is tried again message by message.
      rows.insert(rows.end(), job->rows.begin(), job->rows.end());
    }
    if (rows.empty()) return Outcome::Kept;
    const DBIOPtr dbio = databases_ ? databases_(database) : DBIOPtr();
    if (!dbio) {
      code = kDbNoConnection;
      utils().writeLog(WexUtils::ERROR, "StoreStage: tenant %1% has no database; %2% messages not stored",
                       database, jobs.size());
      return Outcome::Failed;
    }
    const std::vector<std::string> statements = InsertStatements(rows, dbio->getDbType() != kOracleType);
    bool tablesMade = false;
    for (int attempt = 0; attempt <= kDeadConnectionRetries; ++attempt) {
      const Outcome o = runTransaction(*dbio, statements, code, session);
      if (o != Outcome::Failed) return o;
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
    return Outcome::Failed;
  }

  static Outcome runTransaction(DBIO& dbio, const std::vector<std::string>& statements, int32_t& code,
                                int64_t& session) {
    DBIO::ConnPtr conn = dbio.connection();
    if (!conn) {
      code = kDbNoConnection;
      return Outcome::Failed;
    }
    if (!dbio.beginTransaction(conn)) {
      // A session that died since the pool looked at it; a statement finds
      // it dead and takes it out of the pool, a live one is given back.
      int32_t probe = kDbOk;
      dbio.execData("SELECT 1", conn, probe);
      dbio.rollBack(conn);
      code = kDbConnectionDead;
      return Outcome::Failed;
    }
    for (const std::string& statement : statements) {
      if (!dbio.execData(statement, conn, code)) {
        // Before the COMMIT nothing of it is kept, whatever became of the
        // session.
        dbio.rollBack(conn);
        return Outcome::Failed;
      }
    }
    session = dbio.sessionId(conn);
    if (!dbio.commitTransaction(conn)) {
      // Refused, or the session lost with the COMMIT on its way: only the
      // database can tell.
      code = kDbConnectionLost;
      return Outcome::Unknown;
    }
    code = kDbOk;
    return Outcome::Kept;
  }

  // Which of the jobs' rows are there, asked once the database answers and
  // the session of their COMMIT is gone from it (within the settle limit):
  // read any sooner, a COMMIT still running there would keep rows after
  // their messages were answered 501 and undone. Those not known either way
  // fail, and their files stay: the rows may be there.
  std::vector<char> settle(const std::string& database, const std::vector<JobPtr>& jobs, int64_t session) {
    std::vector<char> kept(jobs.size(), 0);
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> asked;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const KeptRow& k = jobs[i]->message.kept;
      if (!jobs[i]->message.rows) {
        kept[i] = 1;
      } else if (DBIO::isPlainIdentifier(k.table) && DBIO::isPlainIdentifier(k.keyColumn) &&
                 !jobs[i]->message.key.empty()) {
        asked[std::make_pair(k.table, k.keyColumn)].push_back(i);
      } else {
        jobs[i]->keepFiles = true;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + settings_.settleLimit;
    for (const auto& q : asked) {
      std::string keys;
      for (std::size_t i : q.second) keys += (keys.empty() ? "" : ", ") + SqlQuoted(jobs[i]->message.key);
      const std::string sql = "SELECT " + q.first.second + " FROM " + q.first.first + " WHERE " + q.first.second +
                              " IN (" + keys + ")";
      bool answered = false;
      DBIO::Rows rows;
      while (!answered) {
        const DBIOPtr dbio = databases_ ? databases_(database) : DBIOPtr();
        int32_t code = kDbNoConnection;
        if (dbio && dbio->sessionEnded(session, code)) rows = dbio->selectData(sql, code);
        else if (code == kDbOk) code = kDbConnectionLost;  // still there: ask again
        answered = code == kDbOk || code == kDbNoSuchTable;
        if (answered || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(kSettleRetry);
        std::lock_guard<std::mutex> hold(mutex_);
        if (stopped_) break;
      }
      std::set<std::string> found;
      for (const DBIO::Row& row : rows)
        if (!row.empty()) found.insert(folded(row.front()));
      for (std::size_t i : q.second) {
        if (!answered) jobs[i]->keepFiles = true;
        else kept[i] = found.count(folded(jobs[i]->message.key)) ? 1 : 0;
      }
      utils().writeLog(answered ? WexUtils::WARN : WexUtils::ERROR,
                       "StoreStage: a commit of tenant %1% of unknown outcome: %2% of %3% messages %4%", database,
                       std::count(kept.begin(), kept.end(), 1), q.second.size(),
                       answered ? "kept" : "unknown (their files stay)");
    }
    return kept;
  }

  // The files reach the disk before their commit: one flush of the file
  // system at a time, for every message whose files were done when it
  // began, whatever its tenant, while the workers write the next ones. A
  // slower flush lets more messages share the next one, and their commits
  // take them in batches as large as they come. (Measured against each
  // worker flushing its own files: one flush of the file system costs a
  // message far less.)
  void runFlusher() {
    for (;;) {
      std::vector<JobPtr> jobs;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        unflushed_cv_.wait(hold, [&] { return stopped_ || !unflushed_.empty(); });
        if (stopped_) return;
        jobs.swap(unflushed_);
      }
      flushFiles();
      std::lock_guard<std::mutex> hold(mutex_);
      for (JobPtr& job : jobs) {
        Tenant& t = *job->tenant;
        t.ready.push_back(std::move(job));
        scheduleLocked(t);
      }
    }
  }

  void flushFiles() {
    if (flushFd_ < 0) {
      // The data folder is made by the first file written into it.
      flushFd_ = ::open(settings_.flushFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (flushFd_ < 0 || ::syncfs(flushFd_) != 0)
      utils().writeLog(WexUtils::ERROR, "StoreStage: flushing %1% failed, errno=%2%", settings_.flushFolder, errno);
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

  // ---- release -------------------------------------------------------------

  void answeredByClaim(const JobPtr& job) {
    std::vector<JobPtr> released;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      job->answered = false;
      decideLocked(job, false, released);
    }
    release(std::move(released));
  }

  // The job's outcome is known; it is released once no earlier message of
  // its names waits.
  void decideLocked(const JobPtr& job, bool stored, std::vector<JobPtr>& released) {
    job->decided = true;
    job->stored = stored;
    if (job->headsMissing == 0) released.push_back(job);
  }

  // Runs the jobs' undo and done, then lets the messages that waited for
  // them follow. Jobs released together share no name, so their order
  // among them is free.
  void release(std::vector<JobPtr> jobs) {
    if (jobs.empty()) return;
    // The answers and notices leave in one write per link.
    WexNetIO::StreamLink::WriteBatch writes;
    while (!jobs.empty()) {
      for (const JobPtr& job : jobs) runDone(*job);
      std::vector<JobPtr> next;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const JobPtr& job : jobs) leaveLocked(job, next);
      }
      settled_.notify_all();
      jobs = std::move(next);
    }
  }

  void runDone(Job& job) {
    const Message& m = job.message;
    if (!job.answered) return;
    if (!job.stored && !job.keepFiles && job.filesBegun && m.undo) guarded("undo", [&] {
        m.undo();
        return true;
      });
    if (m.done) guarded("done", [&] {
        m.done(job.stored, job.withdrawn.load());
        return true;
      });
  }

  // The job leaves the stage; the messages now first of all their names
  // and decided follow.
  void leaveLocked(const JobPtr& job, std::vector<JobPtr>& next) {
    --inStage_;
    for (const std::string& name : job->order) {
      auto found = orders_.find(name);
      std::deque<JobPtr>& waiting = found->second;
      waiting.pop_front();
      if (waiting.empty()) {
        orders_.erase(found);
        continue;
      }
      const JobPtr& head = waiting.front();
      if (--head->headsMissing == 0 && head->decided) next.push_back(head);
    }
    if (job->keyName.empty()) return;
    auto found = keys_.find(job->keyName);
    if (found == keys_.end()) return;
    auto& jobs = found->second;
    jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
    if (jobs.empty()) keys_.erase(found);
  }

  const Settings settings_;
  const DatabaseOf databases_;
  const bool flushing_ = !settings_.flushFolder.empty();
  std::size_t committers_ = 1;
  int flushFd_ = -1;  // the flusher's

  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::unordered_map<std::string, std::vector<JobPtr>> keys_;
  std::unordered_map<std::string, std::deque<JobPtr>> orders_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> marks_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> markOrder_;
  std::unordered_map<std::string, std::unique_ptr<Tenant>> tenants_;
  std::deque<Tenant*> runnable_;
  std::condition_variable runnable_cv_;
  std::vector<JobPtr> unflushed_;  // files done, waiting for the next flush
  std::condition_variable unflushed_cv_;
  std::size_t inStage_ = 0;
  bool stopped_ = false;

  std::vector<Worker> workers_;
  std::vector<std::thread> databaseThreads_;
  std::thread flusher_;
};

StoreStage::StoreStage(const Settings& settings)
    : StoreStage(settings, [](const std::string& tenant) { return DBManager::instance().GetSaasDBIO(tenant); }) {}

StoreStage::StoreStage(const Settings& settings, DatabaseOf databases)
    : impl_(std::make_unique<Impl>(settings, std::move(databases))) {}

StoreStage::~StoreStage() = default;

bool StoreStage::submit(Message message) { return impl_->submit(std::move(message)); }

bool StoreStage::withdraw(const std::string& tenant, const std::string& key) { return impl_->withdraw(tenant, key); }

bool StoreStage::isWithdrawn(const std::string& tenant, const std::string& key) const {
  return impl_->isWithdrawn(tenant, key);
}

std::size_t StoreStage::pending() const { return impl_->pending(); }

void StoreStage::stop() { impl_->stop(); }

}  // namespace WexCommon
}  // namespace TorvikServer
