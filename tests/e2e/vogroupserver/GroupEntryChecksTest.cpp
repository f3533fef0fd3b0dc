// The steps every entry of the command table takes before its work: a
// request that did not parse is answered with 220 in each class's form, on
// the link it came on, with the request's command and sequence.
#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

TEST(GroupEntryChecksTest, ABrokenRequestGets220InEveryForm) {
  GroupServerRig rig;
  ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
  auto login = rig.link("2", "LoginE2E");
  auto api = rig.api();
  const struct {
    uint16_t command;
    FrameClient* link;
    const char* logLine;  // the classes that answer their own errors log first
  } cases[] = {
      {113, login.get(), nullptr},  // keeping form
      {16, login.get(), nullptr},   // keeping form
      {400, login.get(), nullptr},  {401, login.get(), nullptr}, {402, login.get(), nullptr},
      {403, login.get(), nullptr},  {404, login.get(), nullptr}, {405, login.get(), nullptr},
      {406, login.get(), nullptr},  {407, login.get(), nullptr}, {408, login.get(), nullptr},
      {409, login.get(), nullptr},  {410, login.get(), nullptr}, {411, login.get(), nullptr},
      {412, login.get(), nullptr},  {413, login.get(), nullptr}, {414, login.get(), nullptr},
      {415, login.get(), nullptr},  {416, login.get(), nullptr},
      {417, login.get(), nullptr},  // keeping form
      {418, login.get(), nullptr},  {419, login.get(), nullptr}, {420, login.get(), nullptr},
      {456, login.get(), nullptr},
      {449, login.get(), "ACKHandler: kRequestStateError!"},
      {448, login.get(), "MsgSetReadedHandler: kRequestStateError!"},
      {640, login.get(), "MsgRevokeHandler: kRequestStateError!"},
      {1040, api.get(), nullptr},   {1004, api.get(), nullptr}, {1005, api.get(), nullptr},
  };
  uint32_t sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    c.link->send(brokenFrame(c.command, ++sequence));
    auto answer = c.link->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.command, answer->command_);
    EXPECT_EQ(sequence, answer->sequence_);
    EXPECT_EQ(1, answer->flag_);
    EXPECT_EQ(std::vector<std::string>{"220"}, answer->params_);
    if (c.logLine) {
      EXPECT_TRUE(rig.logged(c.logLine)) << rig.logText();
    }
  }
  // A command nobody registered is not answered.
  login->send(frame(499, {"x"}, {}, {}, 1));
  login->send(frame(113, {}, {}, {}, 2));
  auto answer = login->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(113, answer->command_);
}

}  // namespace
}  // namespace groupe2e
