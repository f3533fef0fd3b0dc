// Who may ask the watchdog for a service's status or have it started or
// stopped: only a link that passed the keyed edge login as the API server.
#include "RigFixture.h"

namespace e2e {
namespace {

void expectRefused(const RequestPtr& r, uint16_t command, const std::string& code) {
  ASSERT_TRUE(r);
  EXPECT_EQ(command, r->command_);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{code}, r->params_);
  EXPECT_EQ(0u, r->headers_.count("status"));
}

TEST_F(WatchdogTest, ServiceCommandsNeedTheApiServersLink) {
  START_RIG();
  const int pid = rig().pid(kLogin);

  auto anonymous = rig().connect();
  expectRefused(rig().query(*anonymous, kLogin), 944, "302");
  expectRefused(rig().command(*anonymous, kLogin, "0"), 945, "302");

  auto status = rig().link("3", "{STATUS-LINK}");
  expectRefused(rig().query(*status, kLogin), 944, "912");
  expectRefused(rig().command(*status, kLogin, "0"), 945, "912");

  EXPECT_TRUE(rig().running(kLogin));
  EXPECT_EQ(pid, rig().pid(kLogin)) << "nothing was stopped";
}

TEST_F(WatchdogTest, ALinkLoginWithAWrongDigestIsRefused) {
  START_RIG(WatchdogOptions(), false);
  auto c = rig().connect();
  c->send(wextest::makeEdgeLogin("ApiServer", "10", "{GUESS}", "guessed-key"));
  auto refused = c->read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(16, refused->command_);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(0u, refused->sequence_);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);
  expectRefused(rig().query(*c, kLogin), 944, "302");
  // The plain digest of an installation without a key does not pass either.
  c->send(wextest::makeEdgeLogin("ApiServer", "10", "{GUESS}", ""));
  auto plain = c->read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::vector<std::string>{"912"}, plain->params_);
}

TEST_F(WatchdogTest, NobodyTakesOverALiveLinksId) {
  START_RIG(WatchdogOptions(), false);
  auto owner = rig().link("10", "{SHARED}");
  auto intruder = rig().connect();
  intruder->send(wextest::makeEdgeLogin("ApiServer", "10", "{SHARED}", kEdgeKey));
  auto refused = intruder->read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);
  expectRefused(rig().query(*intruder, kLogin), 944, "302");

  // The owner was neither told nor dropped.
  auto served = rig().query(*owner, kLogin);
  ASSERT_TRUE(served);
  EXPECT_EQ(944, served->command_);
  EXPECT_EQ(0, served->flag_);
  // The same connection may log in again under its own id.
  owner->send(wextest::makeEdgeLogin("ApiServer", "10", "{SHARED}", kEdgeKey));
  auto again = owner->read();
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->flag_);

  // Once the owner is gone, the id is free.
  owner->close();
  EXPECT_TRUE(wextest::waitUntil([&] {
    auto next = rig().connect();
    next->send(wextest::makeEdgeLogin("ApiServer", "10", "{SHARED}", kEdgeKey));
    auto r = next->read();
    return r && r->flag_ == 0;
  }));
}

}  // namespace
}  // namespace e2e
