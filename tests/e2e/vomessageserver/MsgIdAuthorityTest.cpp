// One authority for the ids of the store, on a message server whose cache
// keeps almost nothing (a byte budget of one byte) and whose commits wait at
// the storing stage's gate when a test closes it: a resend of a message
// still being stored waits for the first's outcome and never takes its
// files; the tenants' ids are apart and an id in any case is one id; a
// command's notice never replaces a message's that waits, and a revoke
// removes only its message's files.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "FlowRig.h"
#include "common/MessageStore.h"
#include "core/TempDir.h"

namespace msge2e {
namespace {

namespace fs = boost::filesystem;
using TorvikServer::WexCommon::MessageFolderOfToday;
using TorvikServer::WexCommon::NoticeFolder;
constexpr const char* kSecond = "T2";
// The name every audio/video command of this server gives its notices
// (the test seam), so a test can make it one that waits already.
constexpr const char* kAvAck = "AV-WAITING";

std::map<std::string, std::string> of(const std::string& tenant, const std::string& user, const std::string& platform,
                                      std::map<std::string, std::string> more = {}) {
  more.emplace("_ssid_", tenant);
  more.emplace("_userid_", user);
  more.emplace("_platform_", platform);
  more.emplace("_username_", "Name " + user);
  return more;
}

class MsgIdAuthorityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateDir = new wextest::TempDir("id-gate");
    openGate();
    second = new wextest::TestDatabase("mids", true);
    second->exec("REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS, USER_DEPTID) VALUES "
                 "('ALICE', 'alice', 'Name alice', 1, 'D0'), ('BOB', 'bob', 'Name bob', 1, 'D0')");
    FlowOptions o;
    o.loginServer = false;
    o.moreUsers = {"dave"};
    o.messages.env = {"WEX_TEST_STORE_GATE=" + gateDir->file("open"), std::string("WEX_TEST_AV_ACK_ID=") + kAvAck};
    o.messages.extraSettings = {{"MsgCacheBytes", "1"}};
    o.messages.moreTenants = {{kSecond, second->name()}};
    rig = new FlowRig(std::move(o));
    try {
      rig->start();
      link = rig->loginLink().release();
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete link;
    delete rig;
    delete second;
    delete gateDir;
  }
  void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }
  void TearDown() override { openGate(); }

  static void openGate() { std::ofstream(gateDir->file("open")) << "open"; }
  static void closeGate() { fs::remove(gateDir->file("open")); }

  // A 601 of the sender to the receiver, both of the tenant.
  static void send(const std::string& tenant, const std::string& sender, const std::string& receiver,
                   const std::string& id, const std::string& body, uint32_t sequence) {
    link->send(frame(601, {receiver + "@" + tenant, "Name " + receiver},
                     of(tenant, sender, "1", {{"MsgType", "0"}, {"MsgID", id}}), body, sequence));
  }
  static RequestPtr answerTo(uint16_t command, uint32_t sequence, Millis limit = Millis(20000)) {
    return link->next(command, limit, [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  }
  static RequestPtr sent(const std::string& tenant, const std::string& sender, const std::string& receiver,
                         const std::string& id, const std::string& body, uint32_t sequence) {
    send(tenant, sender, receiver, id, body, sequence);
    return answerTo(601, sequence);
  }
  // The next live notice 800 of the message to the user of the tenant.
  static RequestPtr noticeOf(const std::string& tenant, const std::string& user, const std::string& id,
                             Millis limit = Millis(5000)) {
    return link->next(800, limit, [&](const nio::RequestBuffer& r) {
      return !r.params_.empty() && r.params_[0] == id && header(r, "_ssid_") == tenant &&
             TorvikServer::WexCommon::CompareNoCase(header(r, "_userid_"), user) == 0;
    });
  }
  // The ids of the new-message notices the user's 600 hands out on pc, in
  // their order.
  static std::vector<std::string> fetched(const std::string& user, uint32_t sequence) {
    link->send(frame(600, {}, of(kTenant, user, "1"), {}, sequence));
    auto count = answerTo(600, sequence);
    if (!count || count->flag_ != 0) return {"no count"};
    std::vector<std::string> out;
    for (int i = 0; i < std::stoi(count->params_.at(0)); ++i) {
      auto n = link->next(800, Millis(5000), [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
      out.push_back(n ? "800:" + n->params_.at(0) : "another notice");
    }
    return out;
  }
  // The first send of alice's id held at its commit, another message
  // pushing its record out of the cache, then the resend of the id, which
  // waits for the first; the gate then opens. The answers to both.
  static std::pair<RequestPtr, RequestPtr> resendWhileTheFirstIsHeld(const std::string& id,
                                                                     const std::string& firstBody,
                                                                     const std::string& againBody, uint32_t sequence) {
    closeGate();
    send(kTenant, "alice", "bob", id, firstBody, sequence);
    EXPECT_TRUE(rig->waitNotice("bob", "pc", id)) << "the first is at the commit";
    send(kTenant, "carol", "bob", "FILL-" + id, "filler", sequence + 1);
    EXPECT_TRUE(rig->waitNotice("bob", "pc", "FILL-" + id));
    send(kTenant, "alice", "bob", id, againBody, sequence + 2);
    EXPECT_TRUE(rig->messages->logged("message id " + id + " is being stored; this send waits for it"));
    EXPECT_FALSE(answerTo(601, sequence + 2, Millis(300))) << "no answer before the first's";
    openGate();
    auto first = answerTo(601, sequence);
    return {first, answerTo(601, sequence + 2)};
  }
  // The message answered sent, as stored: its row, its file, its notices,
  // and its receiver told of it once.
  static void expectKeptWhole(const std::string& id, const std::string& body) {
    EXPECT_EQ((std::vector<std::vector<std::string>>{{id, "ALICE", body}}),
              rig->rowsOnceThere("SELECT GID, SEND_ID, CONTENT FROM im_msg_" + month() + " WHERE GID = " + SqlQuoted(id)));
    ASSERT_TRUE(fs::exists(msgFile(id))) << "the message answered sent has its file";
    EXPECT_NE(std::string::npos, wextest::readFile(msgFile(id)).find(body));
    for (const auto& [user, platform] :
         {std::pair<const char*, const char*>{"bob", "pc"}, {"bob", "mob"}, {"alice", "mob"}})
      EXPECT_TRUE(rig->hasNotice(user, platform, id)) << user << " " << platform;
    EXPECT_TRUE(noticeOf(kTenant, "bob", id));
    EXPECT_FALSE(noticeOf(kTenant, "bob", id, Millis(300))) << "announced once";
  }
  static std::string month() { return FlowRig::thisMonth(); }
  static std::string msgFile(const std::string& id) {
    return rig->messagePath(MessageFolderOfToday(kTenant), id);
  }
  static std::vector<std::vector<std::string>> rows(wextest::TestDatabase& db, const std::string& id) {
    return db.query("SELECT GID, SEND_ID, CONTENT FROM im_msg_" + month() + " WHERE GID = " + SqlQuoted(id));
  }

  inline static wextest::TempDir* gateDir = nullptr;
  inline static wextest::TestDatabase* second = nullptr;
  inline static FlowRig* rig = nullptr;
  inline static KeepingClient* link = nullptr;
  inline static std::string startError;
};

// The first send held at the commit, its record pushed out of the cache by
// another message: the resend is answered as the first (its reply again),
// takes none of its files, and the receiver has the message once.
TEST_F(MsgIdAuthorityTest, AResendWhileTheFirstIsStoredIsAnsweredAsTheFirstAndTakesNothingOfIt) {
  const auto [first, again] = resendWhileTheFirstIsHeld("HELD-1", "first", "again", 11);
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, first->flag_);
  EXPECT_EQ(0, again->flag_);
  EXPECT_EQ(first->params_, again->params_) << "the first reply again";
  ASSERT_NO_FATAL_FAILURE(expectKeptWhole("HELD-1", "first"));
  EXPECT_EQ((std::vector<std::string>{"800:HELD-1", "800:FILL-HELD-1"}), fetched("bob", 14));
}

// The first send held at the commit is not kept (its row refused): the
// resend then is a message of its own, stored whole and delivered.
TEST_F(MsgIdAuthorityTest, WhenTheFirstIsNotKeptTheResendIsStoredWhole) {
  ASSERT_TRUE(sent(kTenant, "carol", "dave", "MAKES-TABLES", "x", 20));
  rig->messages->tenant.exec("CREATE TRIGGER refuse_one BEFORE INSERT ON im_msg_" + month() +
                             " FOR EACH ROW BEGIN IF NEW.CONTENT = 'refused' THEN "
                             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  const auto [first, again] = resendWhileTheFirstIsHeld("LOST-ONE", "refused", "kept", 21);
  rig->messages->tenant.exec("DROP TRIGGER refuse_one");
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::vector<std::string>{"501"}, first->params_);
  EXPECT_EQ(0, again->flag_) << (again->params_.empty() ? "" : again->params_.back());
  ASSERT_NO_FATAL_FAILURE(expectKeptWhole("LOST-ONE", "kept"));
}

// One id of the tables is one message: apart for each tenant, one in any
// case for a tenant.
TEST_F(MsgIdAuthorityTest, TenantsAreApartAndAnIdInAnyCaseIsOne) {
  auto one = sent(kTenant, "alice", "bob", "SAME-ID", "of T1", 31);
  auto two = sent(kSecond, "alice", "bob", "SAME-ID", "of T2", 32);
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(0, one->flag_);
  EXPECT_EQ(0, two->flag_) << "another tenant's id";
  EXPECT_TRUE(noticeOf(kTenant, "bob", "SAME-ID"));
  EXPECT_TRUE(noticeOf(kSecond, "bob", "SAME-ID"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"SAME-ID", "ALICE", "of T1"}}), rows(rig->messages->tenant, "SAME-ID"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"SAME-ID", "ALICE", "of T2"}}), rows(*second, "SAME-ID"));

  auto lower = sent(kTenant, "alice", "bob", "case-id", "lower", 33);
  ASSERT_TRUE(lower);
  ASSERT_EQ(0, lower->flag_);
  ASSERT_TRUE(noticeOf(kTenant, "bob", "case-id"));
  auto upper = sent(kTenant, "alice", "bob", "CASE-ID", "upper", 34);
  ASSERT_TRUE(upper);
  EXPECT_EQ(0, upper->flag_);
  EXPECT_EQ(lower->params_, upper->params_) << "the sender's repeat in another case gets the first reply";
  auto other = sent(kTenant, "carol", "bob", "Case-Id", "carol's", 35);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::vector<std::string>{"201"}, other->params_);
  EXPECT_FALSE(noticeOf(kTenant, "bob", "CASE-ID", Millis(300)));
  EXPECT_FALSE(fs::exists(msgFile("CASE-ID")));
  EXPECT_FALSE(rig->hasNotice("bob", "pc", "CASE-ID"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"case-id", "ALICE", "lower"}}), rows(rig->messages->tenant, "CASE-ID"));
}

// A command's notice named by an id that waits for its receiver as a
// message's notice: refused, the message's notice whole, fetched as it
// was; the command's other notice, free, taken back.
TEST_F(MsgIdAuthorityTest, ACommandNamingAMessageThatWaitsIsRefusedAndTheMessageStillFetched) {
  ASSERT_EQ(0, sent(kTenant, "alice", "bob", "WAIT-1", "waiting", 41)->flag_);
  ASSERT_EQ(0, sent(kTenant, "alice", "bob", kAvAck, "waiting too", 42)->flag_);
  const std::string waiting = rig->noticeText("bob", "pc", "WAIT-1");
  const std::string waitingToo = rig->noticeText("bob", "mob", kAvAck);
  struct Case {
    uint16_t command;
    std::vector<std::string> params;
    std::map<std::string, std::string> headers;
  } cases[] = {
      {609, {"Cmd", "WAIT-1", "T1;T1", "dave;bob", "Name dave;Name bob"}, {{"DeviceType", "3;3"}}},
      {607, {"AudioReq", "room-1", "T1", "bob"}, {}},
      {608, {"AudioAns", "room-1", "T1", "bob", "4", "accept"}, {}},
  };
  uint32_t sequence = 43;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    link->send(frame(c.command, c.params, of(kTenant, "carol", "1", c.headers), "cmd", ++sequence));
    auto answer = answerTo(c.command, sequence);
    ASSERT_TRUE(answer);
    EXPECT_EQ(1, answer->flag_);
    EXPECT_EQ(std::vector<std::string>{"201"}, answer->params_);
  }
  EXPECT_EQ(waiting, rig->noticeText("bob", "pc", "WAIT-1")) << "the message's notice whole";
  EXPECT_EQ(waitingToo, rig->noticeText("bob", "mob", kAvAck));
  for (const char* platform : {"pc", "mob"})
    EXPECT_FALSE(rig->hasNotice("dave", platform, "WAIT-1")) << "a refused command keeps nothing " << platform;
  EXPECT_FALSE(rig->hasNotice("carol", "mob", kAvAck));
  EXPECT_EQ((std::vector<std::string>{"800:WAIT-1", "800:" + std::string(kAvAck)}),
            fetched("bob", ++sequence));
}

// A revoke takes only its message's files: not a command's notice of the
// same name, nor another message's file of the name in the folder named.
TEST_F(MsgIdAuthorityTest, ARevokeRemovesOnlyTheFilesOfItsMessage) {
  auto reply = sent(kTenant, "alice", "bob", "REV-X", "take back", 51);
  ASSERT_TRUE(reply);
  ASSERT_EQ(0, reply->flag_);
  link->send(frame(609, {"Cmd", "REV-X", "T1", "alice", "Name alice"}, of(kTenant, "bob", "4", {{"DeviceType", "1"}}),
                   "cmd", 52));
  auto command = answerTo(609, 52);
  ASSERT_TRUE(command);
  ASSERT_EQ(0, command->flag_) << "alice's pc notice of the name was free";
  const std::string commandText = rig->noticeText("alice", "pc", "REV-X");
  const std::string otherDay = "T1/message/20000101";
  const TorvikServer::WexCommon::MessageStore store(rig->messages->dataPath());
  ASSERT_TRUE(store.SaveMsgFile(otherDay, "REV-X", {{"senderid", "CAROL"}}, "carol's message"));

  const std::string today = MessageFolderOfToday(kTenant);
  uint32_t sequence = 53;
  for (const std::string& folder : {today, otherDay}) {
    SCOPED_TRACE(folder);
    link->send(frame(640, {}, of(kTenant, "alice", "1", {{"msgid", "REV-X"}, {"datapath", folder},
                                                         {"senddate", reply->params_.at(1)}}),
                     {}, ++sequence));
    auto revoked = answerTo(640, sequence);
    ASSERT_TRUE(revoked);
    ASSERT_EQ(0, revoked->flag_);
    EXPECT_EQ("0", revoked->params_.at(0));
  }
  for (const auto& [user, platform] : {std::pair<const char*, const char*>{"bob", "pc"}, {"bob", "mob"}, {"alice", "mob"}})
    EXPECT_FALSE(rig->hasNotice(user, platform, "REV-X")) << user << " " << platform;
  EXPECT_FALSE(fs::exists(msgFile("REV-X")));
  EXPECT_EQ(commandText, rig->noticeText("alice", "pc", "REV-X")) << "the command's notice of the name stays";
  TorvikServer::WexCommon::MsgHeaders headers;
  std::string body;
  ASSERT_TRUE(store.LoadMsgFile(otherDay, "REV-X", headers, body)) << "another message's file of the name stays";
  EXPECT_EQ("carol's message", body);
}

}  // namespace
}  // namespace msge2e
