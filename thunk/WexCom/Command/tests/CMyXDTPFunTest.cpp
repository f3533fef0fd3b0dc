/*
 * Checks the text helpers behind command parsing with tables of input and expected output: the two
 * decoders, the number readers and the list of streaming words.
 */
#include "Command/CMyXDTPFun.h"

#include <gtest/gtest.h>

namespace TorvikServer {
namespace WexCom {
namespace {

TEST(CMyXDTPFun, UnescapeAndUrlDecode) {
  // Escapes are read from left to right: in "%%%41" the first pair gives "%" and the rest gives
  // "A". An incomplete escape stays as it is.
  const std::vector<std::pair<std::string, std::string>> unescape = {
      {"a%20b", "a b"}, {"100%%", "100%"}, {"%41%62", "Ab"}, {"x%0A", "x\n"},
      {"50%", "50%"},   {"5%4", "5%4"},    {"", ""},         {"%%%41", "%A"},
  };
  for (const auto& c : unescape) EXPECT_EQ(c.second, CMyXDTPFun::Unescape(c.first)) << c.first;

  const std::vector<std::pair<std::string, std::string>> url = {
      {"/plain", "/plain"},
      {"/%E4%B8%AD.txt", "/\xD6\xD0.txt"},
      {"/a%20b%25c", "/a b%c"},
      {"%zz", "%zz"},
      {"/%E4%B8%ADx%E4%B8%AD", "/\xD6\xD0x\xD6\xD0"},
      {"/%F0%9F%98%80", "/?"},  // beyond the code page
  };
  for (const auto& c : url) EXPECT_EQ(c.second, CMyXDTPFun::UrlDecode(c.first)) << c.first;
}

TEST(CMyXDTPFun, NumbersAndWords) {
  EXPECT_EQ(12, readInt64("  12abc"));
  EXPECT_EQ(-7, readInt64("-7"));
  EXPECT_EQ(0, readInt64("x12"));
  // Values out of range stop at the largest number instead of wrapping.
  EXPECT_EQ(INT64_MAX, readInt64("99999999999999999999"));
  EXPECT_EQ(INT32_MAX, readInt32("99999999999"));
  // This is 2^32 + 5, which would come out as 5 if it passed through 32 bits.
  EXPECT_EQ(4294967301LL, readInt64("4294967301"));
  for (const char* w : {"MSG", "DUPF", "DDNF", "GET", "HTTP/1.0", "HTTP/1.1"})
    EXPECT_TRUE(CMyXDTPFun::IsStreamingWord(w)) << w;
  // The match is case-sensitive, so "get" does not stream.
  for (const char* w : {"get", "ERR", "DLRI", "HTTP/2"}) EXPECT_FALSE(CMyXDTPFun::IsStreamingWord(w)) << w;
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
