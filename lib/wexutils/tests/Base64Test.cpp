/*
 * Checks the facade's Base64 functions: exact encodings, optional line breaks, and a decoder that
 * skips whitespace but is strict about everything else. Most cases encode and then decode again,
 * so the two directions check each other beside the fixed expected texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {
namespace {

Utils& utils() { return Utils::instance(); }

std::string encode(const std::string& data, bool breaks = false) {
  return utils().base64Encode(reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int32_t>(data.size()), breaks);
}

// Makes repeatable binary data. 37 is odd, so any 256 consecutive bytes are all different: 11, 48,
// 85 and so on, wrapping at 256.
std::string bytesOf(size_t length) {
  std::string data(length, '\0');
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 37 + 11);
  return data;
}

TEST(Base64Test, Rfc4648Vectors) {
  const struct {
    const char* data;
    const char* text;
  } cases[] = {{"f", "Zg=="},     {"fo", "Zm8="},     {"foo", "Zm9v"},      {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, encode(c.data)) << c.data;
    std::string decoded;
    EXPECT_TRUE(utils().base64Decode(c.text, decoded)) << c.text;
    EXPECT_EQ(c.data, decoded);
  }
}

TEST(Base64Test, EncodeOfNothingIsEmpty) {
  EXPECT_EQ("", encode(""));
  // A null pointer gives an empty text even with a positive length, and so does a negative length
  // with valid data.
  EXPECT_EQ("", utils().base64Encode(nullptr, 5, false));
  const unsigned char data[] = {1, 2, 3};
  EXPECT_EQ("", utils().base64Encode(data, -3, true));
}

TEST(Base64Test, LineBreaksAfterEvery76CharactersButNotAtTheEnd) {
  const struct {
    size_t bytes;
    // 57 bytes fill one line exactly, as 57 / 3 * 4 = 76. For 1000 bytes there are 334 groups, so
    // 1336 characters: 17 full lines and 44 more.
    std::vector<size_t> lines;  // characters per line
  } cases[] = {
      {3, {4}},         {56, {76}},      {57, {76}},          {58, {76, 4}},
      {114, {76, 76}},  {115, {76, 76, 4}}, {570, std::vector<size_t>(10, 76)},
      {1000, {76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 76, 44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string data = bytesOf(c.bytes);
    const std::string broken = encode(data, true);
    std::vector<size_t> lines;
    size_t start = 0;
    for (;;) {
      const size_t crlf = broken.find("\r\n", start);
      // The last piece runs to the end of the text. A break after the last line would add a piece
      // of length 0 and fail the comparison.
      lines.push_back((crlf == std::string::npos ? broken.size() : crlf) - start);
      if (crlf == std::string::npos) break;
      start = crlf + 2;
    }
    EXPECT_EQ(c.lines, lines);
    EXPECT_EQ(std::string::npos, broken.find_first_of("\r\n", broken.size() - 1));

    const std::string plain = encode(data, false);
    EXPECT_EQ(std::string::npos, plain.find_first_of("\r\n"));
    // A started group of three bytes takes four characters: 58 bytes give 4 * 19 + 4 = 80.
    EXPECT_EQ(4 * (c.bytes / 3) + (c.bytes % 3 != 0 ? 4 : 0), plain.size());

    std::string decoded;
    EXPECT_TRUE(utils().base64Decode(broken, decoded));
    EXPECT_EQ(data, decoded);
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The lengths leave 1, 0 and 2 bytes over after division by three, so two, no and one padding
  // characters are covered.
  for (size_t cut : {256u, 255u, 254u}) {
    std::string decoded;
    EXPECT_TRUE(utils().base64Decode(encode(all.substr(0, cut)), decoded));
    EXPECT_EQ(all.substr(0, cut), decoded);
  }
}

TEST(Base64Test, DecodeSkipsWhitespaceAnywhere) {
  const struct {
    const char* text;
    const char* data;
  } cases[] = {
      {"Zm9v\r\nYmFy", "foobar"},      {" Zm9vYmFy", "foobar"},   {"Zm9vYmFy \t\r\n", "foobar"},
      {"Z m 9 v\tY\nm\rF y", "foobar"}, {"Zm9vYg= =", "foob"},     {"Zm9vYg==\r\n", "foob"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the line breaks and tabs, so a failing case can be read in the output.
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string decoded;
    EXPECT_TRUE(utils().base64Decode(c.text, decoded));
    EXPECT_EQ(c.data, decoded);
  }
}

TEST(Base64Test, DecodeRejectsMalformedTextAndLeavesOutUnchanged) {
  const struct {
    const char* why;
    // A std::string and not a char pointer, because the zero byte case must reach the decoder with
    // all 8 bytes.
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only whitespace", " \r\n\t"},
      {"missing padding", "Zm9vYg="},
      {"unpadded", "Zm9vYmE"},
      {"no padding at all", "Zg"},
      {"'=' followed by a letter", "Zm=v"},
      {"'=' at the third place alone", "Zm9vYm=E"},
      {"padding too early", "Z==="},
      {"only padding", "===="},
      {"data after padding", "Zm9vYg==Zm9v"},
      {"letter after padding", "Zg==x"},
      {"three padding characters", "Zg==="},
      {"outside the alphabet", "Zm9v$mFy"},
      {"URL-safe alphabet", "-_-_"},
      {"zero byte", std::string("Zm9v\0mFy", 8)},
      {"high byte", "Zm9v\xc3\xa9mFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Several texts start with a valid group, such as "Zm9v" before the "$". What was decoded up
    // to the error must not show up in out.
    std::string out = "unchanged";
    EXPECT_FALSE(utils().base64Decode(c.text, out));
    EXPECT_EQ("unchanged", out);
  }
}

}  // namespace
}  // namespace WexUtils
}  // namespace TorvikServer
