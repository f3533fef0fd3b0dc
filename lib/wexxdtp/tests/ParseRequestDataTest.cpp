/*
 * Drives ParseRequestData with byte chunks as a connection would and compares the requests, faults
 * and waiting state that come out. feed runs the parse loop over the chunks and returns a Fed,
 * which the table rows are checked against. The cipher helpers build the ciphertext that valid
 * rows need from the default keys. The tables cover whole requests, requests still waiting for
 * bytes, and refusals; the last tests look at reuse after an error and at numbers in headers.
 */
#include "wexxdtp/ParseRequestData.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO4;
using TorvikServer::WexUtils::Utils;
using namespace std::string_literals;

Utils& utils() { return Utils::instance(); }

// What a connection does with its chunks: parse each, hand over every
// request that is ready (5, 6 or 7), go on after 6, and keep an unfinished
// one for the next chunk.
struct Fed {
  // Filled in pairs with faults, so faults[i] belongs to requests[i]; a well-formed request has
  // kNone there.
  std::vector<RequestBuffer> requests;
  std::vector<XdtpFault> faults;
  XdtpState open = kXdtpStateNone;  // the state left waiting after the last chunk
};

Fed feed(ParseRequestData& parser, const std::vector<std::string>& chunks) {
  Fed fed;
  for (const std::string& chunk : chunks) {
    std::string data = chunk;
    // The terminator lies outside the length given to parseText, so it is not counted as input.
    data.push_back('\0');
    // Starts anew for each chunk but lives across the inner loop, so a second request in the chunk
    // is read from where the first one ended.
    std::size_t position = 0;
    for (;;) {
      parser.parseText(data.data(), chunk.size(), position);
      // Read before takeRequest, since the parser reports kXdtpStateNone once a finished request
      // has been taken, and the check below still needs the old value.
      const XdtpState state = parser.state();
      if (state != kXdtpStateDone && state != kXdtpStateDoneMore && state != kXdtpStateError) break;
      fed.faults.push_back(parser.fault());
      fed.requests.push_back(*parser.takeRequest());
      // After a plain done or an error the rest of the chunk is dropped; only kXdtpStateDoneMore
      // goes on, and only while bytes remain.
      if (state != kXdtpStateDoneMore || position >= chunk.size()) break;
    }
  }
  fed.open = parser.state();
  return fed;
}

Fed feed(const std::vector<std::string>& chunks, const XdtpSettings& settings = XdtpSettings()) {
  ParseRequestData parser(utils(), settings);
  return feed(parser, chunks);
}

// XOR is its own inverse, so this makes the bytes a sender would send. offset is the index in the
// whole body at which text starts: "lo" in "hello" begins at 3, so its l meets key byte 3 modulo
// the key length.
std::string xored(const std::string& text, const std::string& key, std::size_t offset = 0) {
  std::string out = text;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= key[(offset + i) % key.size()];
  return out;
}

std::string base64(const std::string& bytes) {
  return utils().base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int32_t>(bytes.size()), false);
}

// What a sender puts in aenmap (or a `*` value) for a text under a key.
std::string enciphered(const std::string& text, const std::string& key) {
  // rc4Crypt works in place, hence the copy. decodeAndDecipher gives the text back only up to its
  // first zero byte.
  std::string bytes = text;
  rc4Crypt(bytes, key);
  return base64(bytes);
}

using Headers = std::map<std::string, std::string>;

struct Expect {
  std::string command;
  std::vector<std::string> params;
  Headers headers;
  std::string content;
  XdtpState state;
};

void expectRequest(const RequestBuffer& got, const Expect& want, const std::string& name) {
  EXPECT_EQ(want.command, got.command_) << name;
  EXPECT_EQ(want.params, got.params_) << name;
  EXPECT_EQ(want.headers, got.headers_) << name;
  EXPECT_EQ(want.content, got.content_) << name;
  EXPECT_EQ(want.state, got.state_) << name;
}

TEST(ParseRequestData, WellFormedRequestsInOneTable) {
  // Must equal the settings feed falls back on, or the parser would decipher with other keys than
  // those used here.
  const XdtpSettings keys;
  const std::string requestKey = "Req#Key-42";
  const std::string map = enciphered(requestKey, keys.keyMapPassword);
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Expect> requests;
  };
  // Literals with a zero byte need the s suffix, as a plain literal would be cut at it. Where a
  // chunk holds two requests, the first ends in kXdtpStateDoneMore and the last in kXdtpStateDone.
  // aenflag is written in decimal: 160 is 128 + 32, so both star bits are set. In the split body,
  // content-length 5 takes three bytes from the first chunk and two from the second.
  const std::vector<Row> rows = {
      {"http request line with CR LF",
       {"GET / HTTP/1.1\r\nhost: a\r\n\r\n"},
       {{"GET", {"/", "HTTP/1.1"}, {{"host", "a"}}, "", kXdtpStateDone}}},
      {"split inside the headers",
       {"GET / HTTP/1.1\r\nho", "st: a\r\n\r\n"},
       {{"GET", {"/", "HTTP/1.1"}, {{"host", "a"}}, "", kXdtpStateDone}}},
      {"a body split 3 + 2 keeps its XOR offset across the chunks",
       {"POST /\naenflag:1\ncontent-length:5\n\n" + xored("hel", keys.bodyKey),
        xored("lo", keys.bodyKey, 3)},
       {{"POST", {"/"}, {{"aenflag", "1"}, {"content-length", "5"}}, "hello", kXdtpStateDone}}},
      {"two requests in a chunk, each with its own flag and key",
       {"A\naenflag:1\naenmap:" + map + "\ncontent-length:3\n\n" + xored("abc", requestKey) +
        "B\ncontent-length:3\n\nxyz"},
       {{"A", {}, {{"aenflag", "1"}, {"aenmap", map}, {"content-length", "3"}}, "abc",
         kXdtpStateDoneMore},
        {"B", {}, {{"content-length", "3"}}, "xyz", kXdtpStateDone}}},
      {"a colon and nothing stores nothing, a blank stores empty, a lone % stores empty",
       {"C\nx:\ny: \nz:ab%\n\n"},
       {{"C", {}, {{"y", ""}, {"z", ""}}, "", kXdtpStateDone}}},
      {"names are lower-cased and a later header replaces an earlier one",
       {"C\nContent-Type: x\ncontent-type:  y%20z\n\n"},
       {{"C", {}, {{"content-type", "y z"}}, "", kXdtpStateDone}}},
      {"words: escapes, two blanks and a trailing blank",
       {"CMD a%20b  c%0Ad \n\n"},
       {{"CMD", {"a b", "", "c\nd", ""}, {}, "", kXdtpStateDone}}},
      {"empty lines and zero bytes before the command line are skipped",
       {"\0\0"s, "\r\n\nCMD\n\n"},
       {{"CMD", {}, {}, "", kXdtpStateDone}}},
      {"a closing zero byte of isstrcmd belongs to its request",
       {"CMD a\nisstrcmd:1\n\n\0CMD b\n\n"s},
       {{"CMD", {"a"}, {{"isstrcmd", "1"}}, "", kXdtpStateDoneMore},
        {"CMD", {"b"}, {}, "", kXdtpStateDone}}},
      {"content-length that is no number is no body; 2x is 2",
       {"C\ncontent-length:abc\n\nD\ncontent-length:2x\n\nhi"},
       {{"C", {}, {{"content-length", "abc"}}, "", kXdtpStateDoneMore},
        {"D", {}, {{"content-length", "2x"}}, "hi", kXdtpStateDone}}},
      {"aenflag 0 stores star headers as sent, trimmed and unescaped",
       {"S\n*Note:  a%20b\n\n"},
       {{"S", {}, {{"note", "a b"}}, "", kXdtpStateDone}}},
      {"aenflag 0x20 deciphers star values with the header key",
       {"S\naenflag:32\n*Note:" + enciphered("hidden", keys.headerKey) + "\n\n"},
       {{"S", {}, {{"aenflag", "32"}, {"note", "hidden"}}, "", kXdtpStateDone}}},
      {"aenflag 0x80 deciphers star values with the request key",
       {"S\naenflag:128\naenmap:" + map + "\n*Note:" + enciphered("hidden", requestKey) + "\n\n"},
       {{"S", {}, {{"aenflag", "128"}, {"aenmap", map}, {"note", "hidden"}}, "", kXdtpStateDone}}},
      {"aenflag 0xA0: the request key wins over the header key",
       {"S\naenflag:160\naenmap:" + map + "\n*Note:" + enciphered("hidden", requestKey) + "\n\n"},
       {{"S", {}, {{"aenflag", "160"}, {"aenmap", map}, {"note", "hidden"}}, "", kXdtpStateDone}}},
      {"the policy-file probe with its zero byte is a request of its own",
       {"<policy-file-request/>\0"s},
       {{"<policy-file-request/>", {}, {}, "", kXdtpStateDone}}},
  };
  for (const Row& row : rows) {
    const Fed fed = feed(row.chunks);
    ASSERT_EQ(row.requests.size(), fed.requests.size()) << row.name;
    for (std::size_t i = 0; i < row.requests.size(); ++i) {
      expectRequest(fed.requests[i], row.requests[i], row.name);
      EXPECT_EQ(XdtpFault::kNone, fed.faults[i]) << row.name;
    }
    EXPECT_EQ(kXdtpStateNone, fed.open) << row.name;
  }
}

TEST(ParseRequestData, NothingIsReadyBeforeTheRequestIsWhole) {
  struct Row {
    const char* name;
    std::string chunk;
    XdtpState open;
  };
  // The body row promises 4 bytes and brings 2. The probe text ends in a line feed instead of the
  // zero byte used in the table above, so it counts as a command and headers are awaited.
  const Row rows[] = {
      {"inside the command line", "GET / HT", kXdtpStateFirstLine},
      {"inside the headers", "GET / HTTP/1.1\r\nhost: a\r\n", kXdtpStateHeaders},
      {"inside the body", "P\ncontent-length:4\n\nab", kXdtpStateBody},
      {"the probe's text with a line feed is a command line", "<policy-file-request/>\n",
       kXdtpStateHeaders},
  };
  for (const Row& row : rows) {
    const Fed fed = feed({row.chunk});
    EXPECT_TRUE(fed.requests.empty()) << row.name;
    EXPECT_EQ(row.open, fed.open) << row.name;
  }
}

TEST(ParseRequestData, RefusalsEndInTheErrorStateWithWhatWasRead) {
  const XdtpSettings keys;
  // One enciphered zero byte: the map is valid and not empty, but decodeAndDecipher cuts at the
  // zero, which leaves an empty key.
  const std::string emptyKeyMap = enciphered(std::string(1, '\0'), keys.keyMapPassword);
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    XdtpFault fault;
    std::string command;
  };
  // kSyntax stands for a line of the wrong shape, kLimit for values out of bounds or unusable. The
  // two chunks of 5000 show that the bound counts the line and not the chunk: the first must pass,
  // since a refusal of each would give two requests. The aenmap of 1024 characters is all valid
  // Base64, so its length is what gets it refused.
  const std::vector<Row> rows = {
      {"a header line without a colon", {"GET /\nno colon here\n\n"}, XdtpFault::kSyntax, "GET"},
      {"nothing before the colon", {"GET /\n: x\n\n"}, XdtpFault::kSyntax, "GET"},
      {"a command line over the bound, across chunks",
       {std::string(5000, 'a'), std::string(5000, 'a')}, XdtpFault::kLimit, ""},
      {"a header line over the bound", {"C\nh:" + std::string(9000, 'v') + "\n\n"}, XdtpFault::kLimit,
       "C"},
      {"content-length over the bound", {"C\ncontent-length:1048577\n\n"}, XdtpFault::kLimit, "C"},
      {"a negative content-length", {"C\ncontent-length:-5\n\n"}, XdtpFault::kLimit, "C"},
      {"an aenmap over the bound", {"C\naenflag:1\naenmap:" + std::string(1024, 'A') + "\n\n"},
       XdtpFault::kLimit, "C"},
      {"an aenmap with a character outside Base64", {"C\naenflag:1\naenmap:ab!d\n\n"},
       XdtpFault::kLimit, "C"},
      {"a star value outside Base64", {"C\naenflag:32\n*n:ab cd\n\n"}, XdtpFault::kLimit, "C"},
      {"an empty request key with the body XOR bit", {"C\naenflag:1\naenmap:" + emptyKeyMap + "\n\n"},
       XdtpFault::kLimit, "C"},
  };
  for (const Row& row : rows) {
    const Fed fed = feed(row.chunks);
    ASSERT_EQ(1u, fed.requests.size()) << row.name;
    EXPECT_EQ(kXdtpStateError, fed.requests[0].state_) << row.name;
    // What was read before the fault is kept; the command is empty where its line never ended.
    EXPECT_EQ(row.command, fed.requests[0].command_) << row.name;
    EXPECT_EQ(row.fault, fed.faults[0]) << row.name;
  }

  std::string headers = "C\n";
  // h0 to h100 are 101 different names, so they do not fold into fewer map entries.
  for (int i = 0; i < 101; ++i) headers += "h" + std::to_string(i) + ":v\n";
  const Fed many = feed({headers + "\n"});
  ASSERT_EQ(1u, many.requests.size());
  EXPECT_EQ(XdtpFault::kLimit, many.faults[0]) << "more than 100 header lines";
}

// One parser serves both feeds. Exact comparison of the header map shows that nothing of the
// refused request is carried over.
TEST(ParseRequestData, AFreshRequestAfterAnErrorStartsClean) {
  ParseRequestData parser(utils());
  const Fed bad = feed(parser, {"GET /\nbroken\n"});
  ASSERT_EQ(1u, bad.requests.size());
  EXPECT_EQ(kXdtpStateError, bad.requests[0].state_);
  const Fed good = feed(parser, {"GET /x\nhost:b\n\n"});
  ASSERT_EQ(1u, good.requests.size());
  expectRequest(good.requests[0], {"GET", {"/x"}, {{"host", "b"}}, "", kXdtpStateDone}, "after error");
}

TEST(ParseRequestData, HeaderNumberReadsLeadingDigitsOnly) {
  ParseRequestData parser(utils());
  // No empty line ends the headers, so the request stays open and its headers can be read from the
  // parser itself.
  const std::string chunk = "C\na: 12x\nb:-3\nc:x\n";
  std::string data = chunk + '\0';
  std::size_t position = 0;
  parser.parseText(data.data(), chunk.size(), position);
  EXPECT_EQ(12, parser.headerNumber("a"));
  // A sign is not a digit, so -3 reads as 0, as do x and a missing header; the number alone does
  // not tell these apart.
  EXPECT_EQ(0, parser.headerNumber("b"));
  EXPECT_EQ(0, parser.headerNumber("c"));
  EXPECT_EQ(0, parser.headerNumber("missing"));
  EXPECT_EQ("12x", parser.headerValue("a"));
}

}  // namespace
