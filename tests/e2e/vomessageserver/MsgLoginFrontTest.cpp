// Clients through a real login server: its links log in at the message
// server, and the message server's answers reach the client.
#include <gtest/gtest.h>

#include "MsgLoginFront.h"
#include "MessageServerRig.h"

namespace msge2e {
namespace {

TEST(MsgLoginFrontTest, ThreeLinksLogInAndAShortSendIsRefusedToTheClient) {
  MessageServerRig messages;
  try {
    messages.start();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  std::unique_ptr<LoginFront> front;
  try {
    FakeDirectory directory;
    directory.addUser("alice");
    front = std::make_unique<LoginFront>(messages.port, directory);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const std::string loggedIn = "EdgeLoginHandle: " + orgrig::OrgLoginRig::loginName(0) + " (type 2) logged in";
  EXPECT_TRUE(wextest::waitUntil([&] { return wextest::occurrences(messages.logText(), loggedIn) == 3; }))
      << messages.logText();

  auto client = front->client("alice");
  client->send(frame(601, {"bob@T1"}, {}, {}, 77));
  auto answer = client->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(601, answer->command_);
  EXPECT_EQ(77u, answer->sequence_);
  EXPECT_EQ(1, answer->flag_);
  EXPECT_EQ(std::vector<std::string>{"220"}, answer->params_);
  EXPECT_TRUE(messages.logged("MsgSendHandler: MSG_RQ_PARAMS_NUM is error!"));
}

}  // namespace
}  // namespace msge2e
