// A tenant's directory change log: the department updates, department
// removals and membership changes the administration reported, kept in
// filing order so the organisation sync can send a client only what changed
// since its last sync, and the base time before which a client must reload
// the whole directory. Records are never removed and never changed once
// filed, so copied lists stay valid without the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace TorvikServer {
namespace VOOrgServer {

class OrgItem;

// One change record (a row of hs_emp_operlog, or a change filed in memory).
class EmpOperLogItem {
 public:
  EmpOperLogItem() = default;
  virtual ~EmpOperLogItem();

  std::string GetEmpId() const { return empId_; }
  void SetEmpId(const std::string& id) { empId_ = id; }
  int32_t GetEmpType() const { return empType_; }
  void SetEmpType(int32_t type) { empType_ = type; }
  int32_t GetOperType() const { return operType_; }
  void SetOperType(int32_t type) { operType_ = type; }
  int64_t GetOperDate() const { return operDate_; }
  void SetOperDate(int64_t date) { operDate_ = date; }
  int32_t GetEmpSubType() const { return empSubType_; }
  void SetEmpSubType(int32_t type) { empSubType_ = type; }
  std::string GetEmpSubId() const { return empSubId_; }
  void SetEmpSubId(const std::string& id) { empSubId_ = id; }

 private:
  std::string empId_;       // EMP_ID: the department concerned
  int32_t empType_ = 0;     // EMP_TYPE: 2 department
  int32_t operType_ = 0;    // OPER_TYPE: 0 reset mark, 2 updated, 4 added, 5 removed
  int64_t operDate_ = 0;    // OPER_DATE: microseconds since 1970
  int32_t empSubType_ = 0;  // EMP_SUB_TYPE: 1 user member, 2 sub-department, 0 none
  std::string empSubId_;    // EMP_SUB_ID: the member or sub-department
};

using EmpOperLogItemPtr = std::shared_ptr<EmpOperLogItem>;
using EmpOperLogList = std::vector<EmpOperLogItemPtr>;
// Upper-cased id to the records filed under it, in filing order.
using EmpOperLogMap = std::map<std::string, EmpOperLogList>;

class EmpOperLogMgr {
 public:
  EmpOperLogMgr();
  virtual ~EmpOperLogMgr();
  EmpOperLogMgr(const EmpOperLogMgr&) = delete;
  EmpOperLogMgr& operator=(const EmpOperLogMgr&) = delete;

  // Files a record of a department (EMP_TYPE 2): a user member's addition,
  // update or removal under its department, a sub-department's removal
  // under the removed department, any other update under the department;
  // everything else is dropped.
  void AddOperLog(const EmpOperLogItemPtr& item);
  // Append to one list; false for an empty record.
  bool AddOrgUpdateLog(const EmpOperLogItemPtr& item);   // under EMP_ID
  bool AddOrgRemoveLog(const EmpOperLogItemPtr& item);   // under EMP_SUB_ID
  bool AddOrgMemberLog(const EmpOperLogItemPtr& item);   // under EMP_ID

  // Copies the list stored under the upper-cased id; false when there is
  // none. Takes no lock: the caller holds mutex_.
  bool FindLogs(const std::string& id, const EmpOperLogMap& logs, EmpOperLogList& out) const;

  // Locked copies of one list each; false when the id has none.
  bool GetOrgUpdateLogs(const std::string& deptId, EmpOperLogList& out);
  bool GetOrgRemoveLogs(const std::string& deptId, EmpOperLogList& out);
  bool GetOrgMemberLogs(const std::string& deptId, EmpOperLogList& out);

  // The base time: a client whose last sync is older reloads everything.
  int64_t GetLastOperDate();
  void SetLastOperDate(int64_t date);

  // ---- the organisation sync's pieces (each empties out first) -------------------
  // One updated-department element when an update of the department is
  // later than since (atoll of the text); the department's values as they
  // are now.
  void GetUpdatedOrgXml(const OrgItem& org, const std::string& since, std::string& out);
  // One removed-department element from the first removal filed for the id,
  // however old; the id as given.
  void GetRemovedOrgXml(const std::string& orgId, std::string& out);
  // One block per member record at or after since, in filing order: added
  // and order-changed members that are still in the department, and every
  // removal.
  void GetOrgMemberXml(const OrgItem& org, const std::string& since, std::string& out);
  // The upper-cased ids with an update later than since / a member record
  // at or after since: the departments a sync must look up.
  void GetOrgUpdateLogIds(const std::string& since, std::set<std::string>& out);
  void GetOrgMemberLogIds(const std::string& since, std::set<std::string>& out);

 protected:
  bool append(EmpOperLogMap& logs, const std::string& id, const EmpOperLogItemPtr& item);
  bool copyLogs(const EmpOperLogMap& logs, const std::string& id, EmpOperLogList& out);

  std::mutex mutex_;
  EmpOperLogMap updatedOrgs_;
  EmpOperLogMap removedOrgs_;
  EmpOperLogMap orgMembers_;
  int64_t lastOperDate_ = 0;
};

using EmpOperLogMgrPtr = std::shared_ptr<EmpOperLogMgr>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
