// The edge login in both directions: other servers logging their links in
// at the message server, and the message server's own links to the status
// and organisation servers.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "MessageServerRig.h"

namespace msge2e {
namespace {

class MsgEdgeLinkTest : public ::testing::Test {
 protected:
  void start(MsgRigOptions o = {}) {
    rig = std::make_unique<MessageServerRig>(std::move(o));
    try {
      rig->start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  std::unique_ptr<MessageServerRig> rig;
};

TEST_F(MsgEdgeLinkTest, AKeyedLoginIsAnsweredWithTheOpenersOwnParameters) {
  ASSERT_NO_FATAL_FAILURE(start());
  FrameClient c(rig->port);
  c.send(wextest::makeEdgeLogin("LoginE2E", "2", "{MY-LINK}", kEdgeKey));
  auto answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(16, answer->command_);
  EXPECT_EQ(0, answer->flag_);
  EXPECT_EQ((std::vector<std::string>{"LoginE2E", "2", "{MY-LINK}"}), answer->params_);
  // The link now carries client commands: a 601 with too few parameters is
  // answered by its handler, not by the login gate.
  c.send(frame(601, {"one"}, {}, {}, 9));
  answer = c.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::vector<std::string>{"220"}, answer->params_);
}

TEST_F(MsgEdgeLinkTest, RefusedLogins) {
  ASSERT_NO_FATAL_FAILURE(start());
  const struct {
    const char* name;
    nio::ResponseBuffer login;
    const char* code;
  } cases[] = {
      {"the plain digest", wextest::makeEdgeLogin("LoginE2E", "2", "{L1}", ""), "912"},
      {"another key", wextest::makeEdgeLogin("LoginE2E", "2", "{L2}", "other"), "912"},
      {"three parameters", frame(16, {"LoginE2E", "2", "{L3}"}), "220"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameClient client(rig->port);
    client.send(c.login);
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(16, answer->command_);
    EXPECT_EQ(1, answer->flag_);
    EXPECT_EQ(0u, answer->sequence_);
    EXPECT_EQ(std::vector<std::string>{c.code}, answer->params_);
    client.send(frame(601, {"u2@T1", "Bob"}, {}, {}, 7));
    answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ((std::vector<std::string>{"302"}), answer->params_) << "the link stays without a login";
    EXPECT_EQ(7u, answer->sequence_);
  }
}

TEST_F(MsgEdgeLinkTest, OwnLinksLogInAsTheMessageServerAndKeepAlive) {
  MsgRigOptions o;
  o.heartbeatMs = 100;
  ASSERT_NO_FATAL_FAILURE(start(o));
  for (FakePeer* peer : {rig->status.get(), rig->org.get()}) {
    auto login = peer->take(16);
    ASSERT_TRUE(login);
    const auto& p = login->request->params_;
    ASSERT_EQ(5u, p.size());
    EXPECT_EQ(kServerName, p[0]);
    EXPECT_EQ("5", p[1]);
    EXPECT_EQ("0", p[4]);
    EXPECT_EQ(0u, peer->loginsRefused()) << "the digest is keyed by EdgeKey";
    ASSERT_TRUE(peer->waitCount(113, 9));
  }
  // One counter numbers every keep-alive of the six links.
  std::vector<uint32_t> sequences;
  for (FakePeer* peer : {rig->status.get(), rig->org.get()})
    for (const auto& f : peer->frames(113)) sequences.push_back(f.request->sequence_);
  std::sort(sequences.begin(), sequences.end());
  EXPECT_EQ(sequences.size(), std::set<uint32_t>(sequences.begin(), sequences.end()).size()) << "no sequence twice";
  for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(sequences[i - 1] + 1, sequences[i]) << i;
}

}  // namespace
}  // namespace msge2e
