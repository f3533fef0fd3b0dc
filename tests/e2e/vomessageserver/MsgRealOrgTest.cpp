// The message server as the real organisation server lists it: the real
// login server learns of it from the organisation server's server list,
// opens its three links, and forwards what a client who logged in against
// the organisation server sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "MessageServerRig.h"
#include "rig/OrgLoginRig.h"

namespace msge2e {
namespace {

using wextest::occurrences;

TEST(MsgRealOrg, ListedByTheOrganisationServerAndReachedThroughTheLoginServer) {
  MsgRigOptions m;
  m.extraSettings = {{"LogLevel", "3"}};
  MessageServerRig messages(m);
  messages.start();

  orgrig::OrgRigOptions o;
  o.edgeKey = kEdgeKey;
  o.realPorts = {{"5", messages.port}};
  orgrig::OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "secret"});
  rig.start();

  const std::string linked = "(type 2) logged in its link";
  ASSERT_TRUE(wextest::waitUntil([&] { return occurrences(messages.logText(), linked) >= 3; }, Millis(15000)))
      << messages.logText();

  auto client = rig.loggedIn("alice", "secret");
  client->send(frame(601, {"bob@T1"}, {}, {}, 77));
  RequestPtr answer = client->read(Millis(10000));
  ASSERT_TRUE(answer) << messages.logText();
  EXPECT_EQ(601, answer->command_);
  EXPECT_EQ(77u, answer->sequence_);
  EXPECT_EQ((std::vector<std::string>{"220"}), answer->params_);
  EXPECT_TRUE(messages.logged("MsgSendHandler: MSG_RQ_PARAMS_NUM is error!")) << "answered by the message server";
}

}  // namespace
}  // namespace msge2e
