// What each command's entry checks before its work: the sender's link and
// server type, the parser's verdict and the number of parameters.
#include <set>

#include <gtest/gtest.h>

#include "MessageServerRig.h"

namespace msge2e {
namespace {

class MsgEntryChecksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig = new MessageServerRig();
    try {
      rig->start();
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }

  // A link of the server type, or one without an edge login ("").
  std::unique_ptr<FrameClient> from(const std::string& type) {
    return type.empty() ? std::make_unique<FrameClient>(rig->port) : rig->link(type);
  }

  static MessageServerRig* rig;
  static std::string startError;
};

MessageServerRig* MsgEntryChecksTest::rig = nullptr;
std::string MsgEntryChecksTest::startError;

const std::map<std::string, std::string> kIdentity = {{"_ssid_", "T1"}, {"_userid_", "U1"}, {"_platform_", "1"}};

// An answer expected as the request's command with flag 1, the request's
// sequence and the code alone; "" for no answer at all.
struct Refusal {
  const char* name;
  std::string type;
  nio::ResponseBuffer request;
  std::string code;
  const char* logLine;
};

TEST_F(MsgEntryChecksTest, RefusalsAsOneTable) {
  const Refusal cases[] = {
      {"600 with a parameter", "2", frame(600, {"x"}, kIdentity, {}, 11), "220", "MsgGOMHandler: GOM_RQ_PARAMS_NUM is error!"},
      {"601 with one parameter", "2", frame(601, {"u2@T1"}, kIdentity, {}, 12), "220",
       "MsgSendHandler: MSG_RQ_PARAMS_NUM is error!"},
      {"601 that did not parse", "2", brokenFrame(601, 13), "220", "MsgSendHandler: kRequestStateError!"},
      {"602 that did not parse", "2", brokenFrame(602, 14), "220", "MsgReadHandler: kRequestStateError!"},
      {"605 without parameters", "2", frame(605, {}, kIdentity, {}, 15), "220", nullptr},
      {"607 that did not parse", "2", brokenFrame(607, 16), "220", nullptr},
      {"608 that did not parse", "2", brokenFrame(608, 17), "220", nullptr},
      {"611 that did not parse", "2", brokenFrame(611, 18), "220", "MsgSendCmdHandler: req_status_error!"},
      {"640 that did not parse", "2", brokenFrame(640, 19), "220", "MsgRevokeHandler::HandleMessage: req_status_error!"},
      {"1004 that did not parse", "10", brokenFrame(1004, 20), "220", nullptr},
      {"601 from the API server", "10", frame(601, {"u2@T1"}, kIdentity, {}, 21), "220", nullptr},
      {"600 from the API server", "10", frame(600, {}, kIdentity, {}, 22), "912", nullptr},
      {"601 from a status server", "3", frame(601, {"u2@T1", "Bob"}, kIdentity, {}, 23), "912", nullptr},
      {"1004 from a login server", "2", frame(1004, {"T1"}, {}, {}, 24), "912", nullptr},
      {"1005 from a login server", "2", frame(1005, {"T1"}, {}, {}, 25), "912", nullptr},
      {"604 before the edge login", "", frame(604, {"M1"}, kIdentity, {}, 26), "302", nullptr},
      {"1004 before the edge login", "", frame(1004, {"T1"}, {}, {}, 27), "302", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = from(c.type);
    link->send(c.request);
    auto answer = link->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.request.command_, answer->command_);
    EXPECT_EQ(c.request.sequence_, answer->sequence_);
    EXPECT_EQ(1, answer->flag_);
    EXPECT_EQ(std::vector<std::string>{c.code}, answer->params_);
    if (c.logLine) {
      EXPECT_TRUE(rig->logged(c.logLine)) << c.logLine;
    }
  }
}

TEST_F(MsgEntryChecksTest, TwoParametersOf603AreLoggedAndTheReadGoesOn) {
  auto link = from("2");
  link->send(frame(603, {"M1", "U1"}, kIdentity, {}, 31));
  EXPECT_TRUE(rig->logged("SMR::HandleMessage: params_num_error,num=2,platform=1!"));
  // The read itself goes on: it finds no such message of the reader's.
  auto answer = link->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(603, answer->command_);
  EXPECT_EQ(31u, answer->sequence_);
  EXPECT_EQ(std::vector<std::string>{"912"}, answer->params_);
}

TEST_F(MsgEntryChecksTest, KeepAliveAnswersWithTheIdentityAndThePlatformAsANumber) {
  for (const std::string type : {"2", ""}) {
    SCOPED_TRACE(type);
    auto link = from(type);
    link->send(frame(113, {}, {{"_ssid_", "T1"}, {"_userid_", "U1"}, {"_platform_", "01"}}, {}, 41));
    auto answer = link->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(113, answer->command_);
    EXPECT_EQ(41u, answer->sequence_);
    EXPECT_EQ(0, answer->flag_);
    EXPECT_TRUE(answer->params_.empty());
    EXPECT_EQ("T1", header(*answer, "_ssid_"));
    EXPECT_EQ("U1", header(*answer, "_userid_"));
    EXPECT_EQ("1", header(*answer, "_platform_"));
  }
  auto link = from("2");
  link->send(brokenFrame(113, 42));
  auto answer = link->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(1, answer->flag_);
  EXPECT_EQ(std::vector<std::string>{"220"}, answer->params_);
  EXPECT_EQ(42u, answer->sequence_);
}

TEST_F(MsgEntryChecksTest, TheDirectLoginGetsAFixedAnswerThatGrantsNothing) {
  auto client = from("");
  const std::vector<std::string> six = {"user", "T1", "1", "pwd", "x", "0"};
  client->send(frame(8, six, {{"_ssid_", "T1"}, {"_userid_", "U1"}}, {}, 51));
  auto answer = client->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(8, answer->command_);
  EXPECT_EQ(1, answer->flag_) << "a refusal says so";
  EXPECT_EQ(0u, answer->sequence_);
  EXPECT_EQ(std::vector<std::string>{"220"}, answer->params_);
  EXPECT_EQ("T1", header(*answer, "_ssid_"));
  EXPECT_EQ("U1", header(*answer, "_userid_"));

  std::vector<std::string> seven = six;
  seven.push_back("5.0.1");
  client->send(frame(8, seven, {}, {}, 52));
  answer = client->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->flag_);
  EXPECT_EQ(52u, answer->sequence_);
  ASSERT_EQ(8u, answer->params_.size());
  EXPECT_EQ("T1", answer->params_[1]);
  EXPECT_EQ((std::vector<std::string>{"zar", "username"}),
            std::vector<std::string>(answer->params_.begin() + 2, answer->params_.begin() + 4));
  EXPECT_EQ(3u, (std::set<std::string>{answer->params_[0], answer->params_[4], answer->params_[5]}.size()));
  EXPECT_EQ("240", answer->params_[6]);
  EXPECT_EQ("5.0", header(*answer, "sver"));
  // Still no login: what is behind the gate stays closed.
  client->send(frame(600, {}, kIdentity, {}, 53));
  answer = client->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::vector<std::string>{"302"}, answer->params_);
}

TEST_F(MsgEntryChecksTest, AMassReceiverAnswerOnAnAcceptedLinkFindsNoHandler) {
  auto link = from("4");
  link->send(frame(257, {"x"}, {}, {}, 61));
  EXPECT_TRUE(quiet(*link));
}

}  // namespace
}  // namespace msge2e
