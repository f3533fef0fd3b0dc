// The choice of a file server: by root departments from app.conf, and by
// areas from the system setting server_area.
#include <gtest/gtest.h>

#include "WexBizRig.h"

namespace e2e {
namespace biz {
namespace {

// Starts the service on a small department tree, server settings and system settings, and compares
// whole reply bodies of its two file address endpoints. The fixture seeds everything before the
// start. Two tests then walk through tables of queries, and the last one changes system settings
// while the service runs and asks again. Expected bodies come from two small builders, so the
// order and spelling of the JSON fields are checked along with the addresses.
std::string ok(const std::string& ip, const std::string& port) {
  return "{\"error_code\":\"1\",\"ip\":\"" + ip + "\",\"port\":\"" + port + "\",\"error_msg\":\"\"}";
}
// A refusal keeps all four fields, with ip and port empty. The message is pasted in without JSON
// escaping, so a message given here must hold no double quote or backslash; the single quotes of
// the SQL case are fine.
std::string refused(const std::string& message) {
  return "{\"error_code\":\"0\",\"ip\":\"\",\"port\":\"\",\"error_msg\":\"" + message + "\"}";
}

class FileAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    // A1 lies below A and names A in its last argument, so s1 in A1 and s2 in A share a root. N
    // has the text NULL there, and its user n1 is answered as having no department.
    rig.addDept("A", "", "A", "1", 1, "A");
    rig.addDept("A1", "A", "A1", "1", 1, "A");
    rig.addDept("B", "", "B", "1", 1, "B");
    rig.addDept("C", "", "C", "1", 1, "C");
    rig.addDept("N", "", "N", "1", 1, "NULL");
    for (const char* u : {"s1", "s2", "r1", "c1", "n1"}) rig.addUser(u);
    rig.place("s1", "A1", "s1");
    rig.place("s2", "A", "s2");
    rig.place("r1", "B", "r1");
    rig.place("c1", "C", "c1");
    rig.place("n1", "N", "n1");
    // The key suffix is the root department; the plain keys hold the inner address and the _out_
    // keys the outer one. C has no keys on purpose, which gives c1 its empty answer.
    rig.conf["ip_server"] = {{"ip_A", "10.0.0.1"},    {"port_A", "9001"},    {"ip_out_A", "1.1.1.1"},
                             {"port_out_A", "8001"},  {"ip_B", "10.0.0.2"},  {"port_B", "9002"},
                             {"ip_out_B", "2.2.2.2"}, {"port_out_B", "8002"}};
    // Used when sender and receiver have different roots and the login address is inner.
    rig.conf["center_server"] = {{"ip", "10.0.0.9"}, {"port", "9009"}};
    rig.setSysConfig("server_map",
                     "[{\"server_type\":\"2\",\"login_server\":\"1.2.3.4:6661\",\"web_server\":\"w\"},"
                     "{\"server_type\":\"1\",\"login_server\":\"10.0.0.100:6661\"}]");
    rig.setSysConfig(
        "server_area",
        "[{\"server_area\":\"north\",\"data\":[{\"server_type\":\"1\",\"login_server\":\"10.0.0.100:6661\","
        "\"file_server\":\"10.0.0.12:9000\"},{\"server_type\":\"2\",\"login_server\":\"1.2.3.4:6661\","
        "\"file_server\":\"1.2.3.5:9000\"}]},"
        "{\"server_area\":\"south\",\"data\":[{\"server_type\":\"1\",\"login_server\":\"10.1.0.100:6661\","
        "\"file_server\":\"10.0.0.1:7000\"},{\"server_type\":\"1\",\"login_server\":\"10.1.0.100:6661\","
        "\"file_server\":\"10.1.0.2:7001\"},{\"server_type\":\"2\",\"login_server\":\"5.5.5.5:6661\","
        "\"file_server\":\"[::1]:7002\"}]}]");
    // The only stored file, so fileid=F-1 passes and F-2 is refused.
    rig.tenant.exec("INSERT INTO im_fileinfo (GID, FileGUID) VALUES ('g1', 'F-1')");
    rig.startOrThrow();
  }
  WexBizRig rig;
};

TEST_F(FileAddress, ByRootDepartments) {
  const std::string inner = "10.0.0.100:6661", outer = "1.2.3.4:6661";
  struct Case {
    std::string query, expected;
  } cases[] = {
      {"sender_id=s1&receiver_id=s2&server_type=3&login_address=" + inner, ok("10.0.0.1", "9001")},
      {"sender_id=s1&receiver_id=s2&server_type=3&login_address=" + outer, ok("1.1.1.1", "8001")},
      {"sender_id=s1&receiver_id=r1&server_type=3&login_address=" + inner, ok("10.0.0.9", "9009")},
      {"sender_id=s1&receiver_id=r1&server_type=3&login_address=" + outer, ok("1.1.1.1", "8001")},
      {"sender_id=s1&receiver_id=r1&login_address=" + inner, ok("10.0.0.9", "9009")},
      {"sender_id=s1&receiver_id=r1&server_type=1&login_address=" + inner, ok("10.0.0.1", "9001")},
      {"sender_id=s1&receiver_id=r1&server_type=1&login_address=" + outer, ok("1.1.1.1", "8001")},
      {"sender_id=s1&receiver_id=r1&server_type=2&login_address=" + inner, ok("10.0.0.2", "9002")},
      {"sender_id=s1&receiver_id=r1&server_type=2&login_address=" + outer, ok("2.2.2.2", "8002")},
      {"sender_id=s1&receiver_id=r1&server_type=7&login_address=" + outer, ok("", "")},
      // Only the exact outer address counts as outer.
      {"sender_id=s1&receiver_id=s2&server_type=3&login_address=1.2.3.4", ok("10.0.0.1", "9001")},
      // A root without settings gives empty fields, not an error.
      {"sender_id=c1&receiver_id=c1&server_type=3", ok("", "")},
      {"receiver_id=s2", refused("sender_id 为空")},
      {"sender_id=s1", refused("receiver_id 为空")},
      {"sender_id=nobody&receiver_id=s2", refused("nobody没有对应的部门")},
      {"sender_id=s1&receiver_id=n1", refused("n1没有对应的部门")},
      {"sender_id=s1'%20OR%20'1'%3D'1&receiver_id=s2", refused("s1' OR '1'='1没有对应的部门")},
  };
  // The query is printed on a mismatch, since the bodies alone do not tell which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.expected, rig.get("/file_server_address?" + c.query).body) << c.query;
}

TEST_F(FileAddress, ByAreasMatchingWholeAddresses) {
  struct Case {
    std::string query, expected;
  } cases[] = {
      // 10.0.0.1 is south's file server, never north's 10.0.0.12:9000; of
      // two entries of the login server the later wins.
      {"file_server_address=10.0.0.1&login_address=10.1.0.100", ok("10.1.0.2", "7001")},
      {"file_server_address=10.0.0.1:7000&login_address=10.1.0.100:6661", ok("10.1.0.2", "7001")},
      {"file_server_address=10.0.0.12:9000&login_address=1.2.3.4:6661", ok("1.2.3.5", "9000")},
      {"file_server_address=10.0.0.12&login_address=9.9.9.9", ok("1.2.3.5", "9000")},
      {"file_server_address=10.0.0.12:9001&login_address=1.2.3.4", refused("无法获取 文件ip 所在的地区")},
      {"file_server_address=10.0.0&login_address=1.2.3.4", refused("无法获取 文件ip 所在的地区")},
      // No entry of that login server: the last outer one, whose IPv6
      // address does not split into two pieces.
      {"file_server_address=10.0.0.1&login_address=10.1.0", refused("切割 ip:端口 失败[::1]:7002")},
      {"file_server_address=10.0.0.12&login_address=1.2.3.4&fileid=F-1", ok("1.2.3.5", "9000")},
      {"file_server_address=10.0.0.12&login_address=1.2.3.4&fileid=F-2", refused("文件不存在")},
      {"login_address=1.2.3.4", refused("file_server_address 为空")},
      {"file_server_address=10.0.0.12", refused("login_address 为空")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, rig.get("/choose_file_server_address?" + c.query).body) << c.query;
}

// The service is not restarted between the steps, so each request has to see the setting as it is
// then.
TEST_F(FileAddress, AreaSettingsThatCannotBeUsed) {
  const std::string query = "/choose_file_server_address?file_server_address=10.0.0.12&login_address=1.2.3.4";
  rig.setSysConfig("server_area", "");
  EXPECT_EQ(refused("cfg_data 为空 "), rig.get(query).body);
  rig.setSysConfig("server_area", "{not json");
  // The fixed part before the message takes 49 bytes, so the 50 compared bytes reach one byte into
  // the message. The rest of the text is left open, and find must return 0, so the body has to
  // begin this way.
  EXPECT_EQ(0u, rig.get(query).body.find(refused("json初始化失败 ").substr(0, 50))) << rig.get(query).body;
  // A missing row is answered differently from a row with an empty value.
  rig.system.exec("DELETE FROM sys_config WHERE CFG_NAME = 'server_area'");
  EXPECT_EQ(refused("获取login_server 错误 error: no row found config: <nil>"), rig.get(query).body);
  // A broken server_map only makes every login address inner.
  rig.setSysConfig("server_map", "[1,2");
  EXPECT_EQ(ok("10.0.0.1", "9001"),
            rig.get("/file_server_address?sender_id=s1&receiver_id=s2&login_address=1.2.3.4:6661").body);
}

}  // namespace
}  // namespace biz
}  // namespace e2e
