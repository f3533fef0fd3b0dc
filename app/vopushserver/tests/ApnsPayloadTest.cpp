/*
 * Checks the bytes of a push notification without any network. The payload tests compare the JSON
 * text, its escaping and its size limits; the frame test takes a built frame apart at fixed
 * offsets; the token tests feed good and bad device tokens to the decoder. One token constant and
 * its decoded bytes serve as the common reference.
 */
#include "ApnsPayload.h"

#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "core/Hex.h"

namespace TorvikServer {
namespace VoPushServer {
namespace {

// 64 hex digits for 32 bytes, with letters in both cases so that the decoder has to accept either.
const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

std::string tokenBytes() {
  std::string b;
  EXPECT_TRUE(DecodeDeviceToken(kToken, b));
  return b;
}

// The table pins the badge rule: 0 leaves the field out, while a negative number is written as it
// is.
TEST(ApnsPayload, IsTheApsObjectWithoutBlanks) {
  const struct {
    int32_t badge;
    std::string json;
  } cases[] = {
      {3, R"({"aps":{"alert":{"body":"Hi","action-loc-key":"open"},"badge":3,"sound":"default"}})"},
      {0, R"({"aps":{"alert":{"body":"Hi","action-loc-key":"open"},"sound":"default"}})"},
      {-2, R"({"aps":{"alert":{"body":"Hi","action-loc-key":"open"},"badge":-2,"sound":"default"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, ApnsPayload("Hi", c.badge, "open").json()) << c.badge;
  EXPECT_EQ(83u, ApnsPayload("Hi", 3, "open").json().size());
}

TEST(ApnsPayload, FrameCarriesCommandIdentifierExpiryTokenAndPayload) {
  const std::string payload = ApnsPayload("Hi", 3, "open").json();
  const std::string frame = BuildNotificationFrame(tokenBytes(), payload, 0x01020304);
  // 1 command byte, 4 identifier, 4 expiry and 2 length bytes make 11; 32 token bytes, 2 length
  // bytes and 83 of payload bring it to 128.
  ASSERT_EQ(128u, frame.size());
  // The expiry stands high byte first, and 0020 is the token length 32.
  EXPECT_EQ("01" "d2040000" "01020304" "0020", wextest::toHex(frame.substr(0, 11)));
  EXPECT_EQ(tokenBytes(), frame.substr(11, 32));
  // Hex 53 is 83, the payload size.
  EXPECT_EQ("0053", wextest::toHex(frame.substr(43, 2)));
  EXPECT_EQ(payload, frame.substr(45));
}

TEST(ApnsPayload, ExpiryIsADayFromNow) {
  // Taken before the call, so the lower bound holds even if the clock ticks in between; the upper
  // bound allows two seconds for that.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t expiry = NotificationExpiry();
  EXPECT_GE(expiry, now + 86400);
  EXPECT_LE(expiry, now + 86402);
}

TEST(ApnsPayload, TextsAreEscapedAndThePayloadStaysWithin255Bytes) {
  const std::string quoted = ApnsPayload("say \"hi\"\\\n\x01", 1, "o\"k").json();
  const auto parsed = nlohmann::json::parse(quoted);
  EXPECT_EQ("say \"hi\"\\\n\x01", parsed["aps"]["alert"]["body"]);
  EXPECT_EQ("o\"k", parsed["aps"]["alert"]["action-loc-key"]);

  // Ninety control bytes escape to 540: whole characters go from the end.
  const std::string controls(90, '\x02');
  const std::string cut = ApnsPayload(controls, 7, "open").json();
  EXPECT_LE(cut.size(), ApnsPayload::kPayloadMax);
  const auto alert = nlohmann::json::parse(cut)["aps"]["alert"]["body"].get<std::string>();
  EXPECT_EQ(std::string(alert.size(), '\x02'), alert);
  // Guards against cutting far too much: the JSON takes 81 bytes around the body, which leaves
  // 174, room for 29 characters of 6 bytes each.
  EXPECT_GT(alert.size(), 20u);
  EXPECT_LE(ApnsPayload(controls + "x", 7, "open").json().size(), 255u);

  // Three-byte characters alternate with quotes that need escaping. The parser throws on broken
  // UTF-8, so half a character at the cut would show.
  std::string wide;
  for (int i = 0; i < 30; ++i) wide += "\xe4\xb8\xad\"";
  const std::string mixed = ApnsPayload(wide, 0, "open").json();
  EXPECT_LE(mixed.size(), 255u);
  EXPECT_NO_THROW(nlohmann::json::parse(mixed)) << "no character is split";
}

TEST(ApnsPayload, LongTextsAreHeldTo99Bytes) {
  const ApnsPayload p(std::string(150, 'a'), 0, std::string(120, 'c'));
  EXPECT_EQ(99u, p.alert.size());
  EXPECT_EQ(99u, p.actionCaption.size());
}

TEST(DeviceToken, DecodesHexPairsAndSkipsBlanks) {
  const std::string plain = tokenBytes();
  EXPECT_EQ(wextest::toHex(plain), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  // The bad characters replace the first digit rather than being added, so the length stays 64 and
  // only the character can be the reason for the refusal.
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"64 digits", kToken, true},
      {"six blanks between pairs", "0123 4567 89ab cdef 0123 4567 89ABCDEF0123456789abcdef0123456789abcdef",
       true},
      {"70 characters", kToken + "      ", true},
      {"63 characters", kToken.substr(0, 63), false},
      {"71 characters", kToken + "       ", false},
      {"a letter that is no digit", "g" + kToken.substr(1), false},
      {"a tab", "\t" + kToken.substr(1), false},
      {"a sign", "-" + kToken.substr(1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Old content shows whether the decoder replaces the output or appends to it.
    std::string bytes = "old";
    EXPECT_EQ(c.ok, DecodeDeviceToken(c.text, bytes)) << c.name;
    if (c.ok) {
      EXPECT_EQ(plain, bytes) << c.name;
    }
  }
  // Seventy digits fill 32 bytes and leave the rest unread.
  std::string bytes;
  ASSERT_TRUE(DecodeDeviceToken(kToken + "ffffff", bytes));
  EXPECT_EQ(plain, bytes);
}

}  // namespace
}  // namespace VoPushServer
}  // namespace TorvikServer
