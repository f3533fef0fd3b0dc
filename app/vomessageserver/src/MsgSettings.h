// The message server's own settings beyond the shared ones (DataPath and
// IsZipMsgNte live in ServerConfig), read once at start-up from
// vomessageserver.conf, and the periods tests shorten through the
// environment.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace TorvikServer {
namespace VOMessageServer {

struct MsgSettings {
  static MsgSettings& instance();

  // MassQueueLimit: mass notices waiting for the paced sends at most. One
  // beyond it is not queued: its notice files stay for the receiver's next
  // fetch (600) and a WARN is logged.
  std::size_t massQueueLimit = kDefaultMassQueueLimit;
  // CustomerPushUrl: the customer platform's push endpoint (http or https);
  // empty: no pushes. CustomerPushCaFile: the authority an https endpoint
  // must be signed by (empty: the system's trust store).
  // CustomerPushQueueLimit: pushes waiting to be posted at most; one
  // beyond it is dropped with a WARN.
  std::string customerPushUrl;
  std::string customerPushCaFile;
  std::size_t customerPushQueueLimit = kDefaultPushQueueLimit;

  // OrphanNoticeSeconds: a pending notice of a message that has no row (a
  // send cut off between its files and its commit) is never handed out by
  // a fetch (600); one written this long ago or longer is removed by it,
  // as no send can still be on its way to the database then.
  long long orphanNoticeSeconds = kDefaultOrphanNoticeSeconds;

  // The mass queue's tick (WEX_TEST_MASS_TICK_MS) and how long after its
  // send a message may be revoked (WEX_TEST_REVOKE_WINDOW_MS).
  std::chrono::milliseconds massTick{kDefaultMassTickMs};
  std::chrono::milliseconds revokeWindow{kDefaultRevokeWindowMs};

  static constexpr std::size_t kDefaultMassQueueLimit = 200000;
  static constexpr std::size_t kDefaultPushQueueLimit = 10000;
  static constexpr long long kDefaultMassTickMs = 10000;
  static constexpr long long kDefaultRevokeWindowMs = 300000;
  static constexpr long long kDefaultOrphanNoticeSeconds = 3600;

  // Reads the keys above from the settings tree loaded at start-up and the
  // periods from the environment.
  void read();
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
