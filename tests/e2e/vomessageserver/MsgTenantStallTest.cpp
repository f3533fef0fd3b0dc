// Two tenants on one message server, the second's database reached
// through a relay that can hang (a black hole) or cut a connection right
// after its COMMIT passed: one tenant's stall holds none of the other's
// replies and notices, a stalled tenant's senders get 501 after the
// statements' time-out and then store again, and a commit of unknown
// outcome answers each message as what the database kept. With the
// commit held at the stage's test gate, no send is answered.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iostream>
#include <set>

#include "FlowRig.h"
#include "HangingTenant.h"

namespace msge2e {
namespace {

namespace fs = boost::filesystem;
constexpr const char* kSecond = "T2";

class MsgTenantStallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hung = new e2e::HangingTenant("mtwo", "stall-gate");
    relay = &hung->relay;
    second = &hung->database;
    second->exec("REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS, USER_DEPTID) VALUES "
                 "('ALICE', 'alice', 'Name alice', 1, 'D0'), ('BOB', 'bob', 'Name bob', 1, 'D0')");
    FlowOptions o;
    o.loginServer = false;
    o.messages.env = {hung->storeGateEnv()};
    o.messages.moreTenants = {{kSecond, second->name()}};
    o.messages.systemIniOverrides = hung->systemIniOverrides();
    rig = new FlowRig(std::move(o));
    try {
      rig->start();
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  static void TearDownTestSuite() {
    hung->relay.resume();
    delete rig;
    delete hung;
  }
  void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }
  void TearDown() override {
    if (HasFailure() && rig && rig->messages)
      std::cerr << "--- message server log ---\n" << rig->messages->logText() << "\n";
    hung->reset();
  }

  static void openGate() { hung->openGate(); }
  static void closeGate() { hung->closeGate(); }

  static std::map<std::string, std::string> of(const std::string& tenant, const std::string& user,
                                               const std::string& msgId) {
    return {{"_ssid_", tenant}, {"_userid_", user}, {"_platform_", "1"}, {"_username_", "Name " + user},
            {"MsgID", msgId},   {"MsgType", "0"}};
  }
  static void send(KeepingClient& link, const std::string& tenant, const std::string& msgId, uint32_t sequence) {
    link.send(frame(601, {"bob@" + tenant, "Name bob"}, of(tenant, "alice", msgId), "body " + msgId, sequence));
  }
  static RequestPtr replyTo(KeepingClient& link, uint32_t sequence, Millis limit = Millis(20000)) {
    return link.next(601, limit, [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  }
  static RequestPtr noticeOf(KeepingClient& link, const std::string& msgId, Millis limit = Millis(5000)) {
    return link.next(800, limit, [msgId](const nio::RequestBuffer& r) {
      return !r.params_.empty() && r.params_[0] == msgId &&
             TorvikServer::WexCommon::CompareNoCase(header(r, "_userid_"), "bob") == 0;
    });
  }
  // The first tenant's road (its pool's connections, its receiver in the
  // directory) is made before a hang, so the tight bounds during it
  // measure the other tenant's hang, not a first connect on a busy machine.
  // Made until a send is stored: every statement ends after the relay's
  // short time-out, which a first connect to a busy database can pass
  // (that send is answered 501, rightly).
  static void warmFirstTenant(KeepingClient& link, uint32_t sequence) {
    std::string id;
    int flag = 0;
    for (uint32_t attempt = 0; attempt < 5; ++attempt) {
      id = "A-WARM-" + std::to_string(sequence) + "-" + std::to_string(attempt);
      send(link, kTenant, id, sequence);
      auto warm = replyTo(link, sequence);
      ASSERT_TRUE(warm);
      flag = warm->flag_;
      if (flag == 0) break;
    }
    ASSERT_EQ(0, flag) << "the first tenant stores";
    ASSERT_TRUE(noticeOf(link, id));
  }
  static bool hasNoticeFile(const std::string& tenant, const std::string& msgId) {
    for (const char* platform : {"pc", "mob"})
      if (fs::exists(TorvikServer::WexCommon::NoticeFolder(rig->messages->dataPath(), tenant, "BOB", platform) + "/" +
                     msgId + ".nte"))
        return true;
    return false;
  }

  inline static e2e::HangingTenant* hung = nullptr;
  inline static wextest::TcpRelay* relay = nullptr;
  inline static wextest::TestDatabase* second = nullptr;
  inline static FlowRig* rig = nullptr;
  inline static std::string startError;
};

TEST_F(MsgTenantStallTest, ATenantWhoseDatabaseHangsHoldsOnlyItsOwnMessages) {
  auto link = rig->loginLink();
  send(*link, kSecond, "B-WARM", 1);
  auto warm = replyTo(*link, 1);
  ASSERT_TRUE(warm);
  ASSERT_EQ(0, warm->flag_) << "the second tenant stores while its database answers";
  ASSERT_TRUE(noticeOf(*link, "B-WARM"));
  warmFirstTenant(*link, 2);

  relay->hold();
  for (uint32_t i = 0; i < 5; ++i) send(*link, kSecond, "B-HUNG-" + std::to_string(i), 100 + i);
  // The first tenant's sends are answered and announced while the second's
  // wait for their database.
  for (uint32_t i = 0; i < 20; ++i) {
    const std::string id = "A-FREE-" + std::to_string(i);
    send(*link, kTenant, id, 200 + i);
    auto reply = replyTo(*link, 200 + i, Millis(1500));
    ASSERT_TRUE(reply) << id << " answered while the other tenant hangs";
    EXPECT_EQ(0, reply->flag_) << id;
    EXPECT_TRUE(noticeOf(*link, id, Millis(1500))) << id;
  }
  EXPECT_GT(relay->heldConnections(), 0u);
  // After the statements' time-out, the stalled tenant's senders hear 501,
  // and nothing of those messages reaches anyone.
  for (uint32_t i = 0; i < 5; ++i) {
    auto reply = replyTo(*link, 100 + i);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(std::vector<std::string>{"501"}, reply->params_) << i;
  }
  for (uint32_t i = 0; i < 5; ++i) {
    const std::string id = "B-HUNG-" + std::to_string(i);
    EXPECT_FALSE(hasNoticeFile(kSecond, id)) << id;
    EXPECT_TRUE(second->query("SELECT GID FROM im_msg_" + FlowRig::thisMonth() + " WHERE GID = '" + id + "'").empty());
  }
  EXPECT_FALSE(noticeOf(*link, "B-HUNG-0", Millis(300)));

  // Once the database answers again, the same send is stored.
  relay->resume();
  send(*link, kSecond, "B-HUNG-0", 300);
  auto again = replyTo(*link, 300);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->flag_);
  EXPECT_TRUE(noticeOf(*link, "B-HUNG-0"));
}

TEST_F(MsgTenantStallTest, LookupsOfAHungTenantDoNotFillTheHandlerPool) {
  // Every one of the second tenant's sends looks its receiver up in that
  // tenant's directory (none of them is cached): more of them than the
  // handler pool has threads, while its database hangs.
  auto link = rig->loginLink();
  constexpr uint32_t kStalled = 120;
  warmFirstTenant(*link, 799);
  relay->hold();
  for (uint32_t i = 0; i < kStalled; ++i)
    link->send(frame(601, {"ghost" + std::to_string(i) + "@" + std::string(kSecond), "Name"},
                     of(kSecond, "alice", "G-" + std::to_string(i)), "body", 800 + i));
  // The first tenant's sends are answered and announced meanwhile.
  for (uint32_t i = 0; i < 20; ++i) {
    const std::string id = "A-BESIDE-" + std::to_string(i);
    send(*link, kTenant, id, 1000 + i);
    auto reply = replyTo(*link, 1000 + i, Millis(1500));
    ASSERT_TRUE(reply) << id << " answered while the other tenant's lookups hang";
    EXPECT_EQ(0, reply->flag_) << id;
    EXPECT_TRUE(noticeOf(*link, id, Millis(1500))) << id;
  }
  // The second tenant's senders hear 501, the directory having not
  // answered; none hears 201, which would say the receiver does not exist.
  for (uint32_t i = 0; i < kStalled; ++i) {
    auto reply = replyTo(*link, 800 + i);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(std::vector<std::string>{"501"}, reply->params_) << i;
  }
  // Once its database answers again, the tenant's directory and store are
  // back without a restart: a known receiver's send is stored and an
  // unknown one is refused as such.
  relay->resume();
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        send(*link, kSecond, "B-BACK", 1200);
        auto again = replyTo(*link, 1200);
        return again && again->flag_ == 0;
      },
      Millis(20000)));
  EXPECT_TRUE(noticeOf(*link, "B-BACK"));
  link->send(frame(601, {"ghost0@" + std::string(kSecond), "Name"}, of(kSecond, "alice", "G-AFTER"), "body", 1300));
  auto unknown = replyTo(*link, 1300);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(std::vector<std::string>{"201"}, unknown->params_);
}

TEST_F(MsgTenantStallTest, ReadMarksOfAHungTenantDoNotFillTheHandlerPool) {
  // A message of the second tenant its receiver reads (603) again and
  // again while that tenant's database hangs: each read is answered from
  // the cache and its open date written to the hung database, more of them
  // than the handler pool has threads.
  auto link = rig->loginLink();
  send(*link, kSecond, "B-READ", 1400);
  auto stored = replyTo(*link, 1400);
  ASSERT_TRUE(stored);
  ASSERT_EQ(0, stored->flag_);
  warmFirstTenant(*link, 1401);
  relay->hold();
  constexpr uint32_t kReads = 120;
  for (uint32_t i = 0; i < kReads; ++i)
    link->send(frame(603, {"B-READ", "", stored->params_.at(1)},
                     {{"_ssid_", kSecond}, {"_userid_", "bob"}, {"_platform_", "1"}, {"_username_", "Name bob"}}, {},
                     1500 + i));
  auto readOf = [&](uint32_t i) {
    return link->next(603, Millis(20000), [i](const nio::RequestBuffer& r) { return r.sequence_ == 1500 + i; });
  };
  ASSERT_TRUE(readOf(0)) << "the reads are under way";
  // The first tenant's sends are answered and announced meanwhile.
  for (uint32_t i = 0; i < 20; ++i) {
    const std::string id = "A-READS-" + std::to_string(i);
    send(*link, kTenant, id, 1700 + i);
    auto reply = replyTo(*link, 1700 + i, Millis(1500));
    ASSERT_TRUE(reply) << id << " answered while the other tenant's reads wait for its database";
    EXPECT_EQ(0, reply->flag_) << id;
    EXPECT_TRUE(noticeOf(*link, id, Millis(1500))) << id;
  }
  relay->resume();
  for (uint32_t i = 1; i < kReads; ++i) ASSERT_TRUE(readOf(i)) << "read " << i << " answered";
}

TEST_F(MsgTenantStallTest, ACutCommitAnswersEachMessageAsWhatTheDatabaseKept) {
  auto link = rig->loginLink();
  relay->cutAfter(std::string("\x03") + "COMMIT", 3);
  std::vector<std::string> ids;
  for (uint32_t i = 0; i < 30; ++i) {
    ids.push_back("CUT-" + std::to_string(i));
    send(*link, kSecond, ids.back(), 400 + i);
  }
  std::vector<std::string> refused;
  for (uint32_t i = 0; i < ids.size(); ++i) {
    auto reply = replyTo(*link, 400 + i);
    ASSERT_TRUE(reply) << ids[i];
    const bool rows =
        !second->query("SELECT GID FROM im_msg_" + FlowRig::thisMonth() + " WHERE GID = '" + ids[i] + "'").empty();
    if (reply->flag_ == 0) {
      EXPECT_TRUE(rows) << ids[i] << " answered sent is kept";
      EXPECT_TRUE(noticeOf(*link, ids[i])) << ids[i] << " answered sent is delivered";
    } else {
      EXPECT_EQ(std::vector<std::string>{"501"}, reply->params_) << ids[i];
      EXPECT_FALSE(rows) << ids[i];
      EXPECT_FALSE(hasNoticeFile(kSecond, ids[i])) << ids[i] << " answered 501 is never delivered";
      refused.push_back(ids[i]);
    }
  }
  EXPECT_GT(relay->cuts(), 0u);
  for (const std::string& id : refused) EXPECT_FALSE(noticeOf(*link, id, Millis(100))) << id;
  // A resend of a refused message is stored and delivered.
  relay->cutAfter("", 0);
  for (uint32_t i = 0; i < refused.size(); ++i) {
    send(*link, kSecond, refused[i], 500 + i);
    auto reply = replyTo(*link, 500 + i);
    ASSERT_TRUE(reply) << refused[i];
    EXPECT_EQ(0, reply->flag_) << refused[i];
    EXPECT_TRUE(noticeOf(*link, refused[i])) << refused[i];
  }
}

TEST_F(MsgTenantStallTest, ACommitThatReachesTheDatabaseAfterItsLinkWentIsSettledAsTheDatabaseEndsIt) {
  // The COMMIT is held in the relay while its client side is cut: the
  // settling must not read the rows before that session is over, or the
  // late COMMIT would keep a message that was answered 501 and undone.
  auto link = rig->loginLink();
  relay->lateAfter(std::string("\x03") + "COMMIT");
  send(*link, kSecond, "LATE-0", 700);
  auto reply = replyTo(*link, 700);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(relay->deliverLate());
  const bool rows =
      !second->query("SELECT GID FROM im_msg_" + FlowRig::thisMonth() + " WHERE GID = 'LATE-0'").empty();
  if (reply->flag_ == 0) {
    EXPECT_TRUE(rows) << "answered sent is kept";
    EXPECT_TRUE(noticeOf(*link, "LATE-0"));
    return;
  }
  EXPECT_EQ(std::vector<std::string>{"501"}, reply->params_);
  EXPECT_FALSE(rows) << "answered 501, yet the late COMMIT kept its rows";
  EXPECT_FALSE(hasNoticeFile(kSecond, "LATE-0"));
  send(*link, kSecond, "LATE-0", 701);
  auto again = replyTo(*link, 701);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->flag_);
  EXPECT_TRUE(noticeOf(*link, "LATE-0")) << "the resend of a refused message is delivered";
}

TEST_F(MsgTenantStallTest, NoSendIsAnsweredBeforeItsCommit) {
  auto link = rig->loginLink();
  // Made first, so that the gated sends reach the commit at once rather
  // than wait behind a first connect and lookup on a busy machine.
  warmFirstTenant(*link, 599);
  closeGate();
  for (uint32_t i = 0; i < 3; ++i) send(*link, kTenant, "GATED-" + std::to_string(i), 600 + i);
  // Only once a batch waits before its commit does the silence that
  // follows say anything.
  ASSERT_TRUE(rig->messages->logged("a batch waits at the test gate", Millis(20000)))
      << "no batch reached the commit\n"
      << rig->messages->logText();
  const RequestPtr early = link->next(601, Millis(400));
  EXPECT_FALSE(early) << "answered before the commit: flag " << early->flag_ << ", "
                      << (early->params_.empty() ? std::string() : early->params_[0]);
  EXPECT_FALSE(noticeOf(*link, "GATED-0", Millis(1)));
  openGate();
  for (uint32_t i = 0; i < 3; ++i) {
    auto reply = replyTo(*link, 600 + i);
    ASSERT_TRUE(reply);
    EXPECT_EQ(0, reply->flag_);
  }
}

}  // namespace
}  // namespace msge2e
