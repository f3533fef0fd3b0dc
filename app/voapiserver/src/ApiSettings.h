// The API server's own settings, read from voapiserver.conf after the keys
// every server has. Written only during start-up, read by the handlers
// afterwards without a lock.
#pragma once

#include <cstdint>
#include <string>

namespace TorvikServer {
namespace VoApiServer {

struct ApiSettings {
  std::string Version = "5.0";
  // sys_admin is read again this often; the password-check cache goes with it.
  uint64_t AdminReloadSeconds = 60;
  // How far a call's timestamp may be from now; 0: not checked.
  uint64_t AuthenWindowSeconds = 300;
  // Stored passwords in the clear still match (tools outside the suite may
  // write them); 0 refuses them.
  bool AdminClearPasswords = true;
  // Failed administrator checks from one address within the window, after
  // which that address is refused without a check.
  uint64_t AdminFailureLimit = 10;
  uint64_t AdminFailureWindowSeconds = 60;
  // Signalling is relayed only to an address and port that sent a
  // well-formed signalling datagram this recently.
  uint64_t AvPeerSeconds = 300;
  // Datagrams a second from one source, and to one destination.
  uint64_t AvRateLimit = 50;
  // The UDP port of the call signalling (fixed; tests move it with
  // WEX_TEST_UDP_PORT).
  uint16_t UdpPort = 11027;

  static ApiSettings& instance();
  // Reads the keys above from the settings tree loaded by the start-up, and
  // the text protocol's keys and bounds (XdtpBodyKey, XdtpKeyMapPassword,
  // XdtpHeaderKey, XdtpMaxLineBytes, XdtpMaxHeaders, XdtpMaxContentLength,
  // XdtpMaxKeyBytes), which it hands to the text protocol.
  void readKeys();
};

}  // namespace VoApiServer
}  // namespace TorvikServer
