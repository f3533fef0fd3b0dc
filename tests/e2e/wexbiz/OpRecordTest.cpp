// /api/dept/op_record: the change records after a client's id, in order,
// by type, limited by roles when the tenant asks for it.
#include <gtest/gtest.h>

#include "WexBizRig.h"

namespace e2e {
namespace biz {
namespace {

// Seeds change records out of order, for several roles and with unusable contents, then compares
// whole replies of the op_record endpoint. Each test starts the service itself, after any setting
// of its own, such as a lowest kept id or visibility by roles. The expected bodies take the
// client's id back as it was sent and put the current id, 8 here, into both sync_end_id and
// sync_id.
std::string reply(const std::string& begin, const std::string& current, const std::string& data,
                  const std::string& code = "0", const std::string& msg = "") {
  return "{\"method\":\"update_dep\",\"sync_begin_id\":\"" + begin + "\",\"sync_end_id\":\"" + current +
         "\",\"sync_id\":\"" + current + "\",\"error_code\":\"" + code + "\",\"error_msg\":\"" + msg +
         "\",\"data\":" + data + "}";
}

class OpRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.addUser("u1");
    rig.addRole("R1");
    rig.addRoleMember("R1", "u1", 1);
    // Id 5 is added before 3, so the order in the reply has to come from the ids, not from
    // insertion.
    rig.addRecord(5, "dept_op", "1", "{\"op\":\"add\",\"dept_id\":\"D5\"}");
    rig.addRecord(3, "dept_op", "1", "{\"zeta\":1,\"alpha\":[1,2],\"mid\":{\"y\":true,\"x\":null}}");
    rig.addRecord(4, "user_dept_op", "R1", "{\"user_id\":\"u1\"}");
    // The same change as the line before, for another role. The replies show it once, so records
    // that differ only by role are not repeated.
    rig.addRecord(4, "user_dept_op", "1", "{\"user_id\":\"u1\"}");
    rig.addRecord(6, "dept_op", "R2", "{\"secret\":\"R2 only\"}");
    // Leaves no trace in the replies, whereas the unreadable text of record 8 appears as an empty
    // object.
    rig.addRecord(7, "dept_op", "1", "NULL");
    rig.addRecord(8, "user_dept_op", "1", "not json");
    // The current id that each reply reports.
    rig.setConfig("sync_list_id", "8");
  }
  WexBizRig rig;
};

TEST_F(OpRecord, ChangesComeInOrderWithTheirKeysSorted) {
  rig.startOrThrow();
  // Visibility by roles is off here, so even the record for R2, which u1 does not have, is
  // included.
  const std::string all =
      "{\"dept_op\":[{\"alpha\":[1,2],\"mid\":{\"x\":null,\"y\":true},\"zeta\":1},{\"dept_id\":\"D5\",\"op\":\"add\"},"
      "{\"secret\":\"R2 only\"}],\"user_dept_op\":[{\"user_id\":\"u1\"},{}]}";
  EXPECT_EQ(reply("2", "8", all), rig.get("/api/dept/op_record?cur_sync_id=2&uid=u1").body);
  // A missing or unreadable id counts as 0.
  EXPECT_EQ(reply("", "8", all), rig.get("/api/dept/op_record?uid=u1").body);
  EXPECT_EQ(reply("x2", "8", all), rig.get("/api/dept/op_record?cur_sync_id=x2&uid=u1").body);
  // The client's own id is excluded: after 5 only records 6 to 8 can follow.
  EXPECT_EQ(reply("5", "8",
                  "{\"dept_op\":[{\"secret\":\"R2 only\"}],\"user_dept_op\":[{}]}"),
            rig.get("/api/dept/op_record?cur_sync_id=5&uid=u1").body);
  // Both lists stay present when nothing is new.
  EXPECT_EQ(reply("8", "8", "{\"dept_op\":[],\"user_dept_op\":[]}"),
            rig.get("/api/dept/op_record?cur_sync_id=8&uid=u1").body);
  // The id goes into SQL as a number only.
  EXPECT_EQ(reply("1 OR 1=1", "8", all),
            rig.get("/api/dept/op_record?cur_sync_id=1%20OR%201%3D1&uid=u1").body);
}

TEST_F(OpRecord, AnIdBelowTheLowestKeptMeansTheWholeTreeAgain) {
  // The limit itself is still accepted: 3 is refused, 4 is not, and a missing id counts as 0 and
  // is refused.
  rig.setConfig("sync_end_id", "4");
  rig.startOrThrow();
  const std::string tooOld = reply("3", "8", "[]", "1", "启始版本号不能低于最低版本号");
  EXPECT_EQ(tooOld, rig.get("/api/dept/op_record?cur_sync_id=3&uid=u1").body);
  EXPECT_EQ(reply("", "8", "[]", "1", "启始版本号不能低于最低版本号"), rig.get("/api/dept/op_record?uid=u1").body);
  EXPECT_NE(std::string::npos, rig.get("/api/dept/op_record?cur_sync_id=4&uid=u1").body.find("\"error_code\":\"0\""));
}

TEST_F(OpRecord, RolesLimitTheChangesWhenVisibilityIsByRoles) {
  // With this value the record for R2 disappears for u1, who has only R1.
  rig.setConfig("server_config", "16");
  rig.startOrThrow();
  EXPECT_EQ(reply("2", "8",
                  "{\"dept_op\":[{\"alpha\":[1,2],\"mid\":{\"x\":null,\"y\":true},\"zeta\":1},"
                  "{\"dept_id\":\"D5\",\"op\":\"add\"}],\"user_dept_op\":[{\"user_id\":\"u1\"},{}]}"),
            rig.get("/api/dept/op_record?cur_sync_id=2&uid=u1").body);
  // A user without roles of his own still sees what role "1" may.
  EXPECT_EQ(reply("4", "8", "{\"dept_op\":[{\"dept_id\":\"D5\",\"op\":\"add\"}],\"user_dept_op\":[{}]}"),
            rig.get("/api/dept/op_record?cur_sync_id=4&uid=u2").body);
}

TEST_F(OpRecord, GzipWhenAccepted) {
  rig.startOrThrow();
  // The uncompressed reply is the reference, so packing may not change a byte.
  const std::string plain = rig.get("/api/dept/op_record?cur_sync_id=2&uid=u1").body;
  const auto packed = rig.get("/api/dept/op_record?cur_sync_id=2&uid=u1", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ("gzip", packed.header("content-encoding"));
  std::string inflated;
  ASSERT_TRUE(wextest::gunzip(packed.body, inflated));
  EXPECT_EQ(plain, inflated);
}

}  // namespace
}  // namespace biz
}  // namespace e2e
