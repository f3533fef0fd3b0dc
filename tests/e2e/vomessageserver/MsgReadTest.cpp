// Reading a message (602) from the cache and from its file, its receivers
// (606) and read receipts (603), through a real login server; only the
// message's sender and its receivers are answered.
#include <gtest/gtest.h>

#include "FlowRig.h"

namespace msge2e {
namespace {

// Runs 602, 603 and 606 requests against one rig that the whole suite shares. Each test logs in
// its own clients, sends a message with sendTo, and builds its later requests from the id, send
// date and folder that come back. The answers are checked on the wire, and where a request changes
// something, also in the month's receiver table and the notice files. One test restarts the
// message server inside the shared rig, so a test should rely only on messages it sent itself.
class MsgReadTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    FlowOptions o;
    // Ids run from user0000 to user0599. Together with alice, bob and carol they make the 603
    // receivers that the mass message test counts, so a change to this bound changes the figures
    // there.
    for (int i = 0; i < 600; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "user%04d", i);
      o.moreUsers.push_back(id);
    }
    startRig(o);
  }
  static void TearDownTestSuite() { stopRig(); }

  struct Sent {
    std::string id, sendDate, folder;
  };
  // A message to the receiver; its folder as the receiver's notice names it.
  static Sent sendTo(KeepingClient& from, KeepingClient& to, const std::string& receiver,
                     std::map<std::string, std::string> headers = {}) {
    // emplace leaves an existing key alone, so a MsgType or Subject given by the caller wins over
    // these defaults.
    headers.emplace("MsgType", "0");
    headers.emplace("Subject", "read me");
    from.send(frame(601, {receiver + "@T1", "Name " + receiver}, headers, "the content", 900));
    auto reply = from.next(601);
    // The receiver must already be logged in on this client. Its 800 is consumed here, so a later
    // next(800) on the same client can only see another notice.
    auto notice = to.next(800);
    // A missing reply or notice gives an empty Sent, which callers can recognise by its empty id.
    if (!reply || !notice) return {};
    return {reply->params_.at(0), reply->params_.at(1), header(*notice, "datapath")};
  }

  static RequestPtr read602(KeepingClient& c, const Sent& m, const std::string& sendDate, uint32_t sequence,
                            std::string folder = "\x01") {
    // The default "\x01" stands for "the message's own folder". An empty string could not serve as
    // that mark, because it is itself a folder a test may want to send.
    if (folder == "\x01") folder = m.folder;
    c.send(frame(602, {m.id, "", sendDate}, {{"DataPath", folder}}, {}, sequence));
    return c.next(602);
  }
};

TEST_F(MsgReadTest, FromTheCacheToTheSenderAndTheReceiverOnly) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  auto carol = rig->client("carol");
  const Sent m = sendTo(*alice, *bob, "bob");
  ASSERT_FALSE(m.id.empty());
  // The receiver and the sender must get the same answer, so one set of expectations serves both.
  for (KeepingClient* c : {bob.get(), alice.get()}) {
    auto r = read602(*c, m, m.sendDate, 901);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->flag_);
    EXPECT_EQ((std::vector<std::string>{m.id, "ALICE", "T1", "Name alice", "1"}), r->params_);
    EXPECT_EQ("the content", r->content_);
    EXPECT_EQ("read me", header(*r, "subject"));
    EXPECT_EQ("BOB;Name bob", header(*r, "receive-users"));
    // This header tells the two sources apart: it is empty here, while the read after a restart
    // expects ALICE in it.
    EXPECT_EQ("", header(*r, "senderid")) << "the cache's answer";
  }
  auto refused = read602(*carol, m, m.sendDate, 902);
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);

  // Folders and dates that are not what a notice gave.
  const struct {
    // Each row spoils one field of an otherwise good request, so the 201 can be put down to that
    // field. The climbing folder still begins with the right tenant, so a check of the prefix
    // alone would let it through, and "12x" would pass a number parser that stops at the first
    // letter.
    const char* name;
    std::string id, sendDate, folder;
  } bad[] = {{"an empty id", "", m.sendDate, m.folder},
             {"another tenant's folder", m.id, m.sendDate, "T2/message/20240101"},
             {"a folder that climbs", m.id, m.sendDate, "T1/message/../../x"},
             {"a send date that is no number", m.id, "12x", m.folder}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // Bob is a real receiver, so these requests cannot be turned down for who is asking, which
    // would be 912.
    bob->send(frame(602, {b.id, "", b.sendDate}, {{"DataPath", b.folder}}, {}, 903));
    auto r = bob->next(602);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<std::string>{"201"}, r->params_);
  }
}

// After a restart the cache is empty: the file and the month's row answer,
// and a message id the same sender sends again gets the first answer.
TEST_F(MsgReadTest, FromTheFileAfterARestart) {
  Sent m;
  std::string firstReply;
  {
    // These clients live only in this block, so they are gone before the server restarts; m is
    // declared outside to carry the message's data across.
    auto alice = rig->client("alice");
    auto bob = rig->client("bob");
    m = sendTo(*alice, *bob, "bob", {{"MsgID", "KEEP-1"}});
    ASSERT_EQ("KEEP-1", m.id);
  }
  const std::string month = FlowRig::monthOf(m.sendDate);
  // The receiver row has to be there before the process is ended, because the reads after the
  // restart depend on it.
  ASSERT_EQ(1u, rig->rowsOnceThere("SELECT GID FROM im_msg_rece_" + month + " WHERE MSGID = 'KEEP-1'").size());
  ASSERT_NO_THROW(rig->messages->restart());
  auto bob = rig->client("bob");
  auto alice = rig->client("alice");
  RequestPtr r;
  ASSERT_TRUE(wextest::waitUntil([&] {
    // r is captured by reference, so the checks below look at the last answer, the one that
    // succeeded.
    r = read602(*bob, m, m.sendDate, 911, m.folder);
    return r && r->flag_ == 0;  // until the login server's links are back
  }, Millis(10000)));
  EXPECT_EQ((std::vector<std::string>{"KEEP-1", "ALICE", "T1", "Name alice", "1"}), r->params_);
  EXPECT_EQ("the content", r->content_);
  EXPECT_EQ("ALICE", header(*r, "senderid")) << "the file's headers";
  EXPECT_EQ("BOB;Name bob", header(*r, "receive-users"));

  // The send date of another month finds no row there.
  const std::string otherMonth = std::to_string(std::stoll(m.sendDate) - 40LL * 86400 * 1000000);
  // 40 days is longer than any month, so the shifted date always falls in an earlier month's
  // table, whatever day the test runs.
  r = read602(*bob, m, otherMonth, 912);
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"600"}, r->params_);
  EXPECT_EQ("KEEP-1", header(*r, "msgid"));
  auto carol = rig->client("carol");
  r = read602(*carol, m, m.sendDate, 913);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<std::string>{"912"}, r->params_);

  alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "KEEP-1"}}, "again", 914));
  auto again = alice->next(601);
  ASSERT_TRUE(again);
  // The first send date comes back although the text differs, and bob gets no second notice: the
  // repeat is answered but not delivered.
  EXPECT_EQ((std::vector<std::string>{"KEEP-1", m.sendDate}), again->params_);
  EXPECT_FALSE(bob->next(800, Millis(300)));
  // The same id from a different sender is refused with 201 instead of being given alice's answer.
  carol->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "KEEP-1"}}, "mine", 915));
  auto taken = carol->next(601);
  ASSERT_TRUE(taken);
  EXPECT_EQ(std::vector<std::string>{"201"}, taken->params_);
}

TEST_F(MsgReadTest, ReceiversAllAndThoseWhoOpenedAndALongListCompressed) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  auto carol = rig->client("carol");
  const Sent m = sendTo(*alice, *bob, "bob");
  const std::string month = FlowRig::monthOf(m.sendDate);
  ASSERT_EQ(1u, rig->rowsOnceThere("SELECT GID FROM im_msg_rece_" + month + " WHERE MSGID = " + SqlQuoted(m.id)).size());
  // Filter "0" asks for every receiver and "1" for those who opened the message. The folder is
  // that of the first message in every call, including the one for the mass message.
  auto receivers = [&](KeepingClient& c, const std::string& filter, uint32_t sequence, const std::string& id,
                       const std::string& sendDate) {
    c.send(frame(606, {id, filter, sendDate}, {{"datapath", m.folder}}, {}, sequence));
    return c.next(606);
  };
  auto all = receivers(*alice, "0", 921, m.id, m.sendDate);
  ASSERT_TRUE(all);
  EXPECT_EQ((std::vector<std::string>{m.id, "0"}), all->params_);
  EXPECT_EQ("BOB", all->content_);
  EXPECT_EQ("", header(*all, "datazip"));
  auto opened = receivers(*bob, "1", 922, m.id, m.sendDate);
  ASSERT_TRUE(opened);
  EXPECT_EQ("", opened->content_) << "nobody opened it yet";
  bob->send(frame(603, {m.id, "", m.sendDate}, {}, {}, 923));
  ASSERT_TRUE(bob->next(603));
  // The 603 answer can arrive before the opened mark is visible, so the list is asked for until
  // bob appears in it.
  ASSERT_TRUE(wextest::waitUntil([&] {
    auto o = receivers(*alice, "1", 924, m.id, m.sendDate);
    return o && o->content_ == "BOB";
  }, Millis(5000)));
  auto refused = receivers(*carol, "0", 925, m.id, m.sendDate);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);
  auto bad = receivers(*alice, "0", 926, m.id, "soon");
  ASSERT_TRUE(bad);
  EXPECT_EQ(std::vector<std::string>{"201"}, bad->params_);

  // 600 receivers of a mass message: more than 4,000 bytes of ids.
  alice->send(frame(605, {"Wex_Dept:D0"}, {{"MsgType", "0"}, {"Subject", "all"}}, "to everybody", 927));
  auto mass = alice->next(605, Millis(10000));
  ASSERT_TRUE(mass);
  ASSERT_EQ(0, mass->flag_);
  const std::string massId = mass->params_.at(0);
  const std::string massDate = mass->params_.at(1);
  ASSERT_TRUE(wextest::waitUntil([&] {
    const auto n = rig->messages->tenant.query("SELECT COUNT(*) FROM im_msg_rece_" + FlowRig::monthOf(massDate) +
                                               " WHERE MSGID = " + SqlQuoted(massId));
    // 600 generated users plus alice, bob and carol; query results are text, hence the quoted
    // number.
    return !n.empty() && n[0][0] == "603";
  }, Millis(20000))) << "every entry of the list has its receipt";
  auto many = receivers(*bob, "0", 928, massId, massDate);
  ASSERT_TRUE(many);
  // Each generated id has 8 characters, so with a separator 600 of them take about 5,400 bytes.
  // The one-name list above came back plain, with this header empty.
  EXPECT_EQ("1", header(*many, "datazip"))
      << "flag " << many->flag_ << ", " << many->params_.size() << " parameters, " << many->content_.size()
      << " bytes: " << many->content_.substr(0, 200) << "\n"
      << rig->messages->logText();
  std::string ids;
  ASSERT_TRUE(TorvikServer::WexUtils::Utils::instance().UnCompress(many->content_, ids));
  EXPECT_EQ(603u, TorvikServer::WexUtils::Utils::instance().splitString(ids, ";").size());
}

// A read on mob: "OK", the receipt to the message's sender (not to whoever
// SenderID names), 811 to the reader's pc, their files, the mobile open date.
TEST_F(MsgReadTest, AReadOnMobAndOnWeb) {
  auto alice = rig->client("alice");
  auto bobPc = rig->client("bob", "1");
  auto bobMob = rig->client("bob", "4");
  const Sent m = sendTo(*alice, *bobPc, "bob");
  // Each of bob's clients gets its own 800; sendTo took only the one on pc.
  ASSERT_TRUE(bobMob->next(800));
  const std::string month = FlowRig::monthOf(m.sendDate);
  ASSERT_EQ(1u, rig->rowsOnceThere("SELECT GID FROM im_msg_rece_" + month + " WHERE MSGID = " + SqlQuoted(m.id)).size());
  bobMob->send(frame(603, {m.id, "", m.sendDate}, {{"SenderID", "carol"}, {"Subject", "read me"}, {"MsgType", "0"}},
                     {}, 931));
  auto ok = bobMob->next(603);
  ASSERT_TRUE(ok);
  EXPECT_EQ(931u, ok->sequence_);
  EXPECT_EQ((std::vector<std::string>{m.id, "OK"}), ok->params_);
  auto receipt = alice->next(801);
  ASSERT_TRUE(receipt);
  EXPECT_EQ((std::vector<std::string>{m.id, "BOB", "T1", "Name bob"}), receipt->params_);
  const std::string ack = header(*receipt, "ack");
  EXPECT_EQ(36u, ack.size());
  EXPECT_EQ("read me", header(*receipt, "subject"));
  auto other = bobPc->next(811);
  ASSERT_TRUE(other);
  EXPECT_EQ((std::vector<std::string>{m.id, "4", "ALICE"}), other->params_);
  EXPECT_EQ(ack, header(*other, "ack")) << "one ack for both";
  EXPECT_FALSE(bobMob->next(811, Millis(300)));
  // The receipt's notice files are named by the ack, not by the message id. Alice gets one for
  // each platform, while bob gets one only for pc, since mob is where he read it.
  EXPECT_TRUE(rig->hasNotice("alice", "pc", ack));
  EXPECT_TRUE(rig->hasNotice("alice", "mob", ack));
  EXPECT_TRUE(rig->hasNotice("bob", "pc", ack));
  EXPECT_FALSE(rig->hasNotice("bob", "mob", ack));
  EXPECT_FALSE(rig->hasNotice("carol", "pc", ack));
  EXPECT_TRUE(wextest::waitUntil([&] {
    const auto r = rig->messages->tenant.query("SELECT OPEN_DATE_MOB, OPEN_DATE FROM im_msg_rece_" + month +
                                               " WHERE MSGID = " + SqlQuoted(m.id));
    // Only the mobile column is set; OPEN_DATE must still be "0" after a read on mob.
    return !r.empty() && r[0][0] != "0" && r[0][1] == "0";
  }, Millis(5000)));
  // The message's own notice for pc is marked read too, although the read came from mob.
  EXPECT_NE(std::string::npos, rig->noticeText("bob", "pc", m.id).find("isreaded: 1"));

  auto bobWeb = rig->client("bob", "6");
  bobWeb->send(frame(603, {m.id, "", m.sendDate}, {}, {}, 932));
  ASSERT_TRUE(bobWeb->next(603));
  // A read on web is news to both pc and mob, so this time each of them gets an 811 and a notice
  // file.
  auto toPc = bobPc->next(811);
  auto toMob = bobMob->next(811);
  ASSERT_TRUE(toPc);
  ASSERT_TRUE(toMob);
  const std::string webAck = header(*toPc, "ack");
  EXPECT_TRUE(rig->hasNotice("bob", "pc", webAck));
  EXPECT_TRUE(rig->hasNotice("bob", "mob", webAck));
  EXPECT_TRUE(wextest::waitUntil([&] {
    const auto r = rig->messages->tenant.query("SELECT OPEN_DATE_WEB FROM im_msg_rece_" + month +
                                               " WHERE MSGID = " + SqlQuoted(m.id));
    return !r.empty() && r[0][0] != "0";
  }, Millis(5000)));
}

TEST_F(MsgReadTest, ReadsThatAreRefused) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  auto carol = rig->client("carol");
  const Sent m = sendTo(*alice, *bob, "bob");
  // Carol names the true sender in SenderID, which must not make up for her not being a receiver.
  carol->send(frame(603, {m.id, "", m.sendDate}, {{"SenderID", "ALICE"}}, {}, 941));
  auto refused = carol->next(603);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);
  EXPECT_FALSE(alice->next(801, Millis(300))) << "no receipt for a stranger's read";
  // One request has an empty id and the other a send date that is no number; bob may read this
  // message, so only the parameters can be the cause of the 201.
  for (const auto& params : {std::vector<std::string>{"", "", m.sendDate}, std::vector<std::string>{m.id, "", "x1"}}) {
    bob->send(frame(603, params, {}, {}, 942));
    auto r = bob->next(603);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<std::string>{"201"}, r->params_);
  }
  EXPECT_FALSE(alice->next(801, Millis(300)));
}

}  // namespace
}  // namespace msge2e
