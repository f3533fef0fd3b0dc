// The scheduled HTTP tasks of the installation: the active rows of
// sys_time_task, grouped by period into timer groups that POST to each
// task's target once per period. Loaded once at start (InitData) and changed
// by the administration's cache-change command 1066 (UpdateTimeTask).
//
// Lock order: the manager lock before a group's lock; no group operation
// waits for a POST, so neither lock is ever held across one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "TimeTaskItem.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexCommon {
class DBManager;
}
namespace VOOrgServer {

class TimetaskManager {
 public:
  static TimetaskManager& instance();
  // Tests build their own managers; the server uses instance(). A null
  // database manager means DBManager::instance().
  explicit TimetaskManager(WexCommon::DBManager* db = nullptr);
  // Stops every group: none posts once its manager is gone.
  virtual ~TimetaskManager();
  TimetaskManager(const TimetaskManager&) = delete;
  TimetaskManager& operator=(const TimetaskManager&) = delete;

  // The CA file (setting TimeTaskCAFile) against which HTTPS targets are
  // verified; empty: the system's trusted authorities. Applies to the
  // groups there are and to those made later.
  void SetCaFile(const std::string& caFile);

  // Reads the active tasks from the system database and adds each; false
  // when the query fails.
  bool InitData();
  // False when the (upper-cased) task id is loaded already. The task joins
  // the group of its own period value, made and started when there is none.
  bool AddTimeTask(const std::string& taskId, int32_t period, const std::string& target,
                   const std::string& targetType);
  bool HasTimeTask(const std::string& taskId);
  // The group of that period value (before clamping), or empty.
  TimeTaskItemPtr GetTimeTaskItem(int32_t period);
  // False when the task is not loaded. A group left without targets stops.
  bool RemoveTimeTask(const std::string& taskId);
  // Adds the task from its active row; false when the row is not read or
  // the task is loaded already.
  bool UpDateTimeTaskTargetItemFromDB(const std::string& taskId);
  // Command 1066: operation 0 add from the database, 1 remove and add from
  // the database (false when it was not loaded), 2 remove; others false.
  bool UpdateTimeTask(const std::string& operType, const std::string& taskId);

 private:
  WexCommon::DBManager& db() const;

  WexUtils::Utils* utils_;
  WexCommon::DBManager* db_;
  std::mutex mutex_;                          // the manager lock
  std::map<int32_t, TimeTaskItemPtr> groups_;  // period as given -> group
  std::map<std::string, int32_t> tasks_;      // upper-cased task id -> period
  std::string caFile_;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
