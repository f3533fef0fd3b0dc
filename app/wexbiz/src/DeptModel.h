// The tenant's directory as the department-tree and change-record
// endpoints read it: departments, the users placed in them, roles and what
// roles may see. A tree is built from two queries, one of the departments
// and one of every placement of an active user in them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "BizModel.h"

namespace TorvikServer {
namespace WexBiz {

// A database text that may be NULL.
struct DbText {
  std::string text;
  bool null = false;
};

struct DeptUser {
  DbText name, userid, orderId, indeptId;
};

// One department row with its users (not sent as such).
struct DeptNode {
  std::string deptId;
  DbText parentId, name, orderId;
  std::vector<DeptUser> users;
};

class DeptModel {
 public:
  explicit DeptModel(BizModel& model) : model_(model) {}

  // The role ids of the member (a user with type "1", a department with
  // "2"), active roles only, in row order.
  std::vector<std::string> GetRoleIdIdByEmpId(const std::string& empId, const std::string& empType);
  // The user's first department; nothing when the user has no placement.
  std::optional<std::string> GetDeptIdByUserId(const std::string& userId);
  // "1", the user's roles, then those of the user's department (duplicates
  // kept).
  std::vector<std::string> GetRoleIdByUserId(const std::string& userId);
  // Whether the tenant limits the tree to what the user's roles see (bit
  // 0x10 of server_config, read here or given).
  bool IsOnRoleMangeMenet();
  static bool IsOnRoleMangeMenet(const std::string& serverConfig);
  // The departments the roles may see (hs_role_ace).
  std::vector<std::string> GetDeptidByRoleId(const std::vector<std::string>& roleIds);

  // The active departments (all, or those among ids) with their active
  // users (all with the filter "0", else only the filter's user).
  std::vector<DeptNode> GetDeptNodes(const std::vector<std::string>* ids, const std::string& userFilter);
  // The tree of those departments as a JSON list of DeptNodeTree; nothing
  // when no department stands at the top level.
  std::optional<std::string> GetDeptList(const std::vector<std::string>* ids, const std::string& userFilter);
  // The user's first department and all its ancestors, the way up ending at
  // a top-level department, at a department without a row, or at one seen
  // before.
  std::vector<std::string> GetParentDeptByUserId(const std::string& userId);

  // Whether a query of this model failed since it was made: what the
  // operations gave is then incomplete (a tree without users, a user
  // without roles) and must be neither served nor cached as the tree.
  bool failed() const { return failed_; }

 private:
  // Runs the select; a failure is logged with the text (the error, then
  // the statement when withSql) and remembered.
  bool query(const std::string& sql, DBIO::Rows& rows, const char* failureText, bool withSql = false);

  BizModel& model_;
  bool failed_ = false;
};

// The departments whose parent is the empty text and, below each, its
// children (same parent text), in node order, as a JSON list of
// DeptNodeTree: {"dept_id","name","order_id" ([] for NULL),"users","sub_dept"}.
// A department is written once at most, so no loop of parents can repeat
// it; nothing when no department stands at the top.
std::optional<std::string> SuperCategoryTree(const std::vector<DeptNode>& nodes);

// A database text as JSON: its string, or null.
void AppendDbText(std::string& out, const DbText& value);

}  // namespace WexBiz
}  // namespace TorvikServer
