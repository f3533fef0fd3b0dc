// /imapp/depts on a small tenant: the exact reply, role visibility, the
// user's own branch, gzip, and the cache against change-record ids.
#include <gtest/gtest.h>

#include <thread>

#include "WexBizRig.h"

namespace e2e {
namespace biz {
namespace {

std::string envelope(const std::string& syncId, const std::string& data) {
  return "{\"method\":\"dept_info\",\"sync_id\":\"" + syncId + "\",\"error_code\":\"0\",\"data\":" + data + "}";
}

// D1 top; D2 below it (order NULL); D3 below D1 but inactive, with D4 below
// it; D5 below a department that does not exist; D6 with a NULL parent.
void smallTenant(WexBizRig& rig) {
  rig.addDept("D1", "", "总部", "1");
  rig.addDept("D2", "D1", "研发", "NULL");
  rig.addDept("D3", "D1", "停用", "3", 0);
  rig.addDept("D4", "D3", "停用之下", "4");
  rig.addDept("D5", "DX", "无上级", "5");
  rig.addDept("D6", "NULL", "空上级", "6");
  for (const char* u : {"u1", "u2", "u4", "u5"}) rig.addUser(u);
  rig.addUser("u3", 0);
  rig.place("u1", "D1", "张三", "5");
  rig.tenant.exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, USER_ORDER_ID) VALUES ('D2', 'u2', NULL, 1)");
  rig.place("u3", "D2", "停用的人");
  rig.place("u4", "D4", "李四");
  // The tests' own connection reads backslashes as escapes.
  rig.tenant.exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, USER_ORDER_ID) VALUES ('D2', 'u5', "
                  "'O\"Neil\\\\x', NULL)");
}

const char* const kSmallTree =
    "[{\"dept_id\":\"D1\",\"name\":\"总部\",\"order_id\":\"1\",\"users\":[{\"name\":\"张三\",\"userid\":\"u1\","
    "\"order_id\":\"5\",\"indept_id\":\"D1\"}],\"sub_dept\":[{\"dept_id\":\"D2\",\"name\":\"研发\",\"order_id\":[],"
    "\"users\":[{\"name\":null,\"userid\":\"u2\",\"order_id\":\"1\",\"indept_id\":\"D2\"},{\"name\":\"O\\\"Neil\\\\x\","
    "\"userid\":\"u5\",\"order_id\":null,\"indept_id\":\"D2\"}],\"sub_dept\":[]}]}]";

TEST(DeptTree, TheWholeTreeOfASmallTenant) {
  WexBizRig rig;
  smallTenant(rig);
  rig.startOrThrow();
  const auto reply = rig.get("/imapp/depts?uid=u1");
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("application/json", reply.header("content-type"));
  EXPECT_TRUE(reply.header("content-encoding").empty());
  EXPECT_EQ(envelope("0", kSmallTree), reply.body);
  // With visibility off every user gets that tree.
  EXPECT_EQ(envelope("0", kSmallTree), rig.get("/imapp/depts?uid=nobody").body);
}

TEST(DeptTree, GzipRepliesInflateToThePlainOne) {
  WexBizRig rig;
  smallTenant(rig);
  rig.startOrThrow();
  const std::string plain = rig.get("/imapp/depts?uid=u1").body;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "from the cache" : "freshly compressed");
    const auto reply = rig.get("/imapp/depts?uid=u1", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ("gzip", reply.header("content-encoding"));
    EXPECT_EQ(1u, reply.headerCount("content-encoding")) << "compressed once";
    EXPECT_EQ(round ? "application/json" : "text/html; charset=utf8", reply.header("content-type"));
    std::string inflated;
    ASSERT_TRUE(wextest::gunzip(reply.body, inflated));
    EXPECT_EQ(plain, inflated);
  }
  const auto deflate = rig.get("/imapp/depts?uid=u1", {{"Accept-Encoding", "deflate"}});
  EXPECT_TRUE(deflate.header("content-encoding").empty());
  EXPECT_EQ(plain, deflate.body);
}

TEST(DeptTree, TheCacheHoldsUntilTheChangeRecordIdMoves) {
  WexBizRig rig;
  smallTenant(rig);
  rig.setConfig("sync_list_id", "41");
  rig.startOrThrow();
  const std::string first = rig.get("/imapp/depts?uid=u1").body;
  EXPECT_EQ(envelope("41", kSmallTree), first);
  rig.addDept("D7", "", "新部门", "7");
  EXPECT_EQ(first, rig.get("/imapp/depts?uid=u1").body) << "a hit";
  EXPECT_TRUE(rig.waitLog("从缓存中取"));
  rig.setConfig("sync_list_id", "42");
  const std::string second = rig.get("/imapp/depts?uid=u1").body;
  EXPECT_NE(std::string::npos, second.find("\"sync_id\":\"42\"")) << second;
  EXPECT_NE(std::string::npos, second.find("{\"dept_id\":\"D7\",\"name\":\"新部门\",\"order_id\":\"7\",\"users\":[],"
                                           "\"sub_dept\":[]}"))
      << second;
}

// Role visibility on: R1 (u1's own role) sees D1 and D2; R2 (D2's role)
// sees D1; R9 is off.
void roleTenant(WexBizRig& rig) {
  smallTenant(rig);
  rig.setConfig("server_config", "16");
  rig.addRole("R1");
  rig.addRole("R2");
  rig.addRole("R9", 0);
  rig.addRoleMember("R1", "u1", 1);
  rig.addRoleMember("R2", "D2", 2);
  rig.addRoleMember("R9", "u4", 1);
  rig.addRoleAce("R1", "D1");
  rig.addRoleAce("R1", "D2");
  rig.addRoleAce("R2", "D1");
  rig.addRoleAce("R9", "D1");
  rig.addRoleAce("R9", "D2");
}

// What u2 sees with the roles of roleTenant: D1 alone.
const char* const kD1Only =
    "[{\"dept_id\":\"D1\",\"name\":\"总部\",\"order_id\":\"1\",\"users\":[{\"name\":\"张三\","
    "\"userid\":\"u1\",\"order_id\":\"5\",\"indept_id\":\"D1\"}],\"sub_dept\":[]}]";

TEST(DeptTree, RolesDecideWhatIsSeen) {
  WexBizRig rig;
  roleTenant(rig);
  rig.startOrThrow();
  EXPECT_EQ(envelope("0", kSmallTree), rig.get("/imapp/depts?uid=u1").body);
  // u2 has R2 through the department: D1 alone.
  EXPECT_EQ(envelope("0", kD1Only), rig.get("/imapp/depts?uid=u2").body);
  // u4's role is off: u4's own way up, D4 and D3 inactive, D1 without u4.
  EXPECT_EQ(envelope("0", "[{\"dept_id\":\"D1\",\"name\":\"总部\",\"order_id\":\"1\",\"users\":[],\"sub_dept\":[]}]"),
            rig.get("/imapp/depts?uid=u4").body);
}

TEST(DeptTree, UsersWithoutAVisibleTopLevelSeeOnlyTheirOwnBranch) {
  WexBizRig rig;
  smallTenant(rig);
  rig.setConfig("server_config", "17");
  rig.startOrThrow();
  // Same roles (only "1", which sees nothing), different departments: each
  // sees his own branch, with himself alone, also from the cache.
  const std::string u1Tree = envelope(
      "0", "[{\"dept_id\":\"D1\",\"name\":\"总部\",\"order_id\":\"1\",\"users\":[{\"name\":\"张三\",\"userid\":\"u1\","
           "\"order_id\":\"5\",\"indept_id\":\"D1\"}],\"sub_dept\":[]}]");
  const std::string u2Tree = envelope(
      "0", "[{\"dept_id\":\"D1\",\"name\":\"总部\",\"order_id\":\"1\",\"users\":[],\"sub_dept\":[{\"dept_id\":\"D2\","
           "\"name\":\"研发\",\"order_id\":[],\"users\":[{\"name\":null,\"userid\":\"u2\",\"order_id\":\"1\","
           "\"indept_id\":\"D2\"}],\"sub_dept\":[]}]}]");
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(u1Tree, rig.get("/imapp/depts?uid=u1").body);
    EXPECT_EQ(u2Tree, rig.get("/imapp/depts?uid=u2").body);
  }
}

TEST(DeptTree, TheWayUpEndsAtALoopOrAMissingParent) {
  WexBizRig rig;
  rig.setConfig("server_config", "16");
  rig.addDept("L1", "L2", "环一");
  rig.addDept("L2", "L1", "环二");
  rig.addDept("M1", "M404", "缺上级");
  rig.addUser("u8");
  rig.addUser("u9");
  rig.place("u8", "L1", "八");
  rig.place("u9", "M1", "九");
  rig.startOrThrow();
  EXPECT_EQ(envelope("0", "null"), rig.get("/imapp/depts?uid=u8").body);
  EXPECT_EQ(envelope("0", "null"), rig.get("/imapp/depts?uid=u9").body);
  EXPECT_EQ(envelope("0", "null"), rig.get("/imapp/depts?uid=nobody").body);
}

// A table that cannot be read while a tree is built: the request is
// answered 500 and nothing is cached, so the next request after the
// database recovered gets the whole tree, not a tree without users, a
// user's own branch, or the tree of no roles.
TEST(DeptTree, AFailedQueryIsAnswered500AndNeverCached) {
  struct Case {
    const char* table;
    bool roles;
    const char* uid;
    const char* tree;  // the reply once the table is back
  } cases[] = {
      {"hs_user_tree", false, "u1", kSmallTree},  // departments without their users
      {"hs_role_ace", true, "u1", kSmallTree},    // no department seen: the user's branch
      {"hs_role_member", true, "u1", kSmallTree},  // only the role every user has
      {"im_config", true, "u2", kD1Only},          // visibility unknown: not the whole tree
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    WexBizRig rig;
    if (c.roles) roleTenant(rig);
    else smallTenant(rig);
    rig.startOrThrow();
    const std::string away = std::string(c.table) + "_away";
    rig.tenant.exec("RENAME TABLE " + std::string(c.table) + " TO " + away);
    const auto failed = rig.get(std::string("/imapp/depts?uid=") + c.uid);
    rig.tenant.exec("RENAME TABLE " + away + " TO " + c.table);
    EXPECT_EQ(500, failed.status) << failed.body;
    EXPECT_EQ(std::string::npos, failed.body.find("dept_id")) << failed.body;
    for (const char* encoding : {"", "gzip"}) {
      SCOPED_TRACE(encoding);
      Headers headers;
      if (*encoding) headers.push_back({"Accept-Encoding", encoding});
      const auto reply = rig.get(std::string("/imapp/depts?uid=") + c.uid, headers);
      EXPECT_EQ(200, reply.status);
      std::string body = reply.body;
      if (*encoding) {
        ASSERT_TRUE(wextest::gunzip(reply.body, body));
      }
      EXPECT_EQ(envelope("0", c.tree), body);
    }
  }
}

TEST(DeptTree, ACachedTreeIsStillServedWhileATableCannotBeRead) {
  WexBizRig rig;
  smallTenant(rig);
  rig.startOrThrow();
  EXPECT_EQ(envelope("0", kSmallTree), rig.get("/imapp/depts?uid=u1").body);
  rig.tenant.exec("RENAME TABLE hs_user_tree TO hs_user_tree_away");
  const auto reply = rig.get("/imapp/depts?uid=u2");
  rig.tenant.exec("RENAME TABLE hs_user_tree_away TO hs_user_tree");
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(envelope("0", kSmallTree), reply.body) << "the tree of the same key, from the cache";
}

TEST(DeptTree, ConcurrentRequestsOfOneKeyGetOneTree) {
  WexBizRig rig;
  smallTenant(rig);
  rig.startOrThrow();
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    threads.emplace_back([&, i] { bodies[i] = wextest::curlRequest("GET", rig.url("/imapp/depts?uid=u1")).body; });
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ(envelope("0", kSmallTree), b);
  rig.stop();
  const std::string log = rig.logText();
  EXPECT_EQ(1u, wextest::occurrences(log, "全量接口请求结束")) << "built once";
}

}  // namespace
}  // namespace biz
}  // namespace e2e
