/*
 * Keeps scheduled tasks in two maps under one mutex: task id to period, and period to the timer
 * group that posts its targets. Rows from the database pass through AddTimeTask, which joins or
 * starts a group; RemoveTimeTask undoes this and stops a group that has become empty. Each loaded
 * task has its target in the group of its recorded period, so both maps must change under the same
 * lock. Database reads happen before that lock is taken.
 */
#include "TimetaskManager.h"

#include <cstdint>

#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

// A decimal text as an int, 0 when it holds no number; out-of-range values
// saturate.
int32_t textToInt(const std::string& text) {
  // Saturating keeps a huge period huge: 5000000000 becomes INT32_MAX, which the group later
  // clamps to 1080, instead of wrapping to an unrelated number.
  const int64_t n = WexCommon::ParseLeadingInt(text);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

}  // namespace

using WexCommon::DBManager;
using WexCommon::EscapeSqlQuote;

TimetaskManager& TimetaskManager::instance() {
  // The pools are built first so they are destroyed last: the manager's
  // destructor still hands its groups' stops to them.
  WexUtils::IOManager::instance();
  static TimetaskManager manager;
  return manager;
}

TimetaskManager::TimetaskManager(WexCommon::DBManager* db)
    : utils_(&WexUtils::Utils::instance()), db_(db) {}

// Resolved at each use, so building a manager does not touch the DBManager singleton.
WexCommon::DBManager& TimetaskManager::db() const { return db_ ? *db_ : DBManager::instance(); }

TimetaskManager::~TimetaskManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : groups_) entry.second->StopTimer();
  groups_.clear();
  tasks_.clear();
}

// Stored for groups made later and passed on to the present ones under one lock, so a group being
// added at the same time cannot miss it.
void TimetaskManager::SetCaFile(const std::string& caFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  caFile_ = caFile;
  for (auto& entry : groups_) entry.second->SetCaFile(caFile);
}

bool TimetaskManager::InitData() {
  DBIO::Rows rows;
  if (!db().SelectSysData(
          "SELECT Task_ID, Task_Name, Task_Period, Task_Target, Task_Target_Type, "
          "Task_Create_Time, SAAS_ID FROM sys_time_task WHERE Task_Status = 1",
          rows)) {
    utils_->writeLog(WexUtils::ERROR, "TimetaskManager::InitData error ");
    return false;
  }
  utils_->writeLog(WexUtils::DEBUG, "TimetaskManager::InitData success");
  for (auto& row : rows) {
    // The query selects seven columns, and row[6] is read below; a shorter row is skipped without
    // failing the load.
    if (row.size() < 7) continue;
    std::string& target = row[3];
    utils_->stringReplace(target, "[saas_id]", row[6]);
    // A task loaded already is refused; the others go on.
    AddTimeTask(row[0], textToInt(row[2]), target, row[4]);
  }
  return true;
}

bool TimetaskManager::UpDateTimeTaskTargetItemFromDB(const std::string& taskId) {
  DBIO::Rows rows;
  if (!db().SelectSysData(
          "SELECT Task_Name, Task_Period, Task_Target, Task_Target_Type, Task_Create_Time, "
          "SAAS_ID FROM sys_time_task WHERE Task_ID = '" +
              EscapeSqlQuote(taskId) + "' AND Task_Status = 1",
          rows)) {
    utils_->writeLog(WexUtils::ERROR, "TimetaskManager::UpDateTimeTaskTargetItemFromDB error ");
    return false;
  }
  // No active row with this id gives false, just as a failed query does, but without a log entry.
  if (rows.empty() || rows.front().size() < 6) return false;
  auto& row = rows.front();
  std::string& target = row[2];
  utils_->stringReplace(target, "[saas_id]", row[5]);
  return AddTimeTask(utils_->toUpper(taskId), textToInt(row[1]), target, row[3]);
}

bool TimetaskManager::AddTimeTask(const std::string& taskId, int32_t period,
                                  const std::string& target, const std::string& targetType) {
  const std::string key = utils_->toUpper(taskId);
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the lock that also covers the insert, so of two threads adding the same id only
  // one succeeds.
  if (tasks_.count(key)) return false;
  // Groups are found by the period as given, not as clamped: periods 1 and 3 make two groups,
  // though both run every 3 minutes.
  auto found = groups_.find(period);
  if (found != groups_.end()) {
    found->second->AddTarget(key, target, targetType);
  } else {
    // Its targets are posted over HTTP: on the asynchronous pool.
    auto group = std::make_shared<TimeTaskItem>(utils_->AsyncIoService());
    group->SetPeriod(period);
    group->SetCaFile(caFile_);
    group->AddTarget(key, target, targetType);
    // Started last, because StartTimer clamps the period set above and the first run needs the CA
    // file and target in place.
    group->StartTimer();
    groups_[period] = group;
  }
  tasks_[key] = period;
  return true;
}

bool TimetaskManager::HasTimeTask(const std::string& taskId) {
  const std::string key = utils_->toUpper(taskId);
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.count(key) != 0;
}

// The caller shares ownership, so the group stays valid after the lock is released, even if it is
// removed from the map.
TimeTaskItemPtr TimetaskManager::GetTimeTaskItem(int32_t period) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = groups_.find(period);
  return found == groups_.end() ? TimeTaskItemPtr() : found->second;
}

bool TimetaskManager::RemoveTimeTask(const std::string& taskId) {
  const std::string key = utils_->toUpper(taskId);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto task = tasks_.find(key);
  if (task == tasks_.end()) return false;
  const auto group = groups_.find(task->second);
  if (group != groups_.end()) {
    group->second->RemoveTarget(key);
    if (group->second->GetTargetCount() == 0) {
      // The stop posted to the strand holds its own reference, so the group outlives the erase
      // below. A later task of this period gets a new group and waits a full period.
      group->second->StopTimer();
      groups_.erase(group);
    }
  }
  // Erased last, since the group was looked up through this entry's period.
  tasks_.erase(task);
  return true;
}

bool TimetaskManager::UpdateTimeTask(const std::string& operType, const std::string& taskId) {
  switch (textToInt(operType)) {
    case 0:
      return UpDateTimeTaskTargetItemFromDB(taskId);
    // The short-circuit means a task that was not loaded is not added here; operation 0 does that.
    case 1:
      // A changed period moves the task to the group of its new period; a
      // row no longer active leaves it removed.
      return RemoveTimeTask(taskId) && UpDateTimeTaskTargetItemFromDB(taskId);
    case 2:
      return RemoveTimeTask(taskId);
    default:
      return false;
  }
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
