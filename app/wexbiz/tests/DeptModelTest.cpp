/*
 * Checks the JSON text that SuperCategoryTree writes from a flat list of departments. node()
 * builds the input and leaf() the text expected for it, both naming a department "n" plus its id,
 * so a whole tree can be written as nested leaf() calls and compared exactly.
 */
#include "DeptModel.h"

#include <gtest/gtest.h>

using namespace TorvikServer::WexBiz;

namespace {

// An empty parent text with null unset puts the department at the top level; parentNull makes the
// other case, which does not count as top level.
DeptNode node(const std::string& id, const std::string& parent, bool parentNull = false) {
  DeptNode n;
  n.deptId = id;
  n.parentId.text = parent;
  n.parentId.null = parentNull;
  n.name.text = "n" + id;
  n.orderId.null = true;
  return n;
}

// The null order id that node() sets comes out as an empty array here, unlike a user's null order
// id, which is written as null.
std::string leaf(const std::string& id, const std::string& sub = "") {
  return "{\"dept_id\":\"" + id + "\",\"name\":\"n" + id + "\",\"order_id\":[],\"users\":[],\"sub_dept\":[" + sub +
         "]}";
}

TEST(SuperCategoryTree, TopLevelDownInNodeOrder) {
  EXPECT_FALSE(SuperCategoryTree({}));
  EXPECT_FALSE(SuperCategoryTree({node("A", "X"), node("B", "", true)})) << "nothing at the top";
  // F names a parent Z that is not in the list, so it is left out. D comes before E because B's
  // branch is finished before A's next child.
  const auto tree = SuperCategoryTree(
      {node("A", ""), node("B", "A"), node("C", ""), node("D", "B"), node("E", "A"), node("F", "Z")});
  ASSERT_TRUE(tree);
  EXPECT_EQ("[" + leaf("A", leaf("B", leaf("D")) + "," + leaf("E")) + "," + leaf("C") + "]", *tree);
}

TEST(SuperCategoryTree, ADepartmentIsWrittenOnceAtMost) {
  // An empty id under the empty parent is its own child: written once,
  // with the other top-level department below it.
  const auto self = SuperCategoryTree({node("", ""), node("K", "")});
  ASSERT_TRUE(self);
  EXPECT_EQ("[" + leaf("", leaf("K")) + "]", *self);
}

TEST(SuperCategoryTree, DeepChainsNeedNoRecursion) {
  std::vector<DeptNode> nodes{node("0", "")};
  for (int i = 1; i < 200000; ++i) nodes.push_back(node(std::to_string(i), std::to_string(i - 1)));
  const auto tree = SuperCategoryTree(nodes);
  ASSERT_TRUE(tree);
  EXPECT_EQ(0u, tree->find("[{\"dept_id\":\"0\""));
  std::string tail = "[";
  // Each level ends with "]}" for its sub_dept array and its object, and one more "]" closes the
  // list: 400001 characters in all.
  for (int i = 0; i < 200000; ++i) tail += "]}";
  tail += "]";
  ASSERT_GT(tree->size(), tail.size());
  EXPECT_TRUE(tree->compare(tree->size() - tail.size(), tail.size(), tail) == 0) << "every level closed";
}

TEST(SuperCategoryTree, UsersAndNullValues) {
  DeptNode n = node("A", "");
  n.name.null = true;
  n.orderId = {"3", false};
  DeptUser u;
  u.name = {"Li \"x\"", false};
  u.userid = {"u1", false};
  u.orderId = {"", true};
  u.indeptId = {"a", false};
  n.users = {u};
  EXPECT_EQ("[{\"dept_id\":\"A\",\"name\":null,\"order_id\":\"3\",\"users\":[{\"name\":\"Li \\\"x\\\"\",\"userid\":"
            "\"u1\",\"order_id\":null,\"indept_id\":\"a\"}],\"sub_dept\":[]}]",
            *SuperCategoryTree({n}));
}

}  // namespace
