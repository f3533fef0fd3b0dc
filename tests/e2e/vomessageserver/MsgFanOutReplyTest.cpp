// A 605 to a department of 50,000 held in the stage (at its key's test gate,
// its files written) while a member of that department receives a stream
// of 601s: no fan-out holds another message's reply or its notice, and the
// 605 is answered once it leaves the gate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "FlowRig.h"
#include "core/TempDir.h"

namespace msge2e {
namespace {

std::size_t department() {
  const char* n = std::getenv("WEX_TEST_DEPARTMENT");
  return n ? std::stoul(n) : 50000;
}

TEST(MsgFanOutReplyTest, A605ToFiftyThousandHoldsNoReplyOfAStreamToOneOfThem) {
  // The data folder, with the 100,000 notice files, in memory where the
  // machine has it: what the test shows is the order of the answers, not
  // the disk's speed at making and removing them.
  std::unique_ptr<wextest::TempDir> data;
  if (::access("/dev/shm", W_OK) == 0) {
    const char* was = std::getenv("TMPDIR");
    const std::string before = was ? was : "";
    ::setenv("TMPDIR", "/dev/shm", 1);
    data = std::make_unique<wextest::TempDir>("fanoutdata");
    if (was) ::setenv("TMPDIR", before.c_str(), 1);
    else ::unsetenv("TMPDIR");
  } else {
    data = std::make_unique<wextest::TempDir>("fanoutdata");
  }
  wextest::TempDir gate("fanoutgate");
  const std::string gatePath = gate.path() + "/open";
  FlowOptions o;
  o.loginServer = false;
  o.messages.env = {"WEX_TEST_KEY_GATE=" + gatePath + "|MASS-50K"};
  o.messages.extraSettings = {{"DataPath", data->path()}};
  FlowRig rig(o);
  for (std::size_t i = 0, n = department(); i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "m%05zu", i);
    rig.directory.addUser(id, "D1");
  }
  rig.start();
  auto link = rig.loginLink();
  link->send(frame(605, {"Wex_Dept:D1"}, identity("alice", "1", {{"MsgID", "MASS-50K"}, {"MsgType", "0"}}),
                   "one for all", 1));
  ASSERT_TRUE(rig.messages->logged("a batch of the gated key waits at the test gate", Millis(120000)))
      << "the 605's files written, its commit held";

  // bob's stream to m00001, a member of the department.
  for (uint32_t i = 0; i < 30; ++i) {
    const std::string id = "STREAM-" + std::to_string(i);
    link->send(frame(601, {"m00001@T1", "Name m00001"}, identity("bob", "1", {{"MsgID", id}, {"MsgType", "0"}}),
                     "body " + id, 100 + i));
    auto reply = link->next(601, Millis(10000), [i](const nio::RequestBuffer& r) { return r.sequence_ == 100 + i; });
    ASSERT_TRUE(reply) << id << " answered while the 605 is held";
    EXPECT_EQ(0, reply->flag_) << id << " " << (reply->params_.empty() ? "" : reply->params_[0]);
    EXPECT_TRUE(link->next(800, Millis(10000), [id](const nio::RequestBuffer& r) {
      return !r.params_.empty() && r.params_[0] == id && header(r, "_userid_") != "bob";
    })) << id << " delivered to its receiver";
  }
  EXPECT_FALSE(link->next(605, Millis(100))) << "the 605 is still held";
  std::ofstream(gatePath) << "open";
  auto mass = link->next(605, Millis(60000));
  ASSERT_TRUE(mass);
  EXPECT_EQ(0, mass->flag_);
}

}  // namespace
}  // namespace msge2e
