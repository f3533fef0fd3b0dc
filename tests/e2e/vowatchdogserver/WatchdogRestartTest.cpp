// The restart timer against a real service: the login server, killed, comes
// back within one period; stopped by command 945 it stays stopped over later
// checks until 945 starts it again.
#include "RigFixture.h"

namespace e2e {
namespace {

TEST_F(WatchdogTest, AKilledServiceIsBackWithinOnePeriod) {
  START_RIG();
  ASSERT_TRUE(rig().running(kLogin));
  const int before = rig().pid(kLogin);
  ASSERT_NO_THROW(rig().killService(kLogin));
  ASSERT_FALSE(rig().running(kLogin));
  // A check every two timer periods, then the start itself.
  const Millis period(2 * rig().options_.timerMs);
  ASSERT_TRUE(rig().waitRestarted(kLogin, before, period + Millis(10000)));
  EXPECT_TRUE(rig().waitLoginPort()) << "the restarted server serves";
  EXPECT_NE(before, rig().pid(kLogin));
}

TEST_F(WatchdogTest, AServiceStoppedByCommandStaysStoppedUntilStartedByCommand) {
  WatchdogOptions options;
  options.probe = true;
  START_RIG(options);
  auto api = rig().link("10", "{API-LINK}");

  auto stopped = rig().command(*api, kLogin, "0", 71);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(945, stopped->command_);
  EXPECT_EQ(71u, stopped->sequence_);
  EXPECT_EQ(0, stopped->flag_);
  EXPECT_TRUE(stopped->params_.empty());
  EXPECT_EQ("2", header(*stopped, "status"));
  EXPECT_EQ(kLogin, header(*stopped, "voservercode"));
  EXPECT_EQ("127.0.0.1", header(*stopped, "serverip"));
  EXPECT_EQ("6668", header(*stopped, "serverport"));
  EXPECT_FALSE(rig().running(kLogin));

  // Two checks later (each restarted the probe), still stopped.
  ASSERT_NO_THROW(rig().waitOneCheck());
  ASSERT_NO_THROW(rig().waitOneCheck());
  EXPECT_EQ(uint32_t{TorvikServer::WexService::kServiceStopped},
            rig().status(kLogin).currentState);

  auto started = rig().command(*api, kLogin, "1", 72);
  ASSERT_TRUE(started);
  EXPECT_EQ("1", header(*started, "status"));
  EXPECT_TRUE(rig().running(kLogin));
  EXPECT_TRUE(rig().waitLoginPort());

  // The mark is gone: a kill is mended again.
  const int before = rig().pid(kLogin);
  ASSERT_NO_THROW(rig().killService(kLogin));
  EXPECT_TRUE(rig().waitRestarted(kLogin, before, Millis(20000)));
}

}  // namespace
}  // namespace e2e
