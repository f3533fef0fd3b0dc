/*
 * Tests two things on the process-wide Utils object: the escaping pair encodeURL and decodeURL,
 * and the message key with its default. The escaping tests go from fixed pairs and a round trip of
 * all byte values to escapes the encoder does not write, and then to malformed ones, which must be
 * logged. Logger and keys outlive a single test, so the tests that change them reset them at their
 * end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "wexutils/Utils.h"

using TorvikServer::WexUtils::Utils;
namespace W = TorvikServer::WexUtils;

namespace {

Utils& u() { return Utils::instance(); }

TEST(FrameEscapeTest, EscapesExactlyPercentBlankAndLineFeed) {
  struct Case {
    std::string plain;
    std::string escaped;
  };
  // A percent is doubled, so the plain text "%20" becomes "%%20" and cannot be taken for an
  // escaped blank.
  const std::vector<Case> cases = {
      {std::string("a b\nc%"), "a%20b%0Ac%%"},
      {"%20", "%%20"},
      {"", ""},
      {"\r\t+", "\r\t+"},
      {"\xE4\xB8\xAD \xE6\x96\x87", "\xE4\xB8\xAD%20\xE6\x96\x87"},
      {"%%", "%%%%"},
      {"  \n\n", "%20%20%0A%0A"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u().encodeURL(c.plain), c.escaped) << "plain '" << c.plain << "'";
    EXPECT_EQ(u().decodeURL(c.escaped), c.plain) << "escaped '" << c.escaped << "'";
  }
}

TEST(FrameEscapeTest, RoundTripForEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  all += all;
  EXPECT_EQ(u().decodeURL(u().encodeURL(all)), all);
}

TEST(FrameEscapeTest, UnescapesAnyPairByTheFormula) {
  struct Case {
    std::string escaped;
    std::string plain;
  };
  // Letters past F simply count on: z is 35, so %zz is 35 * 16 + 35 = 595, whose low byte is 0x53.
  // G is 16, so %G1 is 257 and leaves 0x01.
  const std::vector<Case> cases = {
      {"no percent here", "no percent here"},
      {"%41%4a%4A", "AJJ"},
      {"%%%20", "% "},
      {"%0D", "\r"},
      {"%zz", "\x53"},
      {"%G1", "\x01"},
      {"x%0ay", "x\ny"},
      {"%ff%FF", "\xFF\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u().decodeURL(c.escaped), c.plain) << "escaped '" << c.escaped << "'";
  }
}

TEST(FrameEscapeTest, MalformedEscapeGivesEmptyAndOneErrorLine) {
  // The pools of this test process never run, so lines are written at once.
  std::ostringstream log;
  u().initLogger(W::TRACE, &log);
  // In "%%%" the first two make one percent and the third has no digits; even then the result is
  // empty, not the part decoded so far.
  for (const std::string bad : {"abc%", "abc%4", "%", "%%%"}) {
    log.str("");
    EXPECT_EQ(u().decodeURL(bad), "") << bad;
    const std::string line = log.str();
    EXPECT_EQ(line.rfind("[ERROR ", 0), 0u) << line;
    const std::string tail = "]decodeURL error Sourstring:" + bad + "\n";
    // Without this stop a shorter line would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
  // A good decode logs nothing.
  log.str("");
  EXPECT_EQ(u().decodeURL("a%20b"), "a b");
  EXPECT_EQ(log.str(), "");
  u().initLogger(W::TRACE, nullptr);
}

TEST(FrameEscapeTest, MessageKeyFallsBackToTheDefault) {
  EXPECT_EQ(u().defaultMsgEncryptKey(), "D7e45l76s1t9c72l41g2K6o2k6j7n38y");
  EXPECT_EQ(u().GetMsgEncryptKey(), "D7e45l76s1t9c72l41g2K6o2k6j7n38y");
  u().SetMsgEncryptKey("k2");
  EXPECT_EQ(u().GetMsgEncryptKey(), "k2");
  u().SetMsgEncryptKey("");
  EXPECT_EQ(u().GetMsgEncryptKey(), "D7e45l76s1t9c72l41g2K6o2k6j7n38y");

  u().setDefaultMsgEncryptKey("0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(u().GetMsgEncryptKey(), "0123456789abcdef0123456789ABCDEF");
  u().setDefaultMsgEncryptKey("");  // ignored: the key is never empty
  EXPECT_EQ(u().GetMsgEncryptKey(), "0123456789abcdef0123456789ABCDEF");
  u().setDefaultMsgEncryptKey("D7e45l76s1t9c72l41g2K6o2k6j7n38y");
}

TEST(FrameEscapeTest, ReadersNeverSeeAHalfReplacedKey) {
  // The keys differ in length and in letter, so a mix of both equals neither.
  const std::string k1(64, 'a');
  const std::string k2(48, 'b');
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) u().SetMsgEncryptKey(i % 2 ? k1 : k2);
    done = true;
  });
  int reads = 0;
  while (!done || reads < 1000) {
    const std::string k = u().GetMsgEncryptKey();
    // The default is allowed because a read may come before the writer's first key.
    ASSERT_TRUE(k == k1 || k == k2 || k == u().defaultMsgEncryptKey()) << k;
    ++reads;
  }
  writer.join();
  u().SetMsgEncryptKey("");
}

}  // namespace
