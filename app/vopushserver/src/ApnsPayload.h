// What one notification is on the wire of the binary provider interface:
// the JSON payload (alert, badge, sound), the device token decoded from its
// hexadecimal text, and the frame (command 1) that carries both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TorvikServer {
namespace VoPushServer {

// The notification record one send builds.
struct ApnsPayload {
  // At most kTextMax bytes each, cut at a character boundary.
  std::string alert;
  int32_t badge = 0;  // 0: no badge member
  std::string actionCaption;

  static constexpr std::size_t kTextMax = 99;
  // The payload never passes this: the alert loses whole characters from
  // its end until it fits.
  static constexpr std::size_t kPayloadMax = 255;

  ApnsPayload(const std::string& alertText, int32_t badgeNumber, const std::string& caption);

  // {"aps":{"alert":{"body":...,"action-loc-key":...},"badge":n,"sound":"default"}}
  // with the texts JSON-escaped, without blanks.
  std::string json() const;
};

// A JSON string literal of the text, quotes included: quotation marks,
// backslashes and control characters escaped, other bytes as they are.
std::string JsonString(const std::string& text);

// The token bytes of a device token text: 64 to 70 characters of
// hexadecimal digits and blanks; blanks are skipped, every other character
// begins a pair read as one byte (a last character alone as itself), until
// 32 bytes are filled; bytes not filled stay 0. False for any other text.
bool DecodeDeviceToken(const std::string& text, std::string& bytes);

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kFrameHeadBytes = 45;  // everything but the payload

// The frame: command 1, the identifier bytes D2 04 00 00, the expiry (most
// significant byte first), the token length and bytes, the payload length
// and the payload.
std::string BuildNotificationFrame(const std::string& tokenBytes, const std::string& payload,
                                   uint32_t expiry);

// The expiry of a frame built now: a day from now in seconds since 1970,
// cut to 32 bits.
uint32_t NotificationExpiry();

}  // namespace VoPushServer
}  // namespace TorvikServer
