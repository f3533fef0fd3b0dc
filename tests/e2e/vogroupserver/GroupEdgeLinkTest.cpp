// The edge login of the servers that link to the group server, and who may
// send what once a link passed it.
#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

class GroupEdgeLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startOrFail(rig)); }

  // The answer's command, flag and parameters.
  static void expectAnswer(const RequestPtr& a, uint16_t command, uint32_t sequence, uint8_t flag,
                           const std::vector<std::string>& params) {
    ASSERT_TRUE(a);
    EXPECT_EQ(command, a->command_);
    EXPECT_EQ(sequence, a->sequence_);
    EXPECT_EQ(flag, a->flag_);
    EXPECT_EQ(params, a->params_);
  }

  GroupServerRig rig;
};

TEST_F(GroupEdgeLinkTest, AKeyedLoginIsAnsweredWithSequenceZero) {
  FrameClient c(rig.port);
  nio::ResponseBuffer login = wextest::makeEdgeLogin("LoginE2E", "2", "{MY-LINK}", kEdgeKey);
  login.sequence_ = 77;
  c.send(login);
  expectAnswer(c.read(), 16, 0, 0, {"LoginE2E", "2", "{MY-LINK}"});
  // The link now carries the client commands: a broken one reaches its
  // handler, which answers 220 (not the gate's 302).
  c.send(brokenFrame(400, 9));
  expectAnswer(c.read(), 400, 9, 1, {"220"});
}

TEST_F(GroupEdgeLinkTest, RefusedLoginsLeaveTheLinkWithoutOne) {
  const struct {
    const char* name;
    nio::ResponseBuffer login;
    const char* code;
  } cases[] = {
      {"the plain digest", wextest::makeEdgeLogin("LoginE2E", "2", "{L1}", ""), "912"},
      {"another key", wextest::makeEdgeLogin("LoginE2E", "2", "{L2}", "other"), "912"},
      {"three parameters", frame(16, {"LoginE2E", "2", "{L3}"}, {}, {}, 5), "220"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameClient client(rig.port);
    client.send(c.login);
    expectAnswer(client.read(), 16, c.login.sequence_, 1, {c.code});
    // Everything but the edge login and the keep-alive gets 302.
    for (uint16_t command : {400, 419, 449, 1040, 1004, 1005}) {
      client.send(frame(command, {"T1", "G1", "0"}, {}, {}, command));
      expectAnswer(client.read(), command, command, 1, {"302"});
    }
    client.send(frame(113, {}, {}, {}, 8));
    expectAnswer(client.read(), 113, 8, 0, {});
  }
  // A later login on the same link that checks is answered as a success.
  FrameClient client(rig.port);
  client.send(wextest::makeEdgeLogin("LoginE2E", "2", "{L4}", "wrong"));
  ASSERT_TRUE(client.read());
  client.send(wextest::makeEdgeLogin("LoginE2E", "2", "{L4}", kEdgeKey));
  expectAnswer(client.read(), 16, 0, 0, {"LoginE2E", "2", "{L4}"});
}

TEST_F(GroupEdgeLinkTest, EachCommandFromItsOwnServerType) {
  auto login = rig.link("2", "LoginE2E");
  auto api = rig.api();
  auto status = rig.link("3", "StatusE2E");
  // The API server's commands from another server type: 912, nothing done.
  for (FrameClient* c : {login.get(), status.get()}) {
    for (uint16_t command : {1040, 1004, 1005}) {
      c->send(frame(command, {"T1", "G1", "0"}, {}, {}, command));
      expectAnswer(c->read(), command, command, 1, {"912"});
    }
  }
  // The clients' group commands from the API server or another server: 912.
  for (FrameClient* c : {api.get(), status.get()}) {
    for (uint16_t command : {400, 401, 417, 420, 448, 449, 456, 640}) {
      c->send(frame(command, {"G1"}, {}, {}, command));
      expectAnswer(c->read(), command, command, 1, {"912"});
    }
  }
  // Group messages come from login servers and from the API server.
  for (FrameClient* c : {login.get(), api.get()}) {
    c->send(brokenFrame(419, 3));
    expectAnswer(c->read(), 419, 3, 1, {"220"});
  }
  status->send(frame(419, {"G1"}, {}, {}, 4));
  expectAnswer(status->read(), 419, 4, 1, {"912"});
  // The API server's own commands pass.
  api->send(frame(1040, {"T1"}, {}, {}, 6));
  expectAnswer(api->read(), 1040, 6, 1, {"201"});
}

}  // namespace
}  // namespace groupe2e
