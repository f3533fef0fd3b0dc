/*
 * Fills the one process-wide settings object from the loaded settings tree and the environment;
 * handlers then read its fields directly, without a lock, so read() must finish before they run.
 */
#include "MsgSettings.h"

#include "common/ServerConfig.h"
#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VOMessageServer {

// Built on the first call; until read() runs, the fields hold the defaults from the header.
MsgSettings& MsgSettings::instance() {
  static MsgSettings settings;
  return settings;
}

void MsgSettings::read() {
  using WexCommon::readSettingNumber;
  using WexCommon::readSettingText;
  massQueueLimit = static_cast<std::size_t>(readSettingNumber("MassQueueLimit", kDefaultMassQueueLimit));
  customerPushUrl = readSettingText("CustomerPushUrl", "");
  customerPushCaFile = readSettingText("CustomerPushCaFile", "");
  customerPushQueueLimit =
      static_cast<std::size_t>(readSettingNumber("CustomerPushQueueLimit", kDefaultPushQueueLimit));
  orphanNoticeSeconds =
      static_cast<long long>(readSettingNumber("OrphanNoticeSeconds", kDefaultOrphanNoticeSeconds));
  const long long tick = WexCommon::testPeriodMillis("WEX_TEST_MASS_TICK_MS");
  // Zero or less falls back to the default, so the tick is always positive.
  massTick = std::chrono::milliseconds(tick > 0 ? tick : kDefaultMassTickMs);
  const long long window = WexCommon::testPeriodMillis("WEX_TEST_REVOKE_WINDOW_MS");
  // MsgRevokeHandler multiplies this by 1000 before comparing: the default 300000 becomes
  // 300000000 microseconds, five minutes.
  revokeWindow = std::chrono::milliseconds(window > 0 ? window : kDefaultRevokeWindowMs);
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
