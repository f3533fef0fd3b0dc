// Two tenants on one group server, the second's database reached through a
// relay that can hang (a black hole): the second tenant's group messages in
// the stage when it hangs are answered 501 after the statements' time-out
// and leave no file, row or notice, while the first tenant's sends keep
// their replies and 804s; once the database answers, the second stores again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "GroupServerRig.h"
#include "common/StorePaths.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/SystemRows.h"
#include "HangingTenant.h"

namespace groupe2e {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSecond = "T2";

// The frames of the one login link in arrival order: a wait takes the
// first that matches and keeps the others for later waits.
class Inbox {
 public:
  explicit Inbox(FrameClient& link) : link_(link) {}
  template <typename Match>
  RequestPtr take(Match match, Millis limit) {
    for (auto it = seen_.begin(); it != seen_.end(); ++it)
      if (match(**it)) {
        RequestPtr found = *it;
        seen_.erase(it);
        return found;
      }
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      RequestPtr r = link_.read(left);
      if (!r) return nullptr;
      if (match(*r)) return r;
      seen_.push_back(r);
    }
  }
  RequestPtr reply(uint32_t sequence, Millis limit) {
    return take([&](const nio::RequestBuffer& r) { return r.command_ == 419 && r.sequence_ == sequence; }, limit);
  }
  RequestPtr notice(const std::string& msgId, Millis limit) {
    return take(
        [&](const nio::RequestBuffer& r) {
          return r.command_ == 804 && r.params_.size() > 2 && r.params_[2] == msgId && header(r, "_userid_") == "m1";
        },
        limit);
  }

 private:
  FrameClient& link_;
  std::vector<RequestPtr> seen_;
};

class GroupTenantStallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hung = new e2e::HangingTenant("gtwo", "gstall-gate");
    relay = &hung->relay;
    second = &hung->database;
    BackendRigOptions o;
    o.env = {hung->storeGateEnv()};
    o.systemIniOverrides = hung->systemIniOverrides();
    rig = new GroupServerRig(std::move(o));
    rig->system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" +
                     SqlQuoted(kSecond) + ", 'Tenant two', " + SqlQuoted(second->name()) + ", 1)");
    for (const wextest::TestDatabase* tenant : std::vector<const wextest::TestDatabase*>{&rig->tenant, second}) {
      wextest::addGroupRow(*tenant, "G1", "Team", "1", "owner");
      wextest::addGroupMembers(*tenant, "G1", {"snd", "m1"});
    }
    try {
      rig->start();
      link = rig->link("2", "LoginE2E").release();
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  static void TearDownTestSuite() {
    hung->relay.resume();
    delete link;
    delete rig;
    delete hung;
  }
  void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }
  void TearDown() override { hung->reset(); }

  static void openGate() { hung->openGate(); }
  static void closeGate() { hung->closeGate(); }

  static void send(const std::string& tenant, const std::string& msgId, uint32_t sequence) {
    link->send(frame(419, {"G1"},
                     {{"_ssid_", tenant}, {"_userid_", "snd"}, {"_platform_", "1"}, {"_username_", "Name snd"},
                      {"MsgID", msgId}},
                     "body " + msgId, sequence));
  }
  // The first tenant's road (its pool's connections, its group's members)
  // is made before a hang, so the tight bounds during it measure the other
  // tenant's hang, not a first connect on a busy machine.
  static void warmFirstTenant(Inbox& inbox, uint32_t sequence) {
    const std::string id = "A-WARM-" + std::to_string(sequence);
    send(kTenant, id, sequence);
    auto warm = inbox.reply(sequence, Millis(10000));
    ASSERT_TRUE(warm);
    ASSERT_EQ("0", codeOf(warm)) << "the first tenant stores";
    ASSERT_TRUE(inbox.notice(id, Millis(5000)));
  }
  static std::string msgFile(const std::string& tenant, const std::string& msgId) {
    return rig->dataPath() + "/" + TorvikServer::WexCommon::MessageFolderOfToday(tenant) + "/" + msgId + ".msg";
  }
  static std::string noticeFile(const std::string& tenant, const std::string& msgId) {
    return TorvikServer::WexCommon::NoticeFolder(rig->dataPath(), tenant, "m1", "pc") + "/" + msgId + ".nte";
  }

  inline static e2e::HangingTenant* hung = nullptr;
  inline static wextest::TcpRelay* relay = nullptr;
  inline static wextest::TestDatabase* second = nullptr;
  inline static GroupServerRig* rig = nullptr;
  inline static FrameClient* link = nullptr;
  inline static std::string startError;
};

TEST_F(GroupTenantStallTest, ATenantWhoseDatabaseHangsHoldsOnlyItsOwnGroupMessages) {
  Inbox inbox(*link);
  send(kSecond, "B-WARM", 1);
  auto warm = inbox.reply(1, Millis(10000));
  ASSERT_TRUE(warm);
  ASSERT_EQ("0", codeOf(warm)) << "the second tenant stores while its database answers";
  ASSERT_TRUE(inbox.notice("B-WARM", Millis(5000)));
  warmFirstTenant(inbox, 2);

  // The second tenant's sends are in the stage, their files written, when
  // its database stops answering.
  closeGate();
  for (uint32_t i = 0; i < 3; ++i) send(kSecond, "B-HUNG-" + std::to_string(i), 100 + i);
  ASSERT_TRUE(wextest::waitUntil([] {
    for (int i = 0; i < 3; ++i)
      if (!fs::exists(noticeFile(kSecond, "B-HUNG-" + std::to_string(i)))) return false;
    return true;
  }));
  relay->hold();
  openGate();
  for (uint32_t i = 0; i < 10; ++i) {
    const std::string id = "A-FREE-" + std::to_string(i);
    send(kTenant, id, 200 + i);
    auto reply = inbox.reply(200 + i, Millis(1500));
    ASSERT_TRUE(reply) << id << " answered while the other tenant hangs";
    EXPECT_EQ("0", codeOf(reply)) << id;
    EXPECT_TRUE(inbox.notice(id, Millis(1500))) << id;
  }
  EXPECT_GT(relay->heldConnections(), 0u);

  // After the statements' time-out the stalled tenant's sender hears 501,
  // and nothing of those messages is left for anyone.
  for (uint32_t i = 0; i < 3; ++i) {
    auto reply = inbox.reply(100 + i, Millis(30000));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ("501", codeOf(reply)) << i;
  }
  relay->resume();
  for (int i = 0; i < 3; ++i) {
    const std::string id = "B-HUNG-" + std::to_string(i);
    EXPECT_FALSE(fs::exists(msgFile(kSecond, id))) << id;
    EXPECT_FALSE(fs::exists(noticeFile(kSecond, id))) << id;
    EXPECT_TRUE(second->query("SELECT GID FROM im_group_msg WHERE GID = " + SqlQuoted(id)).empty()) << id;
  }
  EXPECT_FALSE(inbox.notice("B-HUNG-0", Millis(300)));

  // Once the database answers again, the same send is stored.
  send(kSecond, "B-HUNG-0", 300);
  auto again = inbox.reply(300, Millis(20000));
  ASSERT_TRUE(again);
  EXPECT_EQ("0", codeOf(again));
  EXPECT_TRUE(inbox.notice("B-HUNG-0", Millis(5000)));
}

TEST_F(GroupTenantStallTest, LookupsOfAHungTenantDoNotFillTheHandlerPool) {
  // Each of the second tenant's sends asks its database who the group's
  // members are: more of them than the handler pool has threads, while it
  // hangs.
  Inbox inbox(*link);
  constexpr uint32_t kStalled = 120;
  warmFirstTenant(inbox, 999);
  relay->hold();
  for (uint32_t i = 0; i < kStalled; ++i) send(kSecond, "B-MANY-" + std::to_string(i), 1000 + i);
  for (uint32_t i = 0; i < 10; ++i) {
    const std::string id = "A-BESIDE-" + std::to_string(i);
    send(kTenant, id, 2000 + i);
    auto reply = inbox.reply(2000 + i, Millis(1500));
    ASSERT_TRUE(reply) << id << " answered while the other tenant's lookups hang";
    EXPECT_EQ("0", codeOf(reply)) << id;
    EXPECT_TRUE(inbox.notice(id, Millis(1500))) << id;
  }
  // The stalled tenant's senders hear 501, none 201 or 912 (which would
  // say the id is taken or the sender no member).
  for (uint32_t i = 0; i < kStalled; ++i) {
    auto reply = inbox.reply(1000 + i, Millis(30000));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ("501", codeOf(reply)) << i;
  }
  relay->resume();
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        send(kSecond, "B-MANY-0", 3000);
        auto again = inbox.reply(3000, Millis(20000));
        return again && codeOf(again) == "0";
      },
      Millis(20000)));
  EXPECT_TRUE(inbox.notice("B-MANY-0", Millis(5000)));
}

}  // namespace
}  // namespace groupe2e
