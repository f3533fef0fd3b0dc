#include "TimetaskManager.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

// A decimal text as an int, 0 when it holds no number (leading blanks and a
// sign allowed, trailing text ignored); out-of-range values saturate.
int32_t textToInt(const std::string& text) {
  const long long n = std::strtoll(text.c_str(), nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

}  // namespace

TimetaskManager& TimetaskManager::instance() {
  static TimetaskManager manager;
  return manager;
}

TimetaskManager::TimetaskManager() : utils_(&WexUtils::Utils::instance()) {}

TimetaskManager::~TimetaskManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : groups_) entry.second->StopTimer();
  groups_.clear();
  tasks_.clear();
}

void TimetaskManager::SetCaFile(const std::string& caFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  caFile_ = caFile;
  for (auto& entry : groups_) entry.second->SetCaFile(caFile);
}

bool TimetaskManager::AddTimeTask(const std::string& taskId, int32_t period,
                                  const std::string& target, const std::string& targetType) {
  const std::string key = utils_->toUpper(taskId);
  std::lock_guard<std::mutex> lock(mutex_);
  if (tasks_.count(key)) return false;
  auto found = groups_.find(period);
  if (found != groups_.end()) {
    found->second->AddTarget(key, target, targetType);
  } else {
    auto group = std::make_shared<TimeTaskItem>(utils_->ioService());
    group->SetPeriod(period);
    group->SetCaFile(caFile_);
    group->AddTarget(key, target, targetType);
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
      group->second->StopTimer();
      groups_.erase(group);
    }
  }
  tasks_.erase(task);
  return true;
}

bool TimetaskManager::UpdateTimeTask(const std::string& operType, const std::string& taskId) {
  switch (textToInt(operType)) {
    case 0:
      return UpDateTimeTaskTargetItemFromDB(taskId);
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
