/*
 * Reads a tenant's departments, users and roles from the database and writes the departments as a
 * JSON tree. GetDeptNodes loads departments and placements into a flat list, which
 * SuperCategoryTree turns into nested JSON. The selects go through query(), which logs a failure
 * and sets failed_; the methods then return what they have so far, so a caller has to ask failed()
 * before it uses a result.
 */
#include "DeptModel.h"

#include <set>
#include <unordered_map>

#include "BizLog.h"
#include "BizText.h"
#include "HttpReply.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexBiz {

using WexCommon::SqlQuoted;

namespace {

// The selects put "X IS NULL" right behind column X, so column(row, 3) takes the text from row[3]
// and the NULL mark from row[4] being "1".
DbText column(const DBIO::Row& row, std::size_t value) {
  DbText t;
  if (value < row.size()) t.text = row[value];
  t.null = value + 1 < row.size() && row[value + 1] == "1";
  return t;
}

}  // namespace

void AppendDbText(std::string& out, const DbText& value) {
  if (value.null) out += "null";
  else AppendJsonString(out, value.text);
}

bool DeptModel::query(const std::string& sql, DBIO::Rows& rows, const char* failureText, bool withSql) {
  std::string error;
  if (BizModel::Query(model_.saas(), sql, rows, &error)) return true;
  if (withSql) LogError(failureText, error, sql);
  else LogError(failureText, error);
  failed_ = true;
  return false;
}

std::vector<std::string> DeptModel::GetRoleIdIdByEmpId(const std::string& empId, const std::string& empType) {
  DBIO::Rows rows;
  std::vector<std::string> roles;
  // The conditions on m drop roles without a matching member, so the LEFT JOIN gives the same rows
  // as an inner join.
  if (!query("select  r.role_id from hs_role r LEFT JOIN hs_role_member m on r.role_id=m.ROLE_ID  "
             "where m.emp_type=" + SqlQuoted(empType) + " and r.ROLE_STATUS=1 and m.EMP_ID=" + SqlQuoted(empId),
             rows, "%1%"))
    return roles;
  for (const auto& row : rows)
    if (!row.empty()) roles.push_back(row[0]);
  return roles;
}

std::optional<std::string> DeptModel::GetDeptIdByUserId(const std::string& userId) {
  DBIO::Rows rows;
  // Nothing is returned both after a failed query and for a user without a placement; the first
  // case alone sets failed_.
  if (!query("select dept_id from hs_user_tree where user_id = " + SqlQuoted(userId), rows,
             "通过userid 获取其部门id sql 错误 %1%"))
    return std::nullopt;
  LogDebug("部门id 数量为 %1%", rows.size());
  if (rows.empty() || rows[0].empty()) {
    LogDebug("无法获取 deptid");
    return std::nullopt;
  }
  return rows[0][0];
}

std::vector<std::string> DeptModel::GetRoleIdByUserId(const std::string& userId) {
  std::vector<std::string> roles{"1"};
  for (auto& r : GetRoleIdIdByEmpId(userId, "1")) roles.push_back(std::move(r));
  const auto dept = GetDeptIdByUserId(userId);
  if (!dept || dept->empty()) return roles;
  for (auto& r : GetRoleIdIdByEmpId(*dept, "2")) roles.push_back(std::move(r));
  return roles;
}

bool DeptModel::IsOnRoleMangeMenet() { return IsOnRoleMangeMenet(model_.GetConfig("server_config")); }

bool DeptModel::IsOnRoleMangeMenet(const std::string& text) {
  int64_t flags = 0;
  // Text that is no whole number, the empty text included, counts as 0 and so leaves role
  // management off. "16" and "17" have bit 0x10 and turn it on; "15" does not.
  if (!WholeNumber(text, flags)) {
    LogError("serverConfig 转 整数出错: %1%", text);
    flags = 0;
  }
  if (flags & 0x10) {
    LogDebug("角色管理开启");
    return true;
  }
  LogDebug("角色管理未开启");
  return false;
}

std::vector<std::string> DeptModel::GetDeptidByRoleId(const std::vector<std::string>& roleIds) {
  std::vector<std::string> ids;
  // SqlInList needs at least one value: "IN ()" is not valid SQL.
  if (roleIds.empty()) return ids;
  LogDebug("instr : %1%", JoinedList(roleIds));
  DBIO::Rows rows;
  if (!query("SELECT emp_id FROM hs_role_ace WHERE role_id" + SqlInList(roleIds), rows, "通过角色id获取部门id %1%"))
    return ids;
  for (const auto& row : rows)
    if (!row.empty()) ids.push_back(row[0]);
  LogDebug("通过角色id 获取到的部门数 %1%", ids.size());
  return ids;
}

std::vector<DeptNode> DeptModel::GetDeptNodes(const std::vector<std::string>* ids,
                                              const std::string& userFilter) {
  std::vector<DeptNode> nodes;
  // A null ids means no restriction, while an empty list means no department at all; mixing them
  // up would show the whole tree to a user whose roles see nothing.
  if (ids && ids->empty()) return nodes;
  std::string sql =
      "SELECT dept_id, dept_parent_id, dept_parent_id IS NULL, dept_name, dept_name IS NULL, dept_order_id, "
      "dept_order_id IS NULL FROM hs_dept WHERE dept_status = 1";
  if (ids) sql += " AND dept_id" + SqlInList(*ids);
  DBIO::Rows rows;
  if (!query(sql, rows, "%1% sql: %2%", true)) return nodes;
  LogDebug("成功获取该角色能看到的部门信息");
  LogDebug(" 成功获取 部门 num : %1%", rows.size());
  nodes.reserve(rows.size());
  // Placements name their department in any case, as the database compares.
  std::unordered_map<std::string, std::size_t> byId;
  std::vector<std::string> found;
  for (const auto& row : rows) {
    if (row.size() < 7) continue;
    DeptNode node;
    node.deptId = row[0];
    node.parentId = column(row, 1);
    node.name = column(row, 3);
    node.orderId = column(row, 5);
    // Holds the node's index rather than a pointer, taken before the push_back below so that it is
    // the place the node is about to get.
    byId.emplace(WexCommon::ToUpperCopy(node.deptId), nodes.size());
    found.push_back(node.deptId);
    nodes.push_back(std::move(node));
  }
  // Past this point found has at least one entry, which the IN list of the second query needs.
  if (nodes.empty()) return nodes;
  // Every placement of an active user in one query: the rows that one query
  // per department would give, in the order they were placed.
  std::string users =
      "SELECT t.DEPT_ID, t.USER_NAME, t.USER_NAME IS NULL, t.USER_ID, t.USER_ID IS NULL, t.USER_ORDER_ID, "
      "t.USER_ORDER_ID IS NULL FROM hs_user_tree t JOIN hs_user u ON u.USER_ID = t.USER_ID WHERE "
      "u.USER_STATUS = 1";
  if (ids) users += " AND t.DEPT_ID" + SqlInList(found);
  if (userFilter != "0") users += " AND t.USER_ID = " + SqlQuoted(userFilter);
  users += " ORDER BY t.TREE_ID";
  if (!query(users, rows, "%1%")) return nodes;
  for (const auto& row : rows) {
    if (row.size() < 7) continue;
    auto it = byId.find(WexCommon::ToUpperCopy(row[0]));
    // Without ids the second query covers placements in inactive departments too; they have no
    // node and are dropped here.
    if (it == byId.end()) continue;
    DeptUser user;
    user.indeptId.text = row[0];
    user.name = column(row, 1);
    user.userid = column(row, 3);
    user.orderId = column(row, 5);
    nodes[it->second].users.push_back(std::move(user));
  }
  LogDebug("成功把部门 转换数据结构");
  return nodes;
}

std::optional<std::string> DeptModel::GetDeptList(const std::vector<std::string>* ids,
                                                  const std::string& userFilter) {
  return SuperCategoryTree(GetDeptNodes(ids, userFilter));
}

std::vector<std::string> DeptModel::GetParentDeptByUserId(const std::string& userId) {
  std::vector<std::string> ids;
  const auto first = GetDeptIdByUserId(userId);
  if (!first) return ids;
  std::set<std::string> seen;
  std::string next = *first;
  for (;;) {
    DBIO::Rows rows;
    if (!query("select dept_id, dept_parent_id, dept_parent_id IS NULL from hs_dept where dept_id=" +
                   SqlQuoted(next),
               rows, "GetParentIdByDeptId %1%"))
      break;
    // A chain that ends at a department without a row, or comes back to one
    // it passed, ends there.
    if (rows.empty() || rows[0].size() < 3) break;
    const std::string& id = rows[0][0];
    // Ends a loop of parents: with A under B and B under A, the walk from A collects A and B, then
    // meets A again and stops.
    if (!seen.insert(WexCommon::ToUpperCopy(id)).second) break;
    ids.push_back(id);
    if (rows[0][2] == "1" || rows[0][1].empty()) break;
    next = rows[0][1];
  }
  return ids;
}

std::optional<std::string> SuperCategoryTree(const std::vector<DeptNode>& nodes) {
  static const std::vector<std::size_t> kNone;
  std::unordered_map<std::string, std::vector<std::size_t>> children;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!nodes[i].parentId.null) children[nodes[i].parentId.text].push_back(i);
  // The top level is the list filed under the empty parent text. A department with a NULL parent
  // was not filed, so it is neither a root nor a child.
  auto roots = children.find(std::string());
  if (roots == children.end()) return std::nullopt;

  std::size_t users = 0;
  for (const auto& n : nodes) users += n.users.size();
  std::string out;
  out.reserve(nodes.size() * 96 + users * 96);
  std::vector<bool> written(nodes.size(), false);
  // Written without recursion, so no depth of departments can exhaust the
  // stack: each frame is one list of children being written.
  struct Frame {
    const std::vector<std::size_t>* kids;
    std::size_t next;
    bool any;
  };
  std::vector<Frame> stack{{&roots->second, 0, false}};
  out += '[';
  while (!stack.empty()) {
    // This reference is valid until the push_back at the end of the loop body, which may move the
    // frames; nothing may use f after that.
    Frame& f = stack.back();
    while (f.next < f.kids->size() && written[(*f.kids)[f.next]]) ++f.next;
    // The list is done: ']' closes it and '}' closes the department that owns it, which the
    // outermost list lacks. For A with the single child B the tail after B's "sub_dept":[ is
    // therefore ]} for B, ]} for A and ] for the whole.
    if (f.next == f.kids->size()) {
      stack.pop_back();
      out += ']';
      if (!stack.empty()) out += '}';
      continue;
    }
    const std::size_t i = (*f.kids)[f.next++];
    // Marked before its children are visited, so a department cannot turn up again below itself.
    // When two rows share a dept_id, the children go under the one written first and the other
    // gets an empty list.
    written[i] = true;
    if (f.any) out += ',';
    f.any = true;
    const DeptNode& n = nodes[i];
    out += "{\"dept_id\":";
    AppendJsonString(out, n.deptId);
    out += ",\"name\":";
    AppendDbText(out, n.name);
    out += ",\"order_id\":";
    if (n.orderId.null) out += "[]";
    else AppendJsonString(out, n.orderId.text);
    out += ",\"users\":[";
    for (std::size_t u = 0; u < n.users.size(); ++u) {
      const DeptUser& user = n.users[u];
      out += u ? ",{\"name\":" : "{\"name\":";
      AppendDbText(out, user.name);
      out += ",\"userid\":";
      AppendDbText(out, user.userid);
      out += ",\"order_id\":";
      AppendDbText(out, user.orderId);
      out += ",\"indept_id\":";
      AppendDbText(out, user.indeptId);
      out += '}';
    }
    out += "],\"sub_dept\":[";
    auto kids = children.find(n.deptId);
    // A department without children still gets a frame, over the static empty list, so that the
    // closing brackets are written in one place.
    stack.push_back({kids == children.end() ? &kNone : &kids->second, 0, false});
  }
  return out;
}

}  // namespace WexBiz
}  // namespace TorvikServer
