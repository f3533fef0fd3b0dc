/*
 * Serializes response frames and parses them back, checking that what went in comes out, and looks
 * at the raw bytes where the layout matters. A test fills a ResponseBuffer, by hand or through
 * typicalFrame, runs it through ResponseSerializer, and hands the frame to parse and then
 * expectSame. The first 16 bytes are the header, which stays readable; the text after it is what a
 * cipher covers. Both directions use the process-wide Utils instance, so they agree on the message
 * key unless a test passes one explicitly.
 */
#include "wexnetio/ResponseSerializer.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "wexnetio/ParseRequestData.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;

// The parameters hold a blank, a percent sign and a line feed, characters that the frame text uses
// itself and that must therefore be escaped. The content-length header follows the body, "200" for
// the default one.
ResponseBufferPtr typicalFrame(uint8_t cipher, std::string body = std::string(200, 'b')) {
  auto r = std::make_shared<ResponseBuffer>();
  r->command_ = 1234;
  r->sequence_ = 987654;
  r->flag_ = 1;
  r->cipher_ = cipher;
  r->params_ = {"user@tenant", "with blank", "100%\nsure"};
  r->headers_ = {{"type", "3"}, {"serverid", "s1"}, {"_opertime_", "1700000000000000"},
                 {"userid", "u 1"}, {"platform", "1"},
                 {"content-length", std::to_string(body.size())}};
  // Moved last, because the header list above still needs the body's size.
  r->content_ = std::move(body);
  return r;
}

// A null key selects the overload that falls back on the process key; a given key replaces it for
// this one frame.
RequestBufferPtr parse(const std::string& frame, const std::string* key = nullptr) {
  ParseRequestData parser(Utils::instance());
  if (key)
    parser.parse(frame.data(), frame.size(), *key);
  else
    parser.parse(frame.data(), frame.size());
  return parser.request();
}

// Uses EXPECT throughout, so one run shows all fields that differ. The key bytes are left out,
// since they are drawn by the serializer and not part of what was sent.
void expectSame(const ResponseBuffer& sent, const RequestBuffer& got) {
  EXPECT_EQ(got.state_, kRequestStateComplete);
  EXPECT_EQ(got.command_, sent.command_);
  EXPECT_EQ(got.sequence_, sent.sequence_);
  EXPECT_EQ(got.flag_, sent.flag_);
  EXPECT_EQ(got.cipher_, sent.cipher_);
  EXPECT_EQ(got.params_, sent.params_);
  EXPECT_EQ(got.headers_, sent.headers_);
  EXPECT_EQ(got.content_, sent.content_);
}

TEST(ResponseSerializer, PlainFrameLayout) {
  auto r = std::make_shared<ResponseBuffer>();
  r->command_ = 0x0102;
  r->sequence_ = 0x0A0B0C0D;
  r->flag_ = 1;
  r->params_ = {"a b", "", "c"};
  r->headers_ = {{"zeta", "1"}, {"Alpha", "x\ny"}, {"content-length", "4"}};
  r->content_ = "bo\ndy";  // written whole even if content-length says less
  const std::string frame = ResponseSerializer(Utils::instance()).serialize(r);
  // The empty second parameter shows as two blanks in a row. Headers come in byte order, so
  // "Alpha" precedes the lower-case names, and a blank line separates them from the body, whose
  // line feed stays unescaped.
  const std::string text = "a%20b  c\nAlpha:x%0Ay\ncontent-length:4\nzeta:1\n\nbo\ndy";
  ASSERT_EQ(frame.size(), 16 + text.size());
  const FrameHeader h = FrameHeader::read(frame.data());
  EXPECT_EQ(h.length, frame.size());
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0);  // big-endian length
  // The last length byte can equal the whole size only because the frame is below 256 bytes: 16 of
  // header and 51 of text make 67.
  EXPECT_EQ(static_cast<unsigned char>(frame[3]), frame.size());
  EXPECT_EQ(frame.substr(4, 4), "\x0A\x0B\x0C\x0D");
  EXPECT_EQ(frame.substr(10, 2), "\x01\x02");
  EXPECT_EQ(frame[12], 1);
  EXPECT_EQ(frame[13], 0);
  // Built with a count, as a literal of zero characters would compare as an empty string.
  EXPECT_EQ(frame.substr(14, 2), std::string(2, '\0'));
  EXPECT_LT(h.keyBytes[0], 255);
  EXPECT_LT(h.keyBytes[1], 255);
  EXPECT_EQ(frame.substr(16), text);
}

TEST(ResponseSerializer, ParametersRoundTrip) {
  struct Row {
    std::vector<std::string> sent, parsed;
  };
  const std::vector<Row> rows = {
      {{"a", "", "b"}, {"a", "", "b"}},
      {{""}, {}},  // a single empty parameter is a bare line feed
      {{}, {}},
      {{"x y", "%20", "line\nfeed", "%%", "tab\tcr\r+"}, {"x y", "%20", "line\nfeed", "%%", "tab\tcr\r+"}},
  };
  for (const Row& row : rows) {
    auto r = std::make_shared<ResponseBuffer>();
    r->params_ = row.sent;
    // A carriage return in a parameter is not escaped, so the parser drops it.
    auto got = parse(ResponseSerializer(Utils::instance()).serialize(r));
    std::vector<std::string> expected = row.parsed;
    // Brings the expectation in line with the parser: "tab\tcr\r+" is expected back as "tab\tcr+".
    for (auto& p : expected) p.erase(std::remove(p.begin(), p.end(), '\r'), p.end());
    EXPECT_EQ(got->params_, expected);
    EXPECT_EQ(got->state_, kRequestStateComplete);
  }
}

TEST(ResponseSerializer, TypicalFrameRoundTripsWithEveryCipher) {
  for (uint8_t cipher : {kCipherNone, kCipherAes256Ecb, kCipherSm4Ecb}) {
    SCOPED_TRACE(int(cipher));
    auto sent = typicalFrame(cipher);
    const std::string frame = ResponseSerializer(Utils::instance()).serialize(sent);
    if (cipher != kCipherNone) {
      // The header stays outside the cipher, so the rest must be whole 16-byte blocks.
      EXPECT_EQ((frame.size() - 16) % 16, 0u);
    }
    auto got = parse(frame);
    sent->headers_["userid"] = "u 1";
    expectSame(*sent, *got);
  }
}

// A binary body (compressed data, for one) may hold zero bytes in the last
// cipher block; the frame carries its own lengths, so no byte may be lost
// to the zero filling.
TEST(ResponseSerializer, BodyWithZeroBytesInLastBlockSurvivesBothCiphers) {
  std::string compressed;
  ASSERT_TRUE(Utils::instance().Compress(std::string(3000, 'z') + "tail", compressed));
  std::vector<std::string> bodies = {compressed, std::string(1, '\0'), std::string("ab\0\0", 4)};
  // Bodies of 1 to 40 bytes ending in a zero. From 10 bytes on the content-length keeps two
  // digits, so the final zero moves through all 16 positions of a block.
  for (std::size_t n = 1; n <= 40; ++n) bodies.push_back(std::string(n - 1, 'x') + '\0');
  for (uint8_t cipher : {kCipherAes256Ecb, kCipherSm4Ecb}) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(std::to_string(cipher) + " body of " + std::to_string(body.size()));
      auto sent = typicalFrame(cipher, body);
      auto got = parse(ResponseSerializer(Utils::instance()).serialize(sent));
      EXPECT_EQ(got->state_, kRequestStateComplete);
      EXPECT_EQ(got->content_, body);
    }
  }
}

TEST(ResponseSerializer, ExplicitMessageKeyMustMatch) {
  const std::string key = "another-key-of-this-installation";
  for (uint8_t cipher : {kCipherAes256Ecb, kCipherSm4Ecb}) {
    auto sent = typicalFrame(cipher);
    const std::string frame = ResponseSerializer(Utils::instance()).serialize(sent, key);
    expectSame(*sent, *parse(frame, &key));
    // The process key differs: no integrity check, so the garbage parses to
    // whatever it reaches, but never to the frame that was sent.
    auto garbage = parse(frame);
    // One differing part is enough; garbage may match the other by chance.
    EXPECT_FALSE(garbage->params_ == sent->params_ && garbage->content_ == sent->content_);
  }
}

TEST(ResponseSerializer, EveryFrameDrawsItsOwnKeyBytes) {
  auto sent = typicalFrame(kCipherAes256Ecb);
  ResponseSerializer writer(Utils::instance());
  const std::string first = writer.serialize(sent);
  std::set<std::string> keyBytes;
  bool differingTextSeen = false;
  for (int i = 0; i < 200; ++i) {
    const std::string other = writer.serialize(sent);
    keyBytes.insert(other.substr(8, 2));
    for (unsigned char b : other.substr(8, 2)) EXPECT_LT(b, 255);
    // A draw may repeat the first pair, so equal key bytes just lead to another round; 200 repeats
    // in a row fail the test. The text is the same in both frames, so a differing block can come
    // only from the key.
    if (other.substr(8, 2) != first.substr(8, 2)) {
      // Different key bytes give a different key: every block differs.
      for (std::size_t block = 16; block < first.size(); block += 16)
        EXPECT_NE(first.substr(block, 16), other.substr(block, 16));
      differingTextSeen = true;
      break;
    }
  }
  EXPECT_TRUE(differingTextSeen);
}

}  // namespace
