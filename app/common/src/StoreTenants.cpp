// Tenant scheduling: the database threads, each tenant's share of them, and the claims run on them.
#include <map>
#include <mutex>
#include <tuple>

#include "StoreStageImpl.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

StoreStage::Impl::Tenant& StoreStage::Impl::tenantLocked(const std::string& database) {
  std::unique_ptr<Tenant>& t = tenants_[folded(database)];
  if (!t) {
    t = std::make_unique<Tenant>();
    t->database = database;
  }
  return *t;
}

void StoreStage::Impl::scheduleLocked(Tenant& t) {
  if (stopped_) return;
  if (!t.claiming && !t.claimPosted && !t.admissions.empty()) postLocked(t, true);
  // One commit for each batch that waits, up to the committers: a stream
  // spreads over them rather than waiting for one.
  while (t.committing + t.commitsPosted < committers_ && t.ready.size() > t.commitsPosted * settings_.maxBatch)
    if (!postLocked(t, false)) break;
}

bool StoreStage::Impl::postLocked(Tenant& t, bool claims) {
  if (claims)
    t.claimPosted = true;
  else
    ++t.commitsPosted;
  // Its jobs not begun are at most one claim and the committers: within the
  // share's wait bound, so never refused.
  if (share_->submit(folded(t.database), [this, &t, claims] { runTenantJob(t, claims); }, nullptr, 0) ==
      WexNetIO::KeyedShare::Outcome::kTaken)
    return true;
  if (claims)
    t.claimPosted = false;
  else
    --t.commitsPosted;
  return false;
}

// Each job takes the tenant's work as it begins: its claims (all that
// wait, one claim at a time per tenant, so its files are written in the
// order its messages came), or a batch of the messages whose files are
// done.
void StoreStage::Impl::runTenantJob(Tenant& t, bool claims) {
  std::vector<JobPtr> jobs;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_) return;
    if (claims) {
      t.claimPosted = false;
      if (!t.claiming && !t.admissions.empty()) {
        t.claiming = true;
        jobs.assign(t.admissions.begin(), t.admissions.end());
        t.admissions.clear();
      }
    } else {
      --t.commitsPosted;
      while (!t.ready.empty() && jobs.size() < settings_.maxBatch) {
        jobs.push_back(std::move(t.ready.front()));
        t.ready.pop_front();
      }
      if (!jobs.empty()) ++t.committing;
    }
    scheduleLocked(t);
    if (jobs.empty()) return;
  }
  if (claims)
    runClaims(t, jobs);
  else
    runCommit(t, jobs);
  std::lock_guard<std::mutex> hold(mutex_);
  if (claims)
    t.claiming = false;
  else
    --t.committing;
  scheduleLocked(t);
}

bool StoreStage::Impl::stalled(const std::string& tenantKey) {
  std::string database;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = tenants_.find(tenantKey);
    if (it == tenants_.end()) return false;
    database = it->second->database;
  }
  // Asked without the stage's lock: the pool's lock is taken.
  const DBIOPtr dbio = databases_ ? databases_(database) : DBIOPtr();
  return dbio && dbio->stalled();
}

void StoreStage::Impl::runDatabaseThread(const std::shared_ptr<std::atomic<bool>>& spareLeft) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> hold(poolMutex_);
      poolCv_.wait(hold, [&] {
        return poolStopped_ || !poolJobs_.empty() || (spareLeft && sparesLive_ > sparesWanted_);
      });
      if (poolStopped_) break;
      // A spare leaves between jobs once fewer are wanted.
      if (spareLeft && sparesLive_ > sparesWanted_) {
        --sparesLive_;
        break;
      }
      job = std::move(poolJobs_.front());
      poolJobs_.pop_front();
    }
    job();
  }
  if (spareLeft) *spareLeft = true;
}

void StoreStage::Impl::wantSpares(std::size_t count) {
  std::lock_guard<std::mutex> hold(poolMutex_);
  // The share asks for no more than the pool's own threads (its maxSpare).
  sparesWanted_ = count;
  for (auto it = spareThreads_.begin(); it != spareThreads_.end();) {
    if (!it->left->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = spareThreads_.erase(it);
  }
  if (poolStopped_) return;
  while (sparesLive_ < sparesWanted_) {
    ++sparesLive_;
    auto left = std::make_shared<std::atomic<bool>>(false);
    spareThreads_.push_back({std::thread([this, left] { runDatabaseThread(left); }), left});
  }
  poolCv_.notify_all();
}

void StoreStage::Impl::runClaims(Tenant& t, const std::vector<JobPtr>& jobs) {
  int32_t code = kDbOk;
  const std::vector<char> going = claim(t, jobs, code);
  std::vector<JobPtr> failed;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const JobPtr& job = jobs[i];
    if (going[i] == 1)
      admit(job);
    else if (going[i] == 0)
      decideInTurn(job, [] { return false; }, {});
    else if (going[i] == 2)
      // A row of its key: most likely a repeat, whose answer keeps the
      // sender's order.
      decideInTurn(
          job,
          [job] {
            const Claim& c = job->message.claim;
            return guarded("decide", [&] { return c.decide(job->claimed, false); });
          },
          [this, job] { admit(job); });
    else
      failed.push_back(job);
  }
  if (!failed.empty()) failTenant(t, failed, code);
}

// Which of the jobs go on after their claims: 1 on, 0 answered by
// decide, -1 failed (the database was not reached), 2 a row found for one
// with a turn, to decide in that turn (the row in its claimed).
std::vector<char> StoreStage::Impl::claim(const Tenant& t, const std::vector<JobPtr>& jobs, int32_t& failure) {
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
  for (const auto& q : asked) counters_.claimed += q.second.size();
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
      if (it != found.end() && !failed && jobs[i]->message.turn) {
        jobs[i]->claimed = it->second;
        going[i] = 2;
        continue;
      }
      const DBIO::Row none;
      going[i] = guarded("decide", [&] { return c.decide(it == found.end() ? none : it->second, failed); }) ? 1 : 0;
    }
  }
  return going;
}

// A tenant whose database was not reached: the given jobs and every one
// of its messages waiting for a claim or a commit fail now; each would
// wait for the same time-out.
void StoreStage::Impl::failTenant(Tenant& t, std::vector<JobPtr> jobs, int32_t code) {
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
    utils().writeLog(WexUtils::ERROR,
                     "StoreStage: the database of tenant %1% is out of reach (ret_code=%2%); "
                     "%3% waiting messages not stored",
                     t.database, code, jobs.size());
  release(std::move(released));
}

}  // namespace WexCommon
}  // namespace TorvikServer
