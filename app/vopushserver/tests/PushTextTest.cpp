/*
 * Table tests for the text helpers of the push server: cutting an alert at 90 bytes without
 * splitting a character, dropping the last character, and reading and printing numbers. Each table
 * row holds an input and its expected result, and the loops name the row when it fails. The
 * helpers are called with no shared state, so rows and tests can be reordered or added freely.
 */
#include "PushText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace TorvikServer {
namespace VoPushServer {
namespace {

const std::string kThree = "\xe4\xb8\xad";     // a three-byte character
const std::string kTwo = "\xc3\xa9";           // a two-byte character
const std::string kComma = "\xef\xbc\x8c";     // full-width comma, first byte 0xEF
const std::string kFour = "\xf0\x9f\x98\x80";  // a four-byte character

// The limit counts bytes, and a character that would cross it is left out whole. 88 ASCII bytes
// and a two-byte character make exactly 90 and stay; with a three-byte character the sum is 91, so
// the cut falls back to 88.
TEST(CutAlert, KeepsTheLongestRunOfWholeCharactersUpTo90Bytes) {
  const struct {
    const char* name;
    std::string body;
    std::size_t kept;
  } cases[] = {
      {"exactly 90 bytes", std::string(90, 'a'), 90},
      {"91 ASCII bytes", std::string(91, 'a'), 90},
      {"88 ASCII and a three-byte character", std::string(88, 'a') + kThree, 88},
      {"88 ASCII and a two-byte character", std::string(88, 'a') + kTwo, 90},
      {"89 ASCII and a two-byte character", std::string(89, 'a') + kTwo, 89},
      {"87 ASCII and a full-width comma", std::string(87, 'a') + kComma + "b", 90},
      {"88 ASCII and a full-width comma", std::string(88, 'a') + kComma, 88},
      {"89 ASCII and a full-width comma", std::string(89, 'a') + kComma + "bb", 89},
      {"thirty commas and one more", [] {
         // 31 commas of three bytes are 93 bytes; 30 of them fill the limit exactly.
         std::string s;
         for (int i = 0; i < 31; ++i) s += kComma;
         return s;
       }(), 90},
      {"86 ASCII and a four-byte character", std::string(86, 'a') + kFour + "x", 90},
      {"87 ASCII and a four-byte character", std::string(87, 'a') + kFour, 87},
      {"a short text", "Hi", 2},
  };
  for (const auto& c : cases) {
    const std::string cut = CutAlert(c.body);
    EXPECT_EQ(c.kept, cut.size()) << c.name;
    // The size alone would not show a changed text, so the result must also be a prefix of the
    // input.
    EXPECT_EQ(c.body.substr(0, c.kept), cut) << c.name;
  }
}

TEST(CutAlert, TakesEachCharactersLengthFromItsFirstByte) {
  // After 88 bytes, a character of the length its first byte gives.
  const struct {
    unsigned char first;
    std::size_t kept;  // 90 when it fits whole, else 88
  } cases[] = {{0x7F, 90}, {0x80, 90}, {0xC1, 90}, {0xC2, 90}, {0xDF, 90}, {0xE0, 88}, {0xEF, 88},
               {0xF0, 88}, {0xF8, 88}, {0xFC, 88}, {0xFE, 90}, {0xFF, 90}};
  for (const auto& c : cases) {
    // The text is 94 bytes long, so it has to be cut. A first byte of 0xE0 claims three bytes, 88
    // + 3 = 91, and is dropped. 0x80 and 0xFE count as single bytes, and the 0x80 after them fills
    // byte 90.
    const std::string text = std::string(88, 'a') + static_cast<char>(c.first) + std::string(5, '\x80');
    EXPECT_EQ(c.kept, CutAlert(text).size()) << int(c.first);
  }
}

// The result is the length that remains, not the shortened text. Empty input gives 0 and must not
// wrap below it.
TEST(WithoutLastChar, DropsOneWholeCharacter) {
  EXPECT_EQ(2u, WithoutLastChar("ab" + kThree));
  EXPECT_EQ(1u, WithoutLastChar("ab"));
  EXPECT_EQ(0u, WithoutLastChar(kComma));
  EXPECT_EQ(0u, WithoutLastChar(""));
}

// Leading blanks and one sign are accepted and reading stops at the first other character, so "-
// 3" is 0 because the blank comes before a digit. Values out of range stop at the nearest 32-bit
// limit.
TEST(ParseRequestInt, ReadsLikeAtoiWithinThe32BitRange) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {{"7", 7},   {"-2", -2},  {"  +5x", 5},       {"abc", 0},
               {"", 0},    {"0", 0},    {"12abc", 12},      {"99999999999", 2147483647},
               {"- 3", 0}, {"+1", 1},   {"-99999999999", -2147483647 - 1}};
  for (const auto& c : cases) EXPECT_EQ(c.value, ParseRequestInt(c.text)) << c.text;
}

TEST(Coordinates, ReadWholeNumbersOnlyAndPrintSeventeenDigits) {
  const struct {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {{"1.5", true, "1.5"},
               {"-3", true, "-3"},
               {"0.1", true, "0.10000000000000001"},
               {"0", true, "0"},
               {"-0.000025", true, "-2.5000000000000001e-05"},
               {"2e3", true, "2000"},
               {"1e", false, nullptr},
               {"1+", false, nullptr},
               {" 1", false, nullptr},
               {"1 ", false, nullptr},
               {"x", false, nullptr},
               {"", false, nullptr}};
  // 42 is a marker: a refused text must leave the caller's variable as it was.
  for (const auto& c : cases) {
    double v = 42;
    EXPECT_EQ(c.ok, ParseCoordinate(c.in, v)) << c.in;
    if (c.ok) {
      // Seventeen significant digits are enough to read the same double back, which is why 0.1
      // prints as 0.10000000000000001.
      EXPECT_EQ(c.out, FormatCoordinate(v)) << c.in;
    } else {
      EXPECT_EQ(42, v) << "unchanged: " << c.in;
    }
  }
  EXPECT_EQ("inf", FormatCoordinate(std::numeric_limits<double>::infinity()));
  EXPECT_EQ("-inf", FormatCoordinate(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ("nan", FormatCoordinate(std::nan("")));
}

}  // namespace
}  // namespace VoPushServer
}  // namespace TorvikServer
