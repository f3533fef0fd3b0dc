/*
 * Files operation-log records in three lists, for updates, removals and member changes, and reads
 * them back. AddOperLog picks the list, or drops the record, from its three type numbers; the
 * AddOrg...Log methods file straight into one list. Update and member lists are keyed by the
 * record's EmpId and removal lists by its EmpSubId, both upper-cased, so a lookup may use any
 * case.
 */
#include "EmpOperLogMgr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace TorvikServer::VOOrgServer;

namespace {

// All three numbers are int32_t, so a swapped pair would still compile: the order is type,
// operation, sub-type.
EmpOperLogItemPtr record(const std::string& empId, int32_t empType, int32_t operType,
                         int32_t subType, const std::string& subId, int64_t date = 100) {
  auto item = std::make_shared<EmpOperLogItem>();
  item->SetEmpId(empId);
  item->SetEmpType(empType);
  item->SetOperType(operType);
  item->SetEmpSubType(subType);
  item->SetEmpSubId(subId);
  item->SetOperDate(date);
  return item;
}

// Where a record was filed: "update", "remove", "member" or "" (dropped).
std::string filedIn(EmpOperLogMgr& log, const EmpOperLogItemPtr& item) {
  EmpOperLogList list;
  std::string where;
  // Hits are joined, so a record filed twice gives "updatemember" and fails its case. The && keeps
  // back() away from the list of a failed lookup, and == compares pointers, so the very same
  // object must come back.
  if (log.GetOrgUpdateLogs(item->GetEmpId(), list) && list.back() == item) where += "update";
  if (log.GetOrgRemoveLogs(item->GetEmpSubId(), list) && list.back() == item) where += "remove";
  if (log.GetOrgMemberLogs(item->GetEmpId(), list) && list.back() == item) where += "member";
  return where;
}

}  // namespace

TEST(EmpOperLogMgrTest, FilingRule) {
  struct Case {
    int32_t empType, operType, subType;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // Members that are users: added, updated, removed; nothing else.
      {2, 4, 1, "member"}, {2, 2, 1, "member"}, {2, 5, 1, "member"},
      {2, 0, 1, ""}, {2, 3, 1, ""},
      // A sub-department's removal goes under the removed department.
      {2, 5, 2, "remove"},
      // Any other sub-type: only updates are kept.
      {2, 2, 2, "update"}, {2, 2, 0, "update"}, {2, 2, 7, "update"},
      {2, 4, 2, ""}, {2, 4, 0, ""}, {2, 0, 0, ""}, {2, 5, 0, ""},
      // Only department records are filed.
      {1, 2, 1, ""}, {1, 5, 2, ""}, {1, 2, 0, ""}, {0, 2, 0, ""}, {3, 4, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("EMP_TYPE " + std::to_string(c.empType) + " OPER_TYPE " +
                 std::to_string(c.operType) + " EMP_SUB_TYPE " + std::to_string(c.subType));
    EmpOperLogMgr log;
    // D1 and S1 differ, so a removal filed under the parent D1 instead of S1 would not be found.
    const auto item = record("D1", c.empType, c.operType, c.subType, "S1");
    log.AddOperLog(item);
    EXPECT_EQ(filedIn(log, item), c.expected);
  }
}

TEST(EmpOperLogMgrTest, ListsKeepFilingOrderUnderTheUpperCasedId) {
  EmpOperLogMgr log;
  // The record filed first has the later date, 300 against 100, so a list sorted by date would
  // come out reversed.
  const auto first = record("dept-a", 2, 2, 0, "0", 300);
  const auto second = record("DEPT-A", 2, 2, 0, "0", 100);
  const auto removed = record("parent", 2, 5, 2, "dept-b");
  const auto memberAdd = record("Dept-A", 2, 4, 1, "u1");
  const auto memberRemove = record("dept-a", 2, 5, 1, "u1");
  for (const auto& r : {first, second, removed, memberAdd, memberRemove}) log.AddOperLog(r);

  EmpOperLogList list;
  ASSERT_TRUE(log.GetOrgUpdateLogs("Dept-a", list));
  EXPECT_EQ(list, (EmpOperLogList{first, second}));
  ASSERT_TRUE(log.GetOrgMemberLogs("DEPT-A", list));
  EXPECT_EQ(list, (EmpOperLogList{memberAdd, memberRemove}));
  // Filed under the removed department, not its parent.
  ASSERT_TRUE(log.GetOrgRemoveLogs("DEPT-B", list));
  EXPECT_EQ(list, (EmpOperLogList{removed}));
  // A failed lookup must also empty the list, which still holds the removal found just before.
  EXPECT_FALSE(log.GetOrgRemoveLogs("parent", list));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(log.GetOrgUpdateLogs("dept-b", list));
}

TEST(EmpOperLogMgrTest, EmptyRecordsAreRefusedAndTheBaseTimeIsKept) {
  EmpOperLogMgr log;
  EXPECT_FALSE(log.AddOrgUpdateLog(nullptr));
  EXPECT_FALSE(log.AddOrgRemoveLog(nullptr));
  EXPECT_FALSE(log.AddOrgMemberLog(nullptr));
  log.AddOperLog(nullptr);
  EXPECT_EQ(log.GetLastOperDate(), 0);
  log.SetLastOperDate(1700000000000000LL);
  EXPECT_EQ(log.GetLastOperDate(), 1700000000000000LL);

  // The direct filing operations do not apply the rule.
  const auto reset = record("d", 2, 0, 0, "0");
  // The numbers 2, 0, 0 are dropped by AddOperLog, as FilingRule shows.
  EXPECT_TRUE(log.AddOrgUpdateLog(reset));
  EmpOperLogList list;
  EXPECT_TRUE(log.GetOrgUpdateLogs("D", list));
  EXPECT_EQ(list.size(), 1u);

  const EmpOperLogItem fresh;
  EXPECT_EQ(fresh.GetEmpId(), "");
  EXPECT_EQ(fresh.GetEmpSubId(), "");
  EXPECT_EQ(fresh.GetOperDate(), 0);
  EXPECT_EQ(fresh.GetEmpType() + fresh.GetOperType() + fresh.GetEmpSubType(), 0);
}
