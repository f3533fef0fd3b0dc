/*
 * Checks the reply texts byte for byte and the gzip form by unpacking it again with zlib.
 */
#include "HttpReply.h"

#include <zlib.h>

#include <gtest/gtest.h>

using namespace TorvikServer::WexBiz;

namespace {

std::string inflate(const std::string& gz) {
  // The output is unpacked in one call, so the buffer must hold all of it: the longest text here
  // is 988890 bytes, under the 1048576 of the buffer.
  z_stream z {};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // wrapper.
  inflateInit2(&z, 16 + MAX_WBITS);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = ::inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not a whole gzip stream>";
}

TEST(HttpReply, StringsAreEscapedAsTheJsonLibraryDoes) {
  // The zero byte is appended as a char because a string built from a literal would stop at it.
  const std::string text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f 中文") + '\0';
  std::string ours;
  AppendJsonString(ours, text);
  EXPECT_EQ(nlohmann::json(text).dump(), ours);
}

TEST(HttpReply, Envelopes) {
  EXPECT_EQ("{\"status\":1,\"data\":\"x\",\"msg\":\"ok\"}", FormSuccess("x", "ok"));
  EXPECT_EQ("{\"status\":0,\"data\":null,\"msg\":\"no\"}", FormError("no"));
  EXPECT_EQ("{\"method\":\"dept_info\",\"sync_id\":\"5\",\"error_code\":\"0\",\"data\":null}",
            SendFrom("dept_info", "5", "null"));
}

TEST(HttpReply, GzipIsAWholeStreamOfTheText) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "{\"dept_id\":\"D" + std::to_string(i) + "\"}";
  const std::string gz = HandleGzip(text);
  // A gzip header takes 10 bytes and the trailer 8, so no whole stream is shorter.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ('\x1f', gz[0]);
  EXPECT_EQ('\x8b', gz[1]);
  EXPECT_LT(gz.size(), text.size() / 3);
  EXPECT_EQ(text, inflate(gz));
  EXPECT_EQ("", inflate(HandleGzip("")));
}

}  // namespace
