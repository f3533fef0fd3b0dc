#include "EmpOperLogMgr.h"

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

constexpr int32_t kDepartment = 2;
constexpr int32_t kUserMember = 1;
constexpr int32_t kSubDepartment = 2;
constexpr int32_t kUpdated = 2;
constexpr int32_t kAdded = 4;
constexpr int32_t kRemoved = 5;

std::string upper(const std::string& text) { return WexUtils::Utils::instance().toUpper(text); }

}  // namespace

EmpOperLogItem::~EmpOperLogItem() = default;

EmpOperLogMgr::EmpOperLogMgr() = default;

EmpOperLogMgr::~EmpOperLogMgr() = default;

void EmpOperLogMgr::AddOperLog(const EmpOperLogItemPtr& item) {
  if (!item || item->GetEmpType() != kDepartment) return;
  const int32_t oper = item->GetOperType();
  if (item->GetEmpSubType() == kUserMember) {
    if (oper == kUpdated || oper == kAdded || oper == kRemoved) AddOrgMemberLog(item);
    return;
  }
  if (item->GetEmpSubType() == kSubDepartment && oper == kRemoved) {
    AddOrgRemoveLog(item);
    return;
  }
  if (oper == kUpdated) AddOrgUpdateLog(item);
}

bool EmpOperLogMgr::AddOrgUpdateLog(const EmpOperLogItemPtr& item) {
  return item && append(updatedOrgs_, item->GetEmpId(), item);
}

bool EmpOperLogMgr::AddOrgRemoveLog(const EmpOperLogItemPtr& item) {
  return item && append(removedOrgs_, item->GetEmpSubId(), item);
}

bool EmpOperLogMgr::AddOrgMemberLog(const EmpOperLogItemPtr& item) {
  return item && append(orgMembers_, item->GetEmpId(), item);
}

bool EmpOperLogMgr::append(EmpOperLogMap& logs, const std::string& id,
                           const EmpOperLogItemPtr& item) {
  const std::string key = upper(id);
  std::lock_guard<std::mutex> lock(mutex_);
  // Appended in place: the lists only grow and readers get copies.
  logs[key].push_back(item);
  return true;
}

bool EmpOperLogMgr::FindLogs(const std::string& id, const EmpOperLogMap& logs,
                             EmpOperLogList& out) const {
  const auto found = logs.find(upper(id));
  if (found == logs.end()) return false;
  out = found->second;
  return true;
}

bool EmpOperLogMgr::copyLogs(const EmpOperLogMap& logs, const std::string& id,
                             EmpOperLogList& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  return FindLogs(id, logs, out);
}

bool EmpOperLogMgr::GetOrgUpdateLogs(const std::string& deptId, EmpOperLogList& out) {
  return copyLogs(updatedOrgs_, deptId, out);
}

bool EmpOperLogMgr::GetOrgRemoveLogs(const std::string& deptId, EmpOperLogList& out) {
  return copyLogs(removedOrgs_, deptId, out);
}

bool EmpOperLogMgr::GetOrgMemberLogs(const std::string& deptId, EmpOperLogList& out) {
  return copyLogs(orgMembers_, deptId, out);
}

int64_t EmpOperLogMgr::GetLastOperDate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastOperDate_;
}

void EmpOperLogMgr::SetLastOperDate(int64_t date) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastOperDate_ = date;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
