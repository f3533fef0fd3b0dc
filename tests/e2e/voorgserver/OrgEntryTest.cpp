// Who may send what to the organisation server: a connection that has not
// passed the edge login gets only 16 and 113 answered, client commands
// come only from login servers, the cache-change commands only from the
// API server; hello, the edge login's answer and the keep-alive.
#include <gtest/gtest.h>

#include "rig/OrgLoginRig.h"

namespace {

using namespace orgrig;

// The suite shares one running organisation server, while each test opens its own connections to
// it, so what one link has proved about itself never carries over to another test. The tests speak
// raw frames to the server's own port, either on a bare FrameClient or on a link that has already
// passed the edge login.
class OrgEntry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = new OrgLoginRig();
    rig_->addUser({"U1", "alice", "pw"});
    rig_->startOrg();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static OrgLoginRig* rig_;
};

OrgLoginRig* OrgEntry::rig_ = nullptr;

// One request that must be refused: who sends it, what it sends, and the code that has to come
// back as the reply's sole parameter.
struct Refusal {
  const char* from;  // "" for a connection without the edge login
  uint16_t command;
  std::vector<std::string> params;
  int code;
};

// The two codes separate two stages: 302 means the connection has not passed the edge login, 912
// that it has but its type may not send this command. Command 8 appears in both groups, as 302
// from a bare connection and 912 from type 10, so the stage of the link decides and not the
// command.
TEST_F(OrgEntry, RefusesWhatTheSenderMayNotSend) {
  const std::vector<std::string> login = {"alice", kTenantName, "1", "pw", "0", "0", ""};
  const Refusal cases[] = {
      // A login trusts the identity headers: never before the edge login.
      {"", 8, login, 302},
      {"", 3, {}, 302},
      {"", 117, {"0"}, 302},
      {"", 1000, {}, 302},
      {"", 225, {"a", "b"}, 302},
      {"10", 8, login, 912},
      {"10", 118, {"0"}, 912},
      {"3", 265, {}, 912},
      {"2", 1000, {}, 912},
      {"2", 1027, {kTenantId, "U1"}, 912},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(std::string(r.from) + " sends " + std::to_string(r.command));
    // An empty sender string starts with its terminator, so the condition is false and a bare
    // connection is opened; "2" becomes a verified link named "Peer2". Each case gets a new
    // connection, so an earlier refusal cannot influence a later one.
    std::unique_ptr<FrameClient> c =
        *r.from ? rig_->link(r.from, std::string("Peer") + r.from) : std::make_unique<FrameClient>(rig_->orgPort);
    // The headers name an existing tenant and user, so a refusal cannot be put down to a missing
    // identity. The sequence 41 must come back unchanged.
    auto answer = rig_->ask(*c, r.command, r.params, {{"_ssid_", kTenantId}, {"_userid_", "U1"}}, {}, 41);
    ASSERT_TRUE(answer);
    EXPECT_EQ(r.command, answer->command_);
    EXPECT_EQ(1, answer->flag_);
    EXPECT_EQ(41u, answer->sequence_);
    EXPECT_EQ(std::vector<std::string>{std::to_string(r.code)}, answer->params_);
  }
}

TEST_F(OrgEntry, AnswersTheKeepAliveToAnyoneAndHelloAfterTheEdgeLogin) {
  FrameClient plain(rig_->orgPort);
  auto alive = rig_->ask(plain, 113, {}, {{"_ssid_", "T1"}, {"_userid_", "U1"}, {"_platform_", "4"}}, {}, 7);
  ASSERT_TRUE(alive);
  EXPECT_EQ(0, alive->flag_);
  EXPECT_EQ(7u, alive->sequence_);
  EXPECT_EQ("4", header(*alive, "_platform_"));
  EXPECT_EQ("U1", header(*alive, "_userid_"));
  // A platform that is no number is answered as "0", where the "4" above came back as it was sent.
  auto pc = rig_->ask(plain, 113, {}, {{"_platform_", "pc"}}, {}, 8);
  ASSERT_TRUE(pc);
  EXPECT_EQ("0", header(*pc, "_platform_"));

  auto link = rig_->link("2", "LoginServer");
  auto hello = rig_->ask(*link, 3, {}, {}, {}, 99);
  ASSERT_TRUE(hello);
  EXPECT_EQ(0, hello->flag_);
  EXPECT_EQ(0u, hello->sequence_) << "hello answers with sequence 0";
  EXPECT_EQ(std::vector<std::string>{"OK"}, hello->params_);
}

TEST_F(OrgEntry, ServerListAndSystemSettingsForLoginServers) {
  auto link = rig_->link("2", "LoginServer");
  auto list = rig_->ask(*link, 117, {"abc"}, {{"serverid", "S9"}}, {}, 12);
  ASSERT_TRUE(list);
  EXPECT_EQ(12u, list->sequence_);
  EXPECT_EQ(std::vector<std::string>{"0"}, list->params_) << "a selector that is no number reads 0";
  EXPECT_EQ("S9", header(*list, "serverid"));
  for (const char* type : {"d5='3'", "d5='4'", "d5='5'"})
    EXPECT_NE(std::string::npos, list->content_.find(type)) << list->content_;
  // Selector 4 narrows the list: type 3, present under selector 0 above, must be gone.
  auto orgOnly = rig_->ask(*link, 117, {"4"}, {}, {}, 13);
  ASSERT_TRUE(orgOnly);
  EXPECT_EQ(std::string::npos, orgOnly->content_.find("d5='3'")) << orgOnly->content_;

  auto settings = rig_->ask(*link, 118, {"0"}, {{"type", "x"}}, {}, 14);
  ASSERT_TRUE(settings);
  EXPECT_EQ(0, settings->flag_);
  EXPECT_EQ("x", header(*settings, "type"));
  EXPECT_FALSE(header(*settings, "msgencryptkey").empty());
  EXPECT_NE(std::string::npos, header(*settings, "saasflags").find("ssid=T1;sflag=0;cflag=0;msgencrypt=0"));
  // This looks at the header names, not their values, so a new setting with "password" in its name
  // fails here as soon as it is passed on.
  for (const auto& h : settings->headers_)
    EXPECT_EQ(std::string::npos, h.first.find("password")) << "no database password: " << h.first;
}

TEST_F(OrgEntry, EdgeLoginEchoesTheLinkAndReadsTheTypeAsANumber) {
  FrameClient c(rig_->orgPort);
  // The type is sent as "02" and has to come back as "2", which shows that it was parsed and not
  // copied as text.
  c.send(wextest::makeEdgeLogin("LoginZero", "02", "{LINK-05}", kEdgeKey));
  auto answer = c.read(Millis(5000));
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->flag_);
  EXPECT_EQ(0u, answer->sequence_);
  EXPECT_EQ((std::vector<std::string>{"LoginZero", "2", "{LINK-05}"}), answer->params_);
  // Registered as a login server: client commands are served on it.
  auto code = rig_->ask(c, 265, {}, {}, {}, 3);
  ASSERT_TRUE(code);
  EXPECT_EQ(0, code->flag_);
  ASSERT_EQ(1u, code->params_.size());

  // The refused login uses a second connection, so the first one's registration cannot help it.
  // The connection stays open after the 912, and the next command on it gets 302 like that of any
  // unverified peer.
  FrameClient wrong(rig_->orgPort);
  wrong.send(wextest::makeEdgeLogin("LoginZero", "2", "{LINK-06}", "another key"));
  auto refused = wrong.read(Millis(5000));
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);
  auto after = rig_->ask(wrong, 265, {}, {}, {}, 4);
  ASSERT_TRUE(after);
  EXPECT_EQ(std::vector<std::string>{"302"}, after->params_) << "a refused link stays unverified";
}

}  // namespace
