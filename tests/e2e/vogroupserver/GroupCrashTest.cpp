// Acknowledged means kept for group messages, under load through the real
// login and organisation servers: the group server killed (SIGKILL)
// mid-stream and started again, every message whose answer (419) the
// sender saw has its row and its notice files for every member, from which
// the members' next fetch (600) delivers it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "GroupServerRig.h"
#include "common/StorePaths.h"

namespace groupe2e {
namespace {

namespace fs = std::filesystem;

TEST(GroupCrashTest, AKilledServerLosesNoAcknowledgedMessage) {
  const std::vector<std::string> senders = {"s0", "s1", "s2", "s3"};
  std::vector<std::string> users = {"m0", "m1"};
  users.insert(users.end(), senders.begin(), senders.end());
  BackendRigOptions options;
  options.extraSettings = {{"LogLevel", "3"}};
  std::unique_ptr<GroupFront> suite;
  try {
    suite = std::make_unique<GroupFront>(options, false, users);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  GroupServerRig& rig = suite->group;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    rig.addGroup("G" + std::to_string(i), "Team");
    rig.addMembers("G" + std::to_string(i), {senders[i], "m0", "m1"});
  }

  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (const std::string& s : senders) clients.push_back(suite->client(s, "1"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < senders.size(); ++i) {
    threads.emplace_back([&, i] {
      uint32_t sequence = 0;
      while (!stopping) {
        const std::string id = "GKILL-" + senders[i] + "-" + std::to_string(++sequence);
        clients[i]->send(frame(419, {"G" + std::to_string(i)}, {{"MsgID", id}, {"MsgType", "0"}}, "load " + id, sequence));
        RequestPtr answer = next(*clients[i], 419, Millis(3000));
        if (answer && answer->flag_ == 0 && !answer->params_.empty() && answer->params_[0] == id) {
          std::lock_guard<std::mutex> hold(mutex);
          acknowledged.insert(id);
        }
      }
    });
  }
  auto count = [&] {
    std::lock_guard<std::mutex> hold(mutex);
    return acknowledged.size();
  };
  ASSERT_TRUE(wextest::waitUntil([&] { return count() >= 400; }, Millis(30000))) << count() << " acknowledged";
  rig.server->signal(SIGKILL);
  stopping = true;
  for (std::thread& t : threads) t.join();
  rig.launch();
  ASSERT_TRUE(rig.server->waitPort(rig.port) && rig.waitOutput("start OK")) << rig.report();

  std::set<std::string> rows;
  for (const std::string& id : rig.rows("SELECT GID FROM im_group_msg WHERE MSGSTATUS = 0")) rows.insert(id);
  std::vector<std::string> withoutRow, withoutNotice;
  for (const std::string& id : acknowledged) {
    if (!rows.count(id)) withoutRow.push_back(id);
    for (const char* member : {"m0", "m1"})
      for (const char* platform : {"pc", "mob"})
        if (!fs::exists(TorvikServer::WexCommon::NoticeFolder(rig.dataPath(), kTenant, member, platform) + "/" + id +
                        ".nte"))
          withoutNotice.push_back(id + " " + member + " " + platform);
  }
  EXPECT_TRUE(withoutRow.empty()) << withoutRow.size() << " acknowledged without a row, the first " << withoutRow.front();
  EXPECT_TRUE(withoutNotice.empty()) << withoutNotice.size() << " notices missing, the first " << withoutNotice.front();
}

}  // namespace
}  // namespace groupe2e
