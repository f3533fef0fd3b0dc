/*
 * Checks the frame parser in memory, without sockets or pools. Helpers build a binary header
 * followed by text, optionally enciphered, and pass it to a parser the way its owner would; the
 * tests then inspect the request that comes out. The text is a parameter line, then header lines
 * up to an empty line, then a body sized by content-length. Between them the tests fix which
 * malformed input is an error, which is tolerated, and what is kept from before a failure.
 */
#include "wexnetio/ParseRequestData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "wexnetio/ResponseSerializer.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;

// Builds a whole frame: the header, whose length field counts itself plus the text, then the text
// as given. With the 16-byte header, "a b c" gives a length of 21. The text is not enciphered
// here, so a caller naming a cipher must pass text that already is.
std::string frameBytes(uint16_t command, uint32_t sequence, const std::string& text,
                       uint8_t cipher = kCipherNone, uint8_t flag = 0) {
  FrameHeader h;
  h.length = static_cast<uint32_t>(FrameHeader::kSize + text.size());
  h.sequence = sequence;
  // These two bytes are part of the cipher key, so enciphered() must begin its key with the same
  // values.
  h.keyBytes[0] = 3;
  h.keyBytes[1] = 4;
  h.command = command;
  h.flag = flag;
  h.cipher = cipher;
  std::string out(FrameHeader::kSize, '\0');
  h.write(&out[0]);
  return out + text;
}

// What the owner of a parser does before dispatch.
RequestBufferPtr parseAsOwner(const std::string& frame) {
  ParseRequestData parser(Utils::instance());
  parser.parse(frame.data(), frame.size());
  RequestBufferPtr r = parser.request();
  // Any state other than complete becomes an error, so tests using this helper cannot tell a parse
  // that stopped midway from one that failed outright.
  if (r->state_ != kRequestStateComplete) r->state_ = kRequestStateError;
  return r;
}

RequestBufferPtr parseText(const std::string& text) { return parseAsOwner(frameBytes(8, 1, text)); }

// A frame whose text is enciphered under the key bytes frameBytes writes
// (3 and 4) and the given message key.
std::string enciphered(const std::string& text, uint8_t cipher, const std::string& messageKey) {
  // The key is the header's two key bytes followed by the message key, in that order.
  const std::string key = std::string("\x03\x04") + messageKey;
  std::string out;
  if (cipher == kCipherSm4Ecb)
    Utils::instance().SM4Encrypt(text, key, out);
  else
    Utils::instance().AES_ECB_EncryptString(text, key, 256, out);
  // Only the text is enciphered. The header stays readable, which is why command 8 and sequence 9
  // are expected even when the text cannot be deciphered.
  return frameBytes(8, 9, out, cipher);
}

// Every way a frame can fail to parse, in one table: none throws, and what
// was read before the failure is kept.
TEST(ParseRequestData, FailureTable) {
  const std::string key = Utils::instance().GetMsgEncryptKey();
  struct Row {
    const char* name;
    std::string frame;
    RequestState state;  // after the owner's forcing
    uint16_t command;
    uint32_t sequence;
    std::vector<std::string> params;
    std::map<std::string, std::string> headers;
    std::string content;
  };
  // With 10 of 16 header bytes nothing is read and command and sequence stay 0; from 16 bytes on,
  // 8 and 5 survive any later failure. Parsing stops at the first bad line: after "k:v" and
  // "broken", k is kept and z is never reached. A content-length of 10 with 5 bytes left keeps the
  // header but no content. Two rows are tolerated and end complete: a header section without its
  // closing empty line, and a header with an empty value, which is left out of the map.
  const std::vector<Row> rows = {
      {"shorter than 16 bytes", frameBytes(8, 5, "").substr(0, 10), kRequestStateError, 0, 0, {}, {}, ""},
      {"empty frame", std::string(), kRequestStateError, 0, 0, {}, {}, ""},
      {"exactly 16 bytes", frameBytes(8, 5, ""), kRequestStateError, 8, 5, {}, {}, ""},
      {"unknown cipher byte", frameBytes(8, 5, "a b\nk:v\n\n", 7), kRequestStateError, 8, 5, {}, {}, ""},
      {"no line feed anywhere", frameBytes(8, 5, "a b c"), kRequestStateError, 8, 5, {}, {}, ""},
      {"header line without colon", frameBytes(8, 5, "a b\nk:v\nbroken\nz:1\n\n"),
       kRequestStateError, 8, 5, {"a", "b"}, {{"k", "v"}}, ""},
      {"header line with nothing before the colon", frameBytes(8, 5, "a\n:v\n\n"),
       kRequestStateError, 8, 5, {"a"}, {}, ""},
      {"content-length beyond the text", frameBytes(8, 5, "a\ncontent-length:10\n\n12345"),
       kRequestStateError, 8, 5, {"a"}, {{"content-length", "10"}}, ""},
      {"negative content-length", frameBytes(8, 5, "a\ncontent-length:-3\n\nxyz"),
       kRequestStateError, 8, 5, {"a"}, {{"content-length", "-3"}}, ""},
      {"huge content-length", frameBytes(8, 5, "a\ncontent-length:99999999999999999999\n\nxyz"),
       kRequestStateError, 8, 5, {"a"}, {{"content-length", "99999999999999999999"}}, ""},
      {"header section not closed", frameBytes(8, 5, "a\nk:v\n"), kRequestStateComplete, 8, 5,
       {"a"}, {{"k", "v"}}, ""},
      {"header with an empty value", frameBytes(8, 5, "a\nk:\nm:1\n\n"), kRequestStateComplete, 8,
       5, {"a"}, {{"m", "1"}}, ""},
      {"text enciphered with another message key (SM4)",
       enciphered("a\nk:v\n\n", kCipherSm4Ecb, "a-wholly-different-message-key"), kRequestStateError, 8, 9, {}, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RequestBufferPtr r;
    ASSERT_NO_THROW(r = parseAsOwner(row.frame));
    EXPECT_EQ(r->command_, row.command);
    EXPECT_EQ(r->sequence_, row.sequence);
    // The row is picked out by its name, so renaming it would bring back the exact comparisons
    // below, which garbage need not meet. Command and sequence are still checked, as they come
    // from the plain header.
    if (std::string(row.name).find("another message key") != std::string::npos) {
      // No integrity check: garbage parses to whatever it reaches, but never
      // to the original text.
      EXPECT_NE(r->params_, std::vector<std::string>{"a"});
      continue;
    }
    EXPECT_EQ(r->state_, row.state);
    EXPECT_EQ(r->params_, row.params);
    EXPECT_EQ(r->headers_, row.headers);
    EXPECT_EQ(r->content_, row.content);
  }
}

TEST(ParseRequestData, HeaderFieldsAreCopied) {
  // The values use the top bits of their 16-bit and 32-bit fields, so a narrowed, sign-extended or
  // byte-swapped copy would show.
  RequestBufferPtr r = parseAsOwner(frameBytes(0xBEEF, 0xDEADBEEF, "x\n", kCipherNone, 1));
  EXPECT_EQ(r->command_, 0xBEEF);
  EXPECT_EQ(r->sequence_, 0xDEADBEEFu);
  EXPECT_EQ(r->flag_, 1);
  EXPECT_EQ(r->cipher_, 0);
  EXPECT_EQ(r->state_, kRequestStateComplete);
  // The parser knows only bytes, so where the request came from stays unset: null pointers and the
  // default endpoint, an IPv4 address with port 0.
  EXPECT_TRUE(r->connection_ == nullptr);
  EXPECT_TRUE(r->udpDispatch_ == nullptr);
  EXPECT_EQ(r->endpoint_.port(), 0);
  EXPECT_TRUE(r->endpoint_.address().is_v4());
}

TEST(ParseRequestData, ParamLineSplitsAtEverySingleBlank) {
  // Blanks are not merged: two in a row enclose an empty parameter, and a trailing one adds an
  // empty last parameter. An empty line, however, gives no parameters at all.
  EXPECT_EQ(parseText("a  b\n\n")->params_, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parseText("a b \n\n")->params_, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(parseText("\n\n")->params_.empty());
  // Unescaping follows the split, so an escaped blank stays inside its parameter. %20 becomes a
  // blank, %0A a line feed and %% a single percent sign.
  EXPECT_EQ(parseText("a%20b%0Ac%%\n")->params_, (std::vector<std::string>{"a b\nc%"}));
}

TEST(ParseRequestData, TextEdgeCases) {
  {
    SCOPED_TRACE("only the parameter line");
    // The line feed that ends the parameter line is enough for a complete request; without it the
    // same text is an error, as in FailureTable.
    auto r = parseText("p1 p2\n");
    EXPECT_EQ(r->state_, kRequestStateComplete);
    EXPECT_TRUE(r->headers_.empty());
    EXPECT_TRUE(r->content_.empty());
  }
  {
    SCOPED_TRACE("a bare line feed");
    EXPECT_EQ(parseText("\n")->state_, kRequestStateComplete);
  }
  {
    SCOPED_TRACE("names lower-cased, later duplicate wins, value left-trimmed and unescaped");
    // Both spellings become "userid" and the later value replaces "first". Its three leading
    // blanks go before %20 is turned into a blank, giving "second one".
    auto r = parseText("a\nUserID:first\nuserid:   second%20one\nX-Y:%%1\n\n");
    EXPECT_EQ(r->headers_, (std::map<std::string, std::string>{{"userid", "second one"}, {"x-y", "%1"}}));
  }
  {
    SCOPED_TRACE("content-length with blanks and trailing letters");
    // Reading the number stops at the first letter, so 12abc means 12 and exactly "0123456789AB"
    // is taken as the body.
    auto r = parseText("a\ncontent-length:   12abc\n\n0123456789AB and more");
    EXPECT_EQ(r->state_, kRequestStateComplete);
    EXPECT_EQ(r->content_, "0123456789AB");
  }
  {
    SCOPED_TRACE("last header line without a line feed is ignored");
    auto r = parseText("a\nk:v\ntail:1");
    EXPECT_EQ(r->state_, kRequestStateComplete);
    EXPECT_EQ(r->headers_, (std::map<std::string, std::string>{{"k", "v"}}));
  }
  {
    SCOPED_TRACE("carriage returns dropped anywhere, zero bytes kept");
    // The size 22 is spelled out because of the zero byte inside the text. Once carriage returns
    // are dropped, the final "\r\n" is an empty line and closes the headers.
    auto r = parseText(std::string("a\rb c\r\nk:v\r1\r\nz:x\0y\n\r\n", 22));
    EXPECT_EQ(r->params_, (std::vector<std::string>{"ab", "c"}));
    EXPECT_EQ(r->headers_.at("k"), "v1");
    EXPECT_EQ(r->headers_.at("z"), std::string("x\0y", 3));
    EXPECT_EQ(r->state_, kRequestStateComplete);
  }
  {
    SCOPED_TRACE("body with line feeds and zero bytes is copied raw, rest ignored");
    // Nine bytes, matching the content-length below. Unlike the lines before it, the body keeps
    // its carriage return and its %20 as they are.
    const std::string body("a\n\0b\r\n%20", 9);
    auto r = parseText("p\ncontent-length:9\n\n" + body + "IGNORED");
    EXPECT_EQ(r->content_, body);
    EXPECT_EQ(r->state_, kRequestStateComplete);
  }
  {
    SCOPED_TRACE("broken escape gives an empty value");
    // One bad escape empties the whole value, "ab" included, but the parameter itself remains, so
    // the list holds one empty string.
    auto r = parseText("ab%4\nk:%\n\n");
    EXPECT_EQ(r->params_, (std::vector<std::string>{""}));
  }
}

TEST(ParseRequestData, NothingCarriesOverBetweenFrames) {
  ParseRequestData parser(Utils::instance());
  // The first frame ends in a line without a line feed, the leftover most likely to leak into the
  // next parse.
  const std::string first = frameBytes(8, 1, "a\nk:v\npartial-line");
  const std::string second = frameBytes(9, 2, "b\n\n");
  parser.parse(first.data(), first.size());
  RequestBufferPtr a = parser.request();
  parser.parse(second.data(), second.size());
  RequestBufferPtr b = parser.request();
  EXPECT_NE(a, b);
  EXPECT_EQ(b->params_, (std::vector<std::string>{"b"}));
  EXPECT_TRUE(b->headers_.empty());
  // Header lookup on the parser follows the latest frame and gives an empty string for a missing
  // name, while the first request still holds its own headers.
  EXPECT_EQ(parser.headerValue("k"), "");
  EXPECT_EQ(a->headers_.at("k"), "v");
}

}  // namespace
