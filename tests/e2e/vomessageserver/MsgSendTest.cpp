// One-to-one messages (601) between clients of a real login server: the
// answer, the notices to the receiver and to the sender's other platforms,
// the stored file, notice files and rows, the message types, and the
// checks of the receiver and of the message id.
#include <gtest/gtest.h>

#include "FlowRig.h"

namespace msge2e {
namespace {

class MsgSendTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() { startRig(); }
  static void TearDownTestSuite() { stopRig(); }
};

// The answer to a 601 from the client (null when none came).
RequestPtr send601(KeepingClient& c, const std::string& to, std::map<std::string, std::string> headers,
                   const std::string& body, uint32_t sequence) {
  if (!headers.count("MsgType")) headers["MsgType"] = "0";
  c.send(frame(601, {to + "@T1", "Name " + to}, headers, body, sequence));
  return c.next(601);
}

TEST_F(MsgSendTest, AnOnlineMessageReachesTheReceiverAndTheSendersOtherPlatforms) {
  auto alicePc = rig->client("alice", "1");
  auto aliceMob = rig->client("alice", "4");
  auto bobPc = rig->client("bob", "1");
  auto bobMob = rig->client("bob", "5");
  auto reply = send601(*alicePc, "bob", {{"Subject", "hi"}}, "hello bob", 101);
  ASSERT_TRUE(reply);
  EXPECT_EQ(101u, reply->sequence_);
  EXPECT_EQ(0, reply->flag_);
  ASSERT_EQ(2u, reply->params_.size());
  const std::string id = reply->params_[0];
  const std::string sendDate = reply->params_[1];
  EXPECT_EQ(36u, id.size()) << "a new id when the client gave none";
  EXPECT_EQ(TorvikServer::WexCommon::ToUpperCopy(id), id);

  // The receiver on both platforms, the sender on the other one only.
  for (KeepingClient* c : {bobPc.get(), bobMob.get(), aliceMob.get()}) {
    auto notice = c->next(800);
    ASSERT_TRUE(notice);
    EXPECT_EQ((std::vector<std::string>{id, "ALICE", "T1", "Name alice", sendDate}), notice->params_);
    EXPECT_EQ(id, header(*notice, "ack"));
    EXPECT_EQ("ALICE", header(*notice, "ackparam"));
    EXPECT_EQ(sendDate, header(*notice, "datemilli"));
    EXPECT_EQ("hi", header(*notice, "subject"));
    EXPECT_EQ("T1/message/", header(*notice, "datapath").substr(0, 11));
  }
  EXPECT_FALSE(alicePc->next(800, Millis(300))) << "the sending platform has it";

  EXPECT_TRUE(rig->hasNotice("bob", "pc", id));
  EXPECT_TRUE(rig->hasNotice("bob", "mob", id));
  EXPECT_TRUE(rig->hasNotice("alice", "mob", id));
  EXPECT_FALSE(rig->hasNotice("alice", "pc", id));

  const std::string month = FlowRig::monthOf(sendDate);
  const auto rows = rig->rowsOnceThere("SELECT SEND_ID, SEND_NAME, SEND_DATE, DATA_PATH, SOURCE_ID FROM im_msg_" +
                                       month + " WHERE GID = " + SqlQuoted(id));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("ALICE", rows[0][0]);
  EXPECT_EQ("Name alice", rows[0][1]);
  EXPECT_EQ(sendDate, rows[0][2]);
  EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", rows[0][4]);
  const std::string folder = rows[0][3];
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"BOB"}}),
            rig->messages->tenant.query("SELECT RECEIVEID FROM im_msg_rece_" + month + " WHERE MSGID = " + SqlQuoted(id)));
  const std::string file = wextest::readFile(rig->messagePath(folder, id));
  EXPECT_NE(std::string::npos, file.find("receive-users: BOB;Name%20bob\n"));
  EXPECT_NE(std::string::npos, file.find("senderid: ALICE\n"));
  EXPECT_NE(std::string::npos, file.find("\n\nhello bob\n"));
}

// What each message type does: stored, relayed straight (602, nothing
// kept), or refused.
TEST_F(MsgSendTest, MessageTypesAsOneTable) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  enum Outcome { Stored, Direct, Refused };
  const struct {
    const char* type;
    Outcome outcome;
  } cases[] = {{"0", Stored},  {"5", Stored},  {"02", Stored},   {"abc", Stored},
               {"2", Direct},  {"13", Direct}, {"21", Refused}, {"", Refused}};
  uint32_t sequence = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("type '") + c.type + "'");
    const std::string id = std::string("TYPE-") + std::to_string(++sequence);
    auto reply = send601(*alice, "bob", {{"MsgType", c.type}, {"MsgID", id}}, "body", sequence);
    ASSERT_TRUE(reply);
    if (c.outcome == Refused) {
      EXPECT_EQ(1, reply->flag_);
      EXPECT_EQ(std::vector<std::string>{"201"}, reply->params_);
      EXPECT_FALSE(rig->hasNotice("bob", "pc", id));
      continue;
    }
    EXPECT_EQ(0, reply->flag_);
    EXPECT_EQ(id, reply->params_.at(0));
    if (c.outcome == Stored) {
      auto notice = bob->next(800);
      ASSERT_TRUE(notice);
      EXPECT_EQ(id, notice->params_.at(0));
      EXPECT_TRUE(rig->hasNotice("bob", "pc", id));
      continue;
    }
    auto direct = bob->next(602);
    ASSERT_TRUE(direct);
    EXPECT_EQ((std::vector<std::string>{id, "ALICE", "T1", "Name alice", "1"}), direct->params_);
    EXPECT_EQ("body", direct->content_);
    EXPECT_EQ(c.type, header(*direct, "msgtype"));
    EXPECT_FALSE(rig->hasNotice("bob", "pc", id));
    EXPECT_FALSE(rig->hasNotice("alice", "mob", id));
    EXPECT_FALSE(bob->next(800, Millis(200)));
  }
  EXPECT_TRUE(rig->messages->logged("MsgSendHandler: nonsupport msgtype=21"));
  EXPECT_TRUE(rig->messages->logged("MsgSendHandler: ERR_INVALID_PARAM"));
}

TEST_F(MsgSendTest, AMessageToOneselfGoesToTheOtherPlatformsOnly) {
  auto pc = rig->client("carol", "1");
  auto mob = rig->client("carol", "4");
  auto reply = send601(*pc, "CAROL", {}, "note to self", 301);
  ASSERT_TRUE(reply);
  const std::string id = reply->params_.at(0);
  auto notice = mob->next(800);
  ASSERT_TRUE(notice);
  EXPECT_EQ(id, notice->params_.at(0));
  EXPECT_FALSE(pc->next(800, Millis(300)));
  EXPECT_TRUE(rig->hasNotice("carol", "mob", id));
  EXPECT_FALSE(rig->hasNotice("carol", "pc", id));
  EXPECT_FALSE(mob->next(800, Millis(200))) << "one notice only";
}

TEST_F(MsgSendTest, AWebSenderHasItOnPcAndMob) {
  auto web = rig->client("alice", "6");
  auto pc = rig->client("alice", "1");
  auto mob = rig->client("alice", "5");
  auto reply = send601(*web, "carol", {}, "from the browser", 401);
  ASSERT_TRUE(reply);
  const std::string id = reply->params_.at(0);
  for (KeepingClient* c : {pc.get(), mob.get()}) {
    auto notice = c->next(800);
    ASSERT_TRUE(notice);
    EXPECT_EQ(id, notice->params_.at(0));
  }
  EXPECT_TRUE(rig->hasNotice("alice", "pc", id));
  EXPECT_TRUE(rig->hasNotice("alice", "mob", id));
}

// The receiver must be an active user of the sender's tenant with a plain
// id, the message id a plain name of at most 50 bytes.
TEST_F(MsgSendTest, ReceiversAndMessageIdsThatAreRefused) {
  rig->messages->tenant.exec(
      "REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS) VALUES ('zed', 'zed', 'Zed', 0)");
  auto alice = rig->client("alice");
  const struct {
    const char* name;
    std::string to;
    std::string msgId;
  } cases[] = {{"an unknown receiver", "nobody", ""},
               {"a user not active", "zed", ""},
               {"a receiver that is no plain name", "../bob", ""},
               {"a message id of 51 bytes", "bob", std::string(51, 'M')},
               {"a message id with a slash", "bob", "a/b"},
               {"a message id of two dots", "bob", ".."}};
  uint32_t sequence = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    if (!c.msgId.empty()) headers["MsgID"] = c.msgId;
    auto reply = send601(*alice, c.to, headers, "x", ++sequence);
    ASSERT_TRUE(reply);
    EXPECT_EQ(1, reply->flag_);
    EXPECT_EQ(std::vector<std::string>{"201"}, reply->params_);
  }
  auto reply = send601(*alice, "bob", {{"MsgID", std::string(50, 'M')}}, "x", ++sequence);
  ASSERT_TRUE(reply);
  EXPECT_EQ(0, reply->flag_) << "50 bytes fit";
}

// A message id sent again: from its sender the first answer again and
// nothing stored twice; from anybody else a refusal.
TEST_F(MsgSendTest, AMessageIdSentTwice) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  auto carol = rig->client("carol");
  auto first = send601(*alice, "bob", {{"MsgID", "TWICE-1"}}, "once", 601);
  ASSERT_TRUE(first);
  ASSERT_TRUE(bob->next(800));
  auto again = send601(*alice, "bob", {{"MsgID", "TWICE-1"}}, "twice", 602);
  ASSERT_TRUE(again);
  EXPECT_EQ(602u, again->sequence_);
  EXPECT_EQ(first->params_, again->params_);
  EXPECT_FALSE(bob->next(800, Millis(300)));
  auto other = send601(*carol, "bob", {{"MsgID", "TWICE-1"}}, "mine", 603);
  ASSERT_TRUE(other);
  EXPECT_EQ(std::vector<std::string>{"201"}, other->params_);
  const std::string month = FlowRig::monthOf(first->params_[1]);
  ASSERT_EQ(1u, rig->rowsOnceThere("SELECT GID FROM im_msg_" + month + " WHERE GID = 'TWICE-1'").size());
  EXPECT_NE(std::string::npos, rig->noticeText("bob", "pc", "TWICE-1").find("TWICE-1"));
}

// Three links of one login server and nothing else in front: a
// receiver's notices leave on one of them whatever thread and batch stored
// the messages, so they reach the receiver in the order they were kept.
class MsgNoticeLinkTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    FlowOptions o;
    o.loginServer = false;
    startRig(o);
  }
  static void TearDownTestSuite() { stopRig(); }
};

TEST_F(MsgNoticeLinkTest, AReceiversNoticesLeaveOnOneLinkInTheirOrder) {
  std::vector<std::unique_ptr<KeepingClient>> links;
  for (int i = 0; i < 3; ++i) links.push_back(rig->loginLink());
  constexpr int kMessages = 24;
  for (int i = 0; i < kMessages; ++i)
    links[0]->send(frame(601, {"bob@T1", "Name bob"},
                         identity("alice", "1", {{"MsgType", "0"}, {"MsgID", "ORDER-" + std::to_string(i)}}), "x",
                         200 + i));
  std::vector<std::string> answered;
  for (int i = 0; i < kMessages; ++i) {
    auto reply = links[0]->next(601, Millis(10000));
    ASSERT_TRUE(reply);
    ASSERT_EQ(0, reply->flag_);
    answered.push_back(reply->params_.at(0));
  }
  const auto toBob = [](const nio::RequestBuffer& f) { return header(f, "_userid_") == "BOB"; };
  std::map<std::size_t, std::vector<std::string>> byLink;
  std::size_t seen = 0;
  ASSERT_TRUE(wextest::waitUntil([&] {
    for (std::size_t l = 0; l < links.size(); ++l)
      while (auto n = links[l]->next(800, Millis(50), toBob)) {
        byLink[l].push_back(n->params_.at(0));
        ++seen;
      }
    return seen >= answered.size();
  }, Millis(10000))) << seen << " notices";
  ASSERT_EQ(1u, byLink.size()) << "on one link";
  EXPECT_EQ(answered, byLink.begin()->second) << "in the order the messages were kept";
}

}  // namespace
}  // namespace msge2e
