// What an answer to a stored message means, through a real login server:
// the answer comes once the message file, the notice files and the rows are
// kept; a message that could not be kept is answered 501 and announced to
// nobody; a client-chosen id is claimed against the month's table too; a
// revoke that meets the message while it is stored leaves it revoked with
// nothing announced; instructions reach only users the tenant has.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <ctime>
#include <fstream>

#include "FlowRig.h"
#include "core/TempDir.h"

namespace msge2e {
namespace {

namespace fs = boost::filesystem;

RequestPtr send601(KeepingClient& c, const std::string& to, std::map<std::string, std::string> headers,
                   const std::string& body, uint32_t sequence) {
  headers.emplace("MsgType", "0");
  c.send(frame(601, {to + "@T1", "Name " + to}, headers, body, sequence));
  return c.next(601);
}

class MsgStoreTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() { startRig(); }
  static void TearDownTestSuite() { stopRig(); }

  static bool noticeFolderHasAny(const std::string& user) {
    for (const char* platform : {"pc", "mob"}) {
      const std::string folder =
          TorvikServer::WexCommon::NoticeFolder(rig->messages->dataPath(), kTenant, user, platform);
      if (fs::exists(folder) && !fs::is_empty(folder)) return true;
    }
    return false;
  }
};

TEST_F(MsgStoreTest, AnAnsweredMessageHasItsRowsAndFilesAtTheAnswer) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  auto reply = send601(*alice, "bob", {{"MsgID", "KEPT-1"}}, "kept", 11);
  ASSERT_TRUE(reply);
  ASSERT_EQ(0, reply->flag_);
  // No waiting: all of it is there when the answer is.
  const std::string month = FlowRig::monthOf(reply->params_.at(1));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"ALICE"}}),
            rig->messages->tenant.query("SELECT SEND_ID FROM im_msg_" + month + " WHERE GID = 'KEPT-1'"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"BOB"}}),
            rig->messages->tenant.query("SELECT RECEIVEID FROM im_msg_rece_" + month + " WHERE MSGID = 'KEPT-1'"));
  EXPECT_TRUE(rig->hasNotice("bob", "pc", "KEPT-1"));
  EXPECT_TRUE(rig->hasNotice("bob", "mob", "KEPT-1"));
  EXPECT_TRUE(rig->hasNotice("alice", "mob", "KEPT-1"));
  auto notice = bob->next(800);
  ASSERT_TRUE(notice) << "the notice after the answer";
  EXPECT_EQ("KEPT-1", notice->params_.at(0));
}

// The month's table exists but takes no row of this form: every insert
// fails, as on a database that refuses writes.
TEST_F(MsgStoreTest, AMessageWhoseRowsFailIsAnswered501AndAnnouncedToNobody) {
  rig->messages->tenant.exec("CREATE TABLE im_msg_" + FlowRig::thisMonth() + " (GID VARCHAR(50) PRIMARY KEY)");
  auto alice = rig->client("alice");
  auto aliceMob = rig->client("alice", "4");
  auto bob = rig->client("bob");
  auto reply = send601(*alice, "bob", {{"MsgID", "LOST-1"}}, "never kept", 21);
  ASSERT_TRUE(reply);
  EXPECT_EQ(1, reply->flag_);
  EXPECT_EQ(std::vector<std::string>{"501"}, reply->params_);
  EXPECT_FALSE(bob->next(800, Millis(300))) << "nobody is told of a message not kept";
  EXPECT_FALSE(aliceMob->next(800, Millis(100)));
  for (const auto& [user, platform] : {std::pair<const char*, const char*>{"bob", "pc"}, {"bob", "mob"}, {"alice", "mob"}})
    EXPECT_FALSE(rig->hasNotice(user, platform, "LOST-1")) << user << " " << platform;
  const std::string folder = TorvikServer::WexCommon::MessageFolderOfToday(kTenant);
  EXPECT_FALSE(fs::exists(rig->messagePath(folder, "LOST-1")));
  EXPECT_TRUE(rig->messages->logged("MsgSendHandler: message LOST-1 of ALICE not stored"));

  // The id is free again: once the table takes rows, the same send is kept.
  rig->messages->tenant.exec("DROP TABLE im_msg_" + FlowRig::thisMonth());
  auto again = send601(*alice, "bob", {{"MsgID", "LOST-1"}}, "kept now", 22);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->flag_);
  ASSERT_TRUE(bob->next(800));
}

// Ids of messages sent earlier this month, gone from the cache and from
// today's folder: the row still names the sender.
TEST_F(MsgStoreTest, AClientChosenIdIsClaimedAgainstTheMonthsTable) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  ASSERT_TRUE(send601(*alice, "bob", {{"MsgID", "MAKES-TABLES"}}, "x", 31));
  ASSERT_TRUE(bob->next(800));
  const std::string month = FlowRig::thisMonth();
  rig->messages->tenant.exec("INSERT INTO im_msg_" + month +
                             " (GID, SEND_ID, SEND_NAME, SEND_DATE, DATA_PATH) VALUES "
                             "('CAROLS', 'CAROL', 'Name carol', 1000, 'T1/message/20000101'), "
                             "('ALICES', 'ALICE', 'Name alice', 2000, 'T1/message/20000101')");
  auto taken = send601(*alice, "bob", {{"MsgID", "CAROLS"}}, "not yours", 32);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::vector<std::string>{"201"}, taken->params_);
  auto repeat = send601(*alice, "bob", {{"MsgID", "ALICES"}}, "again", 33);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(0, repeat->flag_);
  EXPECT_EQ((std::vector<std::string>{"ALICES", "2000"}), repeat->params_) << "the first answer again";
  EXPECT_FALSE(bob->next(800, Millis(300)));
  for (const char* id : {"CAROLS", "ALICES"}) EXPECT_FALSE(rig->hasNotice("bob", "pc", id)) << id;
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"CAROL", "1000"}, {"ALICE", "2000"}}),
            rig->messages->tenant.query("SELECT SEND_ID, SEND_DATE FROM im_msg_" + month +
                                        " WHERE GID IN ('CAROLS', 'ALICES') ORDER BY SEND_DATE"));
  EXPECT_TRUE(rig->messages->tenant.query("SELECT MSGID FROM im_msg_rece_" + month +
                                          " WHERE MSGID IN ('CAROLS', 'ALICES')").empty());
}

// 129 and 607 to 609 keep notices for their targets: only for users the
// tenant has, as for a message.
TEST_F(MsgStoreTest, InstructionsToUsersTheTenantDoesNotHaveAreRefused) {
  rig->messages->tenant.exec(
      "REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS) VALUES ('gone', 'gone', 'Gone', 0)");
  auto alice = rig->client("alice");
  const std::vector<Instruction> cases = {
      {129, {}, {{"user", "ghost"}, {"ssid", "T1"}, {"platform", "1"}}},
      {607, {"AudioReq", "room-1", "T1", "ghost"}, {}},
      {608, {"AudioAccept", "room-1", "T1", "gone", "1", "ok"}, {}},
      {609, {"Cmd", "ack-1", "T1;T1", "bob;ghost", "Bob;Ghost"}, {{"DeviceType", "3;3"}}},
  };
  uint32_t sequence = 40;
  ASSERT_NO_FATAL_FAILURE(sendEach(*alice, cases, sequence, [](const auto& answer) {
    EXPECT_EQ(std::vector<std::string>{"201"}, answer.params_);
  }));
  for (const char* user : {"ghost", "gone"}) EXPECT_FALSE(noticeFolderHasAny(user)) << user;
  EXPECT_FALSE(rig->hasNotice("bob", "pc", "ack-1")) << "a refused command keeps nothing for anybody";
}

// A fault between the id's claim and the storing stage (the test seam
// throws there once): the send is refused, and the claim goes with it, so
// the same send again is stored, not answered from a claim of a message
// never kept.
class MsgStoreFaultTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    FlowOptions o;
    o.messages.env = {"WEX_TEST_THROW_BEFORE_SUBMIT=THROWN-1"};
    startRig(o);
  }
  static void TearDownTestSuite() { stopRig(); }
};

TEST_F(MsgStoreFaultTest, AFaultBeforeTheStageLeavesNoClaimBehind) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  auto failed = send601(*alice, "bob", {{"MsgID", "THROWN-1"}}, "x", 81);
  ASSERT_TRUE(failed);
  EXPECT_EQ(1, failed->flag_);
  EXPECT_EQ("501", failed->params_.back());
  auto again = send601(*alice, "bob", {{"MsgID", "THROWN-1"}}, "x", 82);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->flag_);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"ALICE"}}),
            rig->messages->tenant.query("SELECT SEND_ID FROM im_msg_" + FlowRig::thisMonth() + " WHERE GID = 'THROWN-1'"));
  auto notice = bob->next(800);
  ASSERT_TRUE(notice);
  EXPECT_EQ("THROWN-1", notice->params_.at(0));
}

// The stage holds each commit until the gate file exists: a message's
// files are written, its answer not given.
class MsgStoreRaceTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    gateDir = new wextest::TempDir("gate");
    FlowOptions o;
    o.messages.env = {"WEX_TEST_STORE_GATE=" + gate()};
    startRig(o);
  }
  static void TearDownTestSuite() {
    stopRig();
    delete gateDir;
  }
  static std::string gate() { return gateDir->file("open"); }
  inline static wextest::TempDir* gateDir = nullptr;
};

TEST_F(MsgStoreRaceTest, ARevokeThatMeetsTheStoringLeavesItRevokedAndUnannounced) {
  auto alice = rig->client("alice");
  auto aliceMob = rig->client("alice", "4");
  auto bob = rig->client("bob");
  alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "RACE-1"}}, "take me back", 51));
  ASSERT_TRUE(rig->waitNotice("bob", "pc", "RACE-1")) << "the files come before the commit";
  const std::string folder = TorvikServer::WexCommon::MessageFolderOfToday(kTenant);
  aliceMob->send(frame(640, {}, {{"msgid", "RACE-1"}, {"datapath", folder}}, {}, 52));
  ASSERT_TRUE(rig->messages->logged("message RACE-1 is withdrawn while it is stored"));
  std::ofstream(gate()) << "";

  auto reply = alice->next(601);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->flag_) << "kept, as revoked";
  auto revoked = aliceMob->next(640);
  ASSERT_TRUE(revoked);
  EXPECT_EQ("0", revoked->params_.at(0));
  ASSERT_TRUE(bob->next(820));
  EXPECT_FALSE(bob->next(800, Millis(300))) << "no notice of a revoked message, before its 820 or after";
  for (const auto& [user, platform] : {std::pair<const char*, const char*>{"bob", "pc"}, {"bob", "mob"}, {"alice", "mob"}})
    EXPECT_FALSE(rig->hasNotice(user, platform, "RACE-1")) << user << " " << platform;
  EXPECT_FALSE(fs::exists(rig->messagePath(folder, "RACE-1")));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"1"}}),
            rig->messages->tenant.query("SELECT MSGSTATUS FROM im_msg_" + FlowRig::thisMonth() + " WHERE GID = 'RACE-1'"));
}

// A send repeated while the first is still being stored is answered as the
// first will be: not before the first's outcome, and a refusal when the
// first was not kept (its rows fail here), for a one-to-one message and a
// mass message alike.
TEST_F(MsgStoreRaceTest, ARepeatIsAnsweredOnlyOnceTheFirstSendsOutcomeIsKnown) {
  rig->messages->tenant.exec("CREATE TABLE im_msg_" + FlowRig::thisMonth() + " (GID VARCHAR(50) PRIMARY KEY)");
  auto alice = rig->client("alice");
  uint32_t sequence = 70;
  for (const uint16_t command : {601, 605}) {
    SCOPED_TRACE(command);
    const std::string id = "TWICE-" + std::to_string(command);
    const std::vector<std::string> params =
        command == 601 ? std::vector<std::string>{"bob@T1", "Name bob"} : std::vector<std::string>{"bob"};
    alice->send(frame(command, params, {{"MsgType", "0"}, {"MsgID", id}}, "once", ++sequence));
    ASSERT_TRUE(rig->waitNotice("bob", "pc", id)) << "the first is in the stage";
    const uint32_t repeat = ++sequence;
    alice->send(frame(command, params, {{"MsgType", "0"}, {"MsgID", id}}, "once", repeat));
    EXPECT_FALSE(alice->next(command, Millis(300))) << "no answer while the first may still fail";
    std::ofstream(gate()) << "";
    for (int i = 0; i < 2; ++i) {
      auto answer = alice->next(command, Millis(10000));
      ASSERT_TRUE(answer);
      EXPECT_EQ(std::vector<std::string>{"501"}, answer->params_) << "sequence " << answer->sequence_;
    }
    fs::remove(gate());
  }
}

// The ids a 600 hands out (empty, false when its count did not come or
// was a refusal: no link to the server yet).
bool fetched(KeepingClient& c, uint32_t sequence, std::vector<std::string>& ids) {
  ids.clear();
  c.send(frame(600, {}, {}, {}, sequence));
  auto count = c.next(600, Millis(3000), [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  if (!count || count->flag_ != 0) return false;
  for (int i = 0; i < std::stoi(count->params_.at(0)); ++i) {
    auto n = c.next(800);
    if (!n) return false;
    ids.push_back(n->params_.at(0));
  }
  return true;
}

// A fetch while the message is in the stage (its notice files written, its
// rows not yet) does not hand it out: the sender may still be told it
// failed. Once kept, it is announced and fetched.
TEST_F(MsgStoreRaceTest, ANoticeIsHandedOutOnlyOnceItsMessageIsKept) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob", "5");
  alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "HELD-1"}}, "held", 91));
  ASSERT_TRUE(rig->waitNotice("bob", "mob", "HELD-1"));
  std::vector<std::string> ids;
  ASSERT_TRUE(fetched(*bob, 92, ids));
  EXPECT_TRUE(ids.empty()) << "handed out before it was kept";
  std::ofstream(gate()) << "";
  auto reply = alice->next(601);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->flag_);
  auto live = bob->next(800);
  ASSERT_TRUE(live);
  EXPECT_EQ("HELD-1", live->params_.at(0));
  ASSERT_TRUE(fetched(*bob, 93, ids));
  EXPECT_EQ(std::vector<std::string>{"HELD-1"}, ids);
}

// Sends cut off by a kill between their notice files and their commit:
// their notices are never handed out; one written long enough ago (no
// send can still be on its way) goes at the fetch, a young one waits.
TEST_F(MsgStoreRaceTest, ANoticeOfASendCutOffIsNeverHandedOutAndGoesOnceOld) {
  auto alice = rig->client("alice");
  for (const char* id : {"ORPHAN-1", "ORPHAN-2"}) {
    alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", id}}, "cut off", 95));
    ASSERT_TRUE(rig->waitNotice("bob", "pc", id));
  }
  rig->messages->server->signal(SIGKILL);
  std::ofstream(gate()) << "";
  rig->messages->restart();
  fs::last_write_time(rig->noticePath("bob", "pc", "ORPHAN-1"), std::time(nullptr) - 7200);
  auto bob = rig->client("bob");
  std::vector<std::string> ids;
  uint32_t sequence = 96;
  ASSERT_TRUE(wextest::waitUntil([&] { return fetched(*bob, ++sequence, ids); }, Millis(20000)));
  EXPECT_TRUE(ids.empty()) << ids.size() << " handed out, the first " << ids.front();
  EXPECT_FALSE(rig->hasNotice("bob", "pc", "ORPHAN-1")) << "an old orphan goes";
  EXPECT_TRUE(rig->hasNotice("bob", "pc", "ORPHAN-2")) << "a young one waits";
  EXPECT_TRUE(rig->messages->logged("of a message never kept is removed"));
}

// The server killed between a message's files and its commit: the sender
// never had an answer, and the same send after the restart is stored, not
// taken for one answered before.
TEST_F(MsgStoreRaceTest, ASendCutOffBeforeItsCommitIsStoredWhenSentAgain) {
  auto alice = rig->client("alice");
  alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "CUT-1"}}, "cut off", 61));
  ASSERT_TRUE(rig->waitNotice("bob", "pc", "CUT-1"));
  rig->messages->server->signal(SIGKILL);
  std::ofstream(gate()) << "";
  rig->messages->restart();
  RequestPtr reply;
  uint32_t sequence = 61;
  ASSERT_TRUE(wextest::waitUntil([&] {
    alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "CUT-1"}}, "cut off", ++sequence));
    reply = alice->next(601, Millis(2000), [&](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
    return reply && reply->params_ != std::vector<std::string>{"929"};
  }, Millis(20000)));
  EXPECT_EQ(0, reply->flag_);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"ALICE"}}),
            rig->messages->tenant.query("SELECT SEND_ID FROM im_msg_" + FlowRig::thisMonth() + " WHERE GID = 'CUT-1'"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"BOB"}}),
            rig->messages->tenant.query("SELECT RECEIVEID FROM im_msg_rece_" + FlowRig::thisMonth() + " WHERE MSGID = 'CUT-1'"));
}

}  // namespace
}  // namespace msge2e
