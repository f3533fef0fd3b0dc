// Mass messages (605): the receivers asked of the organisation server (the
// status server for Wex_Online) with 257, the answer, the store, and the
// notices: at once for up to 1,000 receivers, else 500 per tick. The test's
// link stands in for the login server, so every notice arrives on it.
#include <gtest/gtest.h>

#include <chrono>

#include "FlowRig.h"

namespace msge2e {
namespace {

using Clock = std::chrono::steady_clock;

class MsgMassSendTest : public ::testing::Test {
 protected:
  // A rig without a login server in front; the directory's department D1
  // holds users m0000 ... m<n-1>, the last 200 of them in D2 below D1.
  std::unique_ptr<FlowRig> start(std::size_t users, std::vector<std::string> env = {},
                                 std::vector<std::pair<std::string, std::string>> settings = {},
                                 MsgRigOptions::EdgeList edges = MsgRigOptions::EdgeList::Peers) {
    FlowOptions o;
    o.loginServer = false;
    o.messages.env = std::move(env);
    o.messages.extraSettings = std::move(settings);
    o.messages.edgeList = edges;
    auto rig = std::make_unique<FlowRig>(o);
    rig->directory.addDept("D2", "D1");
    for (std::size_t i = 0; i < users; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "m%04zu", i);
      rig->directory.addUser(id, i + 200 >= users && users > 200 ? "D2" : "D1");
    }
    rig->start();
    return rig;
  }

  static nio::ResponseBuffer mass(const std::string& receivers, uint32_t sequence,
                                  std::map<std::string, std::string> more = {}) {
    more.emplace("MsgType", "0");
    more.emplace("Subject", "to many");
    return frame(605, {receivers}, identity("alice", "1", more), "one for all", sequence);
  }

  struct Arrival {
    RequestPtr notice;
    Clock::time_point at;
  };
  // The next n notices 800 to receivers other than the sender.
  static std::vector<Arrival> receiverNotices(KeepingClient& link, std::size_t n, Millis limit = Millis(20000)) {
    std::vector<Arrival> got;
    const auto until = Clock::now() + limit;
    while (got.size() < n && Clock::now() < until) {
      auto r = link.next(800, std::chrono::duration_cast<Millis>(until - Clock::now()),
                         [](const nio::RequestBuffer& f) { return header(f, "_userid_") != "alice"; });
      if (!r) break;
      got.push_back({r, Clock::now()});
    }
    return got;
  }
};

TEST_F(MsgMassSendTest, ADepartmentOf1200LeavesFiveHundredPerTick) {
  // Ticks far apart, so a busy machine that delays a few frames of one tick
  // does not split it.
  auto rig = start(1200, {"WEX_TEST_MASS_TICK_MS=2500"});
  auto link = rig->loginLink();
  link->send(mass("Wex_Dept:D1", 11));
  auto reply = link->next(605, Millis(10000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(11u, reply->sequence_) << "the 605's sequence, not the 257's";
  ASSERT_EQ(0, reply->flag_);
  const std::string id = reply->params_.at(0);
  ASSERT_EQ(1u, rig->messages->org->count(257));
  EXPECT_EQ(0u, rig->messages->status->count(257));
  const auto got = receiverNotices(*link, 1200);
  ASSERT_EQ(1200u, got.size());
  // The files were written for everyone before the first notice left.
  EXPECT_TRUE(rig->hasNotice("m0000", "pc", id));
  EXPECT_TRUE(rig->hasNotice("m1199", "mob", id));
  std::vector<std::size_t> ticks = {1};
  for (std::size_t i = 1; i < got.size(); ++i) {
    if (got[i].at - got[i - 1].at > Millis(1200)) ticks.push_back(0);
    ++ticks.back();
  }
  EXPECT_EQ((std::vector<std::size_t>{500, 500, 200}), ticks);
  EXPECT_EQ("3", header(*got[0].notice, "_resource_type_"));
  EXPECT_EQ((std::vector<std::string>{id, "alice", "T1", "Name alice", reply->params_.at(1)}), got[0].notice->params_);
  EXPECT_EQ(id, header(*got[0].notice, "ack"));
  // The answer came compressed from the organisation server; the rows list
  // every receiver.
  const auto rows = rig->rowsOnceThere("SELECT COUNT(*) FROM im_msg_rece_" + FlowRig::monthOf(reply->params_.at(1)) +
                                       " WHERE MSGID = " + SqlQuoted(id));
  EXPECT_EQ("1200", rows.at(0).at(0));
}

TEST_F(MsgMassSendTest, AThousandLeaveAtOnceAndTheSenderIsNoReceiver) {
  auto rig = start(999);
  rig->directory.addUser("alice", "D1");
  LoginFront::answerMassReceivers(*rig->messages->org, rig->directory);
  auto link = rig->loginLink();
  link->send(mass("Wex_Dept:D1", 21));
  auto reply = link->next(605, Millis(10000));
  ASSERT_TRUE(reply);
  const std::string id = reply->params_.at(0);
  // The tick is ten seconds away: these came without it.
  const auto got = receiverNotices(*link, 999, Millis(8000));
  EXPECT_EQ(999u, got.size());
  auto own = link->next(800, Millis(2000), [](const nio::RequestBuffer& f) { return header(f, "_userid_") == "alice"; });
  ASSERT_TRUE(own);
  EXPECT_EQ("2", header(*own, "_resource_type_")) << "the pc sender's mob";
  EXPECT_FALSE(link->next(800, Millis(300), [](const nio::RequestBuffer& f) { return header(f, "_userid_") == "alice"; }));
  EXPECT_TRUE(rig->hasNotice("alice", "mob", id));
  EXPECT_FALSE(rig->hasNotice("alice", "pc", id));
}

TEST_F(MsgMassSendTest, ReceiverTextsTypesAndAnswersAsOneTable) {
  auto rig = start(3);
  rig->messages->status->on(257, FakePeer::answer([](const nio::RequestBuffer& r) {
    return FakePeer::replyTo(r, {r.params_.at(0)}, {}, "m0001;M one");
  }));
  auto link = rig->loginLink();
  std::string thousand, thousandAndOne;
  for (int i = 0; i < 1000; ++i) thousand += (i ? ";" : "") + std::string("m0001");
  thousandAndOne = thousand + ";";
  const struct {
    const char* name;
    nio::ResponseBuffer request;
    std::string code;  // "" for a send
    int org, status;   // 257s expected at each
  } cases[] = {
      {"1,000 pieces", mass(thousand, 31), "", 1, 0},
      {"a trailing ';' is a 1,001st piece", mass(thousandAndOne, 32), "720", 0, 0},
      {"Wex_Online in any case", mass("wEx_oNlInE", 33), "", 0, 1},
      {"a message id of 51 bytes", mass("m0001", 35, {{"MsgID", std::string(51, 'x')}}), "201", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t org = rig->messages->org->count(257), status = rig->messages->status->count(257);
    link->send(c.request);
    auto reply = link->next(605, Millis(10000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(c.request.sequence_, reply->sequence_);
    if (c.code.empty()) {
      EXPECT_EQ(0, reply->flag_);
    } else {
      EXPECT_EQ(1, reply->flag_);
      EXPECT_EQ(std::vector<std::string>{c.code}, reply->params_);
    }
    EXPECT_EQ(org + c.org, rig->messages->org->count(257));
    EXPECT_EQ(status + c.status, rig->messages->status->count(257));
  }
  auto online = rig->messages->status->frames(257).back().request;
  EXPECT_EQ("wEx_oNlInE", online->params_.at(0));
  EXPECT_EQ("alice", header(*online, "_userid_"));

  // Types above 19 are answered and nothing more.
  for (const std::string type : {"20", "99", "-1", "19"}) {
    SCOPED_TRACE(type);
    link->send(mass("m0002", 40, {{"MsgType", type}}));
    auto reply = link->next(605, Millis(10000));
    ASSERT_TRUE(reply);
    ASSERT_EQ(0, reply->flag_);
    const std::string id = reply->params_.at(0);
    const bool stored = type == "19";
    EXPECT_EQ(stored, link->next(800, Millis(stored ? 5000 : 300),
                                 [&](const nio::RequestBuffer& f) { return f.params_.at(0) == id; }) != nullptr);
    EXPECT_EQ(stored, rig->hasNotice("m0002", "pc", id));
  }
}

// The answer's entries whose ids cannot name a folder are left out; one
// that does not inflate ends the send with 201.
TEST_F(MsgMassSendTest, AnswersWithBadEntriesOrABrokenList) {
  auto rig = start(3);
  rig->messages->org->on(257, FakePeer::answer([](const nio::RequestBuffer& r) {
    if (r.params_.at(0) == "broken") return FakePeer::replyTo(r, {"broken"}, {{"DataZip", "1"}}, "not zlib");
    return FakePeer::replyTo(r, {r.params_.at(0)}, {}, "m0001;One|../evil;Evil|a\\b;X||m0002;Two");
  }));
  auto link = rig->loginLink();
  link->send(mass("whatever", 51));
  auto reply = link->next(605, Millis(10000));
  ASSERT_TRUE(reply);
  ASSERT_EQ(0, reply->flag_);
  const auto got = receiverNotices(*link, 3, Millis(1500));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("m0001", header(*got[0].notice, "_userid_"));
  EXPECT_EQ("One", header(*got[0].notice, "_username_"));
  EXPECT_EQ("m0002", header(*got[1].notice, "_userid_"));
  EXPECT_FALSE(boost::filesystem::exists(rig->messages->dataPath() + "/T1/EVIL"));
  EXPECT_FALSE(boost::filesystem::exists(rig->messages->dataPath() + "/T1/notice/A\\B"));
  link->send(mass("broken", 52));
  reply = link->next(605, Millis(10000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::vector<std::string>{"201"}, reply->params_);
}

TEST_F(MsgMassSendTest, ASilentOrganisationServerGets929) {
  auto rig = start(3, {"WEX_TEST_EDGE_REQUEST_TIMEOUT_MS=1000"});
  rig->messages->org->on(257, FakePeer::silent());
  auto link = rig->loginLink();
  link->send(mass("m0001", 61));
  auto reply = link->next(605, Millis(10000));
  ASSERT_TRUE(reply);
  EXPECT_EQ(61u, reply->sequence_);
  EXPECT_EQ(1, reply->flag_);
  EXPECT_EQ(std::vector<std::string>{"929"}, reply->params_);
}

TEST_F(MsgMassSendTest, WithoutAnOrganisationSessionTheAnswerIs929AtOnce) {
  auto rig = start(3, {}, {}, MsgRigOptions::EdgeList::Empty);
  auto link = rig->loginLink();
  const auto sent = Clock::now();
  link->send(mass("m0001", 71));
  auto reply = link->next(605, Millis(3000));
  ASSERT_TRUE(reply);
  EXPECT_LT(Clock::now() - sent, Millis(2000));
  EXPECT_EQ(std::vector<std::string>{"929"}, reply->params_);
  EXPECT_TRUE(rig->messages->logged("MsgSendMassHandler: no session to a server of type 4"));
}

TEST_F(MsgMassSendTest, AFullQueueTakesNoMoreAndTheFilesStay) {
  // The first tick is ten seconds after the start: the queue fills first.
  auto rig = start(1200, {}, {{"MassQueueLimit", "1100"}});
  auto link = rig->loginLink();
  link->send(mass("Wex_Dept:D1", 81));
  auto reply = link->next(605, Millis(10000));
  ASSERT_TRUE(reply);
  const std::string id = reply->params_.at(0);
  EXPECT_TRUE(rig->messages->logged("the mass queue is full: 100 notices of message " + id));
  EXPECT_TRUE(rig->hasNotice("m1199", "pc", id));
}

}  // namespace
}  // namespace msge2e
