/*
 * Pins down the text form of a message: a line of blank-separated parameters, then "name: value"
 * header lines, closed by an empty line. The same records are driven through string writing and
 * parsing, through the stream calls on request and response buffers, and through the compressed
 * form. Expected texts and return values are spelled out byte by byte, because writing and reading
 * count different things.
 */
#include "common/MsgCodec.h"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "wexnetio/Frame.h"

using namespace TorvikServer::WexCommon;
using TorvikServer::WexNetIO::RequestBuffer;
using TorvikServer::WexNetIO::ResponseBuffer;

namespace {

// Follows the order the format needs, parameters before headers. With no parameters the first line
// is still written, empty, so the text begins with a line feed.
std::string written(const MsgParams& params, const MsgHeaders& headers,
                    StoredHeaderRule rule = StoredHeaderRule::Message) {
  std::string text;
  AppendMsgParamLine(text, params);
  AppendMsgHeaders(text, headers, rule);
  return text;
}

struct Read {
  int64_t result = 0;
  MsgParams params;
  MsgHeaders headers;
};

Read readBack(const std::string& text) {
  Read r;
  std::size_t pos = 0;
  r.result = ParseMsgText(text, pos, r.params, r.headers);
  return r;
}

// "50% off" becomes "50%%%20off": the percent sign doubles to "%%", then the blank becomes "%20".
// Carriage returns, tabs and bytes above ASCII pass unchanged; only the percent sign, blank and
// line feed are escaped here.
TEST(MsgCodec, Escapes) {
  const struct {
    std::string plain, escaped;
  } cases[] = {
      {"a b", "a%20b"},         {"50% off", "50%%%20off"}, {"100%", "100%%"},
      {"%20", "%%20"},          {"x\ny", "x%0Ay"},         {"a\rb\tc", "a\rb\tc"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"}, {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.escaped, EscapeMsgValue(c.plain)) << c.plain;
    EXPECT_EQ(c.plain, UnescapeMsgValue(c.escaped)) << c.escaped;
  }
  // Text escaping never produces.
  const struct {
    // Hex digits of either case are decoded. An escape cut short at the end empties the whole
    // value, so "ab%4" gives "" and not "ab".
    std::string in, out;
  } odd[] = {
      {"%0a", "\n"}, {"%41", "A"}, {"abc%", ""}, {"ab%4", ""}, {"ab%%", "ab%"}, {"plain", "plain"},
  };
  for (const auto& c : odd) EXPECT_EQ(c.out, UnescapeMsgValue(c.in)) << c.in;
}

TEST(MsgCodec, WritesAndReadsBack) {
  // The parameter line and every rule of which headers are kept.
  const MsgParams params = {"a b", "c"};
  // Left out are password in either case, names with an underscore at both ends, empty values, and
  // aenflag or attachment-count of "0". The near misses _x, x_ and aenflag1 must stay, which shows
  // that whole names are compared.
  const MsgHeaders headers = {
      {"password", "x"},  {"Password", "y"},         {"_ssid_", "T1"},  {"empty", ""},
      {"aenflag", "0"},   {"attachment-count", "0"}, {"AenFlag", "0"},  {"aenflag1", "0"},
      {"_x", "1"},        {"x_", "2"},               {"subject", "50% off\nnow"},
      {"msgflag", "0"},
  };
  const std::string text = written(params, headers);
  EXPECT_EQ(
      "a%20b c\n"
      "_x: 1\n"
      "aenflag1: 0\n"
      "msgflag: 0\n"
      "subject: 50%%%20off%0Anow\n"
      "x_: 2\n"
      "\n",
      text);
  const Read r = readBack(text);
  EXPECT_EQ(params, r.params);
  EXPECT_EQ((MsgHeaders{{"_x", "1"}, {"aenflag1", "0"}, {"msgflag", "0"}, {"subject", "50% off\nnow"}, {"x_", "2"}}),
            r.headers);
  EXPECT_EQ(static_cast<int64_t>(std::string("_x: 1aenflag1: 0msgflag: 0subject: 50%%%20off%0Anowx_: 2").size()),
            r.result)
      << "the header lines' lengths, line feeds not counted";

  // The group server's plain files also leave out msgflag and msgtype of "0".
  EXPECT_EQ("\nmsgtype: 00\n\n", written({}, {{"msgflag", "0"}, {"MsgType", "0"}, {"msgtype", "00"}},
                                          StoredHeaderRule::Group));
}

// A line without a colon still counts: "nocolon" is 7 and "Subject: x:y" is 12, giving 19. Leading
// blanks are dropped after unescaping, unless the value is nothing but blanks. A repeated name
// keeps its last value, and a line holding only a carriage return ends the headers. Without an
// empty line the result is -1, yet headers already read stay in the map.
TEST(MsgCodec, ReadingEdgeCases) {
  const struct {
    const char* text;
    int64_t result;
    MsgParams params;
    MsgHeaders headers;
  } cases[] = {
      {"\n\n", 0, {}, {}},
      {"\nnocolon\nSubject: x:y\n\n", 19, {}, {{"Subject", "x:y"}}},
      {"a \n\n", 0, {"a", ""}, {}},
      {"a  b\n\n", 0, {"a", "", "b"}, {}},
      {"\nv: %20x\nw: %20\nz: x\r\n\n", 18, {}, {{"v", "x"}, {"w", "  "}, {"z", "x\r"}}},
      {"\nbad: ab%\n\n", 8, {}, {{"bad", ""}}},
      {"\na: 1\na: 2\n\r\nrest", 8, {}, {{"a", "2"}}},
      {"\na: 1\n", -1, {}, {{"a", "1"}}},
      {"", -1, {}, {}},
  };
  for (const auto& c : cases) {
    const Read r = readBack(c.text);
    EXPECT_EQ(c.result, r.result) << c.text;
    EXPECT_EQ(c.params, r.params) << c.text;
    EXPECT_EQ(c.headers, r.headers) << c.text;
  }
  // A record that has parameters keeps them in front.
  MsgParams params = {"old"};
  // The old value "0" is replaced by the parsed one, whereas parameters are appended.
  MsgHeaders headers = {{"a", "0"}};
  std::size_t pos = 0;
  ParseMsgText("new\na: 1\n\n", pos, params, headers);
  EXPECT_EQ((MsgParams{"old", "new"}), params);
  EXPECT_EQ("1", headers["a"]);
}

TEST(MsgCodec, StreamFormsOnRecords) {
  auto out = std::make_shared<ResponseBuffer>();
  out->params_ = {"x"};
  out->headers_ = {{"content-length", "3"}, {"msgid", "M1"}};
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  EXPECT_EQ(31, SerializeMsg(stream, out, true));
  stream << "abc";
  auto in = std::make_shared<RequestBuffer>();
  // Reading counts only the header lines without their line feeds: 17 + 9 = 26.
  EXPECT_EQ(26, SerializeMsg(stream, in, false));
  EXPECT_EQ(out->params_, in->params_);
  EXPECT_EQ(out->headers_, in->headers_);
  std::string body(3, '\0');
  stream.read(&body[0], 3);
  EXPECT_EQ("abc", body) << "the stream stops after the empty line";

  std::shared_ptr<ResponseBuffer> none;
  // A null record writes nothing and gives 0, which differs from the -1 of a stream that failed.
  EXPECT_EQ(0, SerializeMsg(stream, none, true));
  std::stringstream headersOnly;
  MsgHeaders noHeaders;
  EXPECT_EQ(-1, SerializeMsgHeaders(headersOnly, noHeaders, false)) << "an empty stream";
  std::stringstream failed;
  failed.setstate(std::ios::badbit);
  EXPECT_EQ(-1, SerializeMsg(failed, out, true));
}

TEST(MsgCodec, CompressedForm) {
  const std::string plain = "800 a%20b\nmsgid: M1\n\nbody text with blanks\n";
  std::string file;
  ASSERT_TRUE(CompressStoredText(plain, file));
  EXPECT_EQ(std::string::npos, file.find(' '));
  EXPECT_EQ(std::string::npos, file.find('\n'));
  // Every "%" starts one of the three escapes.
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') continue;
    const std::string esc = file.substr(i, 3);
    // The doubled percent sign is two characters long, so its second half must be skipped or it
    // would be taken for the start of another escape.
    if (esc.compare(0, 2, "%%") == 0) {
      ++i;
      continue;
    }
    EXPECT_TRUE(esc == "%20" || esc == "%0A") << esc;
    i += 2;
  }
  EXPECT_TRUE(LooksCompressedStoredText(file));
  EXPECT_FALSE(LooksCompressedStoredText(plain));
  EXPECT_FALSE(LooksCompressedStoredText("content-length: 3\n"));
  std::string back;
  ASSERT_TRUE(InflateStoredText(file, back));
  EXPECT_EQ(plain, back);
  // Half of the compressed text must be reported as a failure rather than returned as a shorter
  // message.
  EXPECT_FALSE(InflateStoredText(file.substr(0, file.size() / 2), back));

  std::stringstream text, zip;
  text << plain;
  EXPECT_EQ(static_cast<int64_t>(file.size()), SerializeZipMsg(zip, text, true));
  std::stringstream again;
  // Both directions return the size of the compressed side, so inflating also gives file.size()
  // and not the length of the plain text.
  EXPECT_EQ(static_cast<int64_t>(file.size()), SerializeZipMsg(zip, again, false));
  EXPECT_EQ(plain, again.str());
}

}  // namespace
