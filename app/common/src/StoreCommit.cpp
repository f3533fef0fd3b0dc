// Commit and settle: one transaction per batch, a failed batch tried message by message, an unknown outcome settled.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "StoreStageImpl.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

void StoreStage::Impl::runCommit(Tenant& t, const std::vector<JobPtr>& batch) {
  std::vector<JobPtr> held, free;
  for (const JobPtr& job : batch) (heldAtKeyGate(job->message.key) ? held : free).push_back(job);
  if (!held.empty() && !free.empty()) {
    // The test gate holds only its key's message: the others go first.
    runCommit(t, free);
    runCommit(t, held);
    return;
  }
  waitAtCommitGate(!held.empty());
  const auto now = std::chrono::steady_clock::now();
  std::vector<JobPtr> jobs;
  for (const JobPtr& job : batch) {
    if (job->filesFailed) continue;
    if (now - job->queued > settings_.waitLimit) {
      // Answered 501 now: its sender would otherwise wait for an answer
      // long after it gave up.
      ++counters_.shed;
      continue;
    }
    // A message whose rows cannot be made is not kept.
    if (job->message.rows && (!job->rowsMade || job->withdrawn.load()) && !makeRows(*job)) continue;
    jobs.push_back(job);
  }
  if (jobs.size() < batch.size())
    utils().writeLog(WexUtils::DEBUG, "StoreStage: %1% messages of tenant %2% not committed (files, rows or wait)",
                     batch.size() - jobs.size(), t.database);
  std::vector<char> stored(jobs.size(), 0);
  int32_t code = kDbOk;
  bool unreached = false;
  if (!jobs.empty()) {
    DBIO::Session session;
    const Outcome whole = commitJobs(t.database, jobs, code, session);
    if (whole == Outcome::Kept) {
      std::fill(stored.begin(), stored.end(), 1);
    } else if (whole == Outcome::Unknown) {
      stored = settle(t.database, jobs, session);
      for (const JobPtr& job : jobs) unreached = unreached || job->keepFiles;
    } else if (whole == Outcome::Refused && jobs.size() == 1) {
      // Rolled back by a live server: its message is answered at once. A
      // refused batch (a lost deadlock, a failed certification) says
      // nothing of any one of its messages: each is tried alone below.
    } else if (whole != Outcome::Refused && connectionFailure(code)) {
      unreached = true;
    } else if (jobs.size() > 1) {
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        int32_t one = kDbOk;
        DBIO::Session session;
        const Outcome o = commitJobs(t.database, {jobs[i]}, one, session);
        if (o == Outcome::Kept)
          stored[i] = 1;
        else if (o == Outcome::Unknown)
          stored[i] = settle(t.database, {jobs[i]}, session)[0];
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

// One transaction for the jobs' rows; a missing table is made and the
// transaction tried again, a dead connection replaced. session: the
// database's id of the session an unknown outcome's COMMIT went on.
StoreStage::Impl::Outcome StoreStage::Impl::commitJobs(const std::string& database, const std::vector<JobPtr>& jobs,
                                                       int32_t& code, DBIO::Session& session) {
  std::vector<Row> rows;
  for (const JobPtr& job : jobs) {
    if (!job->message.rows) continue;
    // Copied: a batch that fails is tried again message by message.
    rows.insert(rows.end(), job->rows.begin(), job->rows.end());
  }
  if (rows.empty()) return Outcome::Kept;
  const DBIOPtr dbio = databases_ ? databases_(database) : DBIOPtr();
  if (!dbio) {
    code = kDbNoConnection;
    utils().writeLog(WexUtils::ERROR, "StoreStage: tenant %1% has no database; %2% messages not stored", database,
                     jobs.size());
    return Outcome::Failed;
  }
  const std::vector<std::string> statements = InsertStatements(rows, dbio->getDbType() != kOracleType);
  bool tablesMade = false;
  for (int attempt = 0; attempt <= kDeadConnectionRetries; ++attempt) {
    const Outcome o = runTransaction(*dbio, statements, code, session);
    if (o == Outcome::Kept) ++counters_.commits;
    if (o == Outcome::Refused)
      utils().writeLog(WexUtils::WARN, "StoreStage: the database of tenant %1% refused a COMMIT of %2% messages",
                       database, jobs.size());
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

StoreStage::Impl::Outcome StoreStage::Impl::runTransaction(DBIO& dbio, const std::vector<std::string>& statements,
                                                           int32_t& code, DBIO::Session& session) {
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
  session = dbio.session(conn);
  if (!dbio.commitTransaction(conn, code)) {
    // The server answered with an error (a deadlock, a lock wait, a
    // certification failure): rolled back, nothing of it kept.
    if (code == kDbStatementFailed) return Outcome::Refused;
    // The answer lost with the session: only the database can tell.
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
std::vector<char> StoreStage::Impl::settle(const std::string& database, const std::vector<JobPtr>& jobs,
                                           const DBIO::Session& session) {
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
  const DBIOPtr backEnd = databases_ ? databases_(database) : DBIOPtr();
  if (backEnd && !backEnd->settles() && !asked.empty()) {
    // A read-back could come before a COMMIT still on its way lands: the
    // messages are not answered as kept, and their files stay.
    for (const auto& q : asked)
      for (std::size_t i : q.second) jobs[i]->keepFiles = true;
    utils().writeLog(WexUtils::ERROR,
                     "StoreStage: a commit of tenant %1% of unknown outcome, which its back end cannot settle: %2% "
                     "messages not answered as kept (their files stay)",
                     database, jobs.size());
    return kept;
  }
  const auto deadline = std::chrono::steady_clock::now() + settings_.settleLimit;
  for (const auto& q : asked) {
    std::string keys;
    for (std::size_t i : q.second) keys += (keys.empty() ? "" : ", ") + SqlQuoted(jobs[i]->message.key);
    const std::string sql =
        "SELECT " + q.first.second + " FROM " + q.first.first + " WHERE " + q.first.second + " IN (" + keys + ")";
    bool answered = false;
    DBIO::Rows rows;
    while (!answered) {
      const DBIOPtr dbio = databases_ ? databases_(database) : DBIOPtr();
      int32_t code = kDbNoConnection;
      if (dbio && dbio->sessionEnded(session, code))
        rows = dbio->selectData(sql, code);
      else if (code == kDbOk)
        code = kDbConnectionLost;  // still there: ask again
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
      if (!answered)
        jobs[i]->keepFiles = true;
      else
        kept[i] = found.count(folded(jobs[i]->message.key)) ? 1 : 0;
    }
    utils().writeLog(answered ? WexUtils::WARN : WexUtils::ERROR,
                     "StoreStage: a commit of tenant %1% of unknown outcome: %2% of %3% messages %4%", database,
                     std::count(kept.begin(), kept.end(), 1), q.second.size(),
                     answered ? "kept" : "unknown (their files stay)");
  }
  return kept;
}

// The job's rows as its message is now (withdrawn or not); false when
// they could not be made.
bool StoreStage::Impl::makeRows(Job& job) {
  if (!job.message.rows) return true;
  const bool withdrawn = job.withdrawn.load();
  job.rowsMade = guarded("rows", [&] {
    job.rows = job.message.rows(withdrawn);
    // None made: the message could not be put in rows.
    return !job.rows.empty();
  });
  return job.rowsMade;
}

}  // namespace WexCommon
}  // namespace TorvikServer
