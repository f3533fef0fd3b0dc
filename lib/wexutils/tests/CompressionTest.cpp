/*
 * Tests the zlib compression pair of Utils, Compress and UnCompress, with round trips and with
 * streams that are cut, damaged or foreign. Inputs come from two seeded generators, one whose text
 * packs well and one whose bytes hardly pack at all, so each run sees the same data. zlib itself
 * acts as a second judge: it inflates what Compress wrote, and it builds the one stream with a
 * preset dictionary. Compress is expected to leave its output alone on refusal, while UnCompress
 * appends to whatever its output already holds.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {
namespace {

Utils& utils() { return Utils::instance(); }

// Text-like data: words from a small vocabulary, so it compresses well.
std::string textData(size_t length, uint32_t seed = 7) {
  static const char* kWords[] = {"message ", "server ", "login ", "user ", "tenant ", "status ",
                                 "notice ",  "file ",   "group ", "\r\n",  "0123 ",   "<xml/> "};
  std::mt19937 rng(seed);
  std::string text;
  // The longest word has 8 bytes, so the loop overshoots by 7 at most and the 16 spare bytes rule
  // out a reallocation.
  text.reserve(length + 16);
  while (text.size() < length) text += kWords[rng() % 12];
  // Cuts the last word where needed: for length 10, "message server " becomes "message se".
  text.resize(length);
  return text;
}

std::string randomData(size_t length, uint32_t seed = 11) {
  std::mt19937 rng(seed);
  std::string data(length, '\0');
  // The cast keeps the low 8 bits of each 32-bit draw.
  for (auto& ch : data) ch = static_cast<char>(rng());
  return data;
}

TEST(CompressionTest, RoundTripsAtEveryLevel) {
  const std::string data = textData(100000);
  // -1 asks zlib for its default level. 0 stores the data unpacked, which makes the result a
  // little longer than the input, hence the exemption from the size check below.
  for (int level : {-1, 0, 1, 6, 9}) {
    SCOPED_TRACE(level);
    std::string packed;
    ASSERT_TRUE(utils().Compress(data, packed, level));
    if (level != 0) {
      EXPECT_LT(packed.size(), data.size() / 2);
    }
    // The zlib format: readable by zlib's own one-shot inflate.
    uLongf length = static_cast<uLongf>(data.size());
    std::string viaZlib(data.size(), '\0');
    // length goes in as the room available and comes back as the number of bytes written.
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&viaZlib[0]), &length,
                               reinterpret_cast<const Bytef*>(packed.data()), packed.size()));
    EXPECT_EQ(data, viaZlib);

    std::string unpacked;
    ASSERT_TRUE(utils().UnCompress(packed, unpacked));
    EXPECT_EQ(data, unpacked);
  }
}

TEST(CompressionTest, CompressRejectsEmptyDataAndBadLevels) {
  // Preset so that a refused call that still touched its output would show up.
  std::string out = "unchanged";
  EXPECT_FALSE(utils().Compress("", out));
  // 10 and -2 lie just outside zlib's range of -1 to 9.
  EXPECT_FALSE(utils().Compress("data", out, 10));
  EXPECT_FALSE(utils().Compress("data", out, -2));
  EXPECT_EQ("unchanged", out);
}

// Random bytes grow slightly when deflated, so an output buffer only as large as the input would
// be too small here.
TEST(CompressionTest, IncompressibleDataStillFits) {
  const std::string data = randomData(70000);
  std::string packed;
  ASSERT_TRUE(utils().Compress(data, packed, 9));
  std::string unpacked;
  ASSERT_TRUE(utils().UnCompress(packed, unpacked));
  EXPECT_EQ(data, unpacked);
}

// Each size picks a different output chunk (1, 8 or 16 MiB) and the
// inflated data spans many chunks, appended one after another.
TEST(CompressionTest, InflatesDataManyChunksLong) {
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"small input, 40 MiB of text", textData(40u << 20)},
      {"input between 1 and 8 MiB", randomData(3u << 20) + textData(30u << 20)},
      {"input of 8 MiB or more", randomData(9u << 20) + textData(40u << 20)},
  };
  // The random part hardly shrinks, which puts a floor of about 3 or 9 MiB under the packed size;
  // the text then makes the inflated data far longer than that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed;
    ASSERT_TRUE(utils().Compress(c.data, packed, 1));
    std::string unpacked;
    ASSERT_TRUE(utils().UnCompress(packed, unpacked));
    // Compared inside EXPECT_TRUE so that a mismatch does not print tens of MiB.
    EXPECT_TRUE(unpacked == c.data);
  }
}

TEST(CompressionTest, UnCompressAppendsToOut) {
  std::string packed;
  ASSERT_TRUE(utils().Compress("payload", packed));
  std::string out = "head:";
  ASSERT_TRUE(utils().UnCompress(packed, out));
  EXPECT_EQ("head:payload", out);
}

TEST(CompressionTest, UnCompressFailsOnBrokenStreams) {
  const std::string data = textData(3u << 20);
  std::string packed;
  ASSERT_TRUE(utils().Compress(data, packed));

  std::string flipped = packed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
  std::string badCheck = packed;
  // The last four bytes of a zlib stream are the Adler-32 of the inflated data, so here the data
  // inflates correctly and the check alone can fail.
  badCheck.back() = static_cast<char>(badCheck.back() ^ 1);

  const struct {
    const char* name;
    std::string stream;
    bool truncated;
  } cases[] = {
      {"empty", "", true},
      {"header only", packed.substr(0, 2), true},
      {"truncated in the middle", packed.substr(0, packed.size() / 2), true},
      {"truncated before the check", packed.substr(0, packed.size() - 4), true},
      {"one byte short", packed.substr(0, packed.size() - 1), true},
      {"corrupted", flipped, false},
      {"wrong Adler-32", badCheck, false},
      {"not zlib at all", "this is plain text, not a zlib stream", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_FALSE(utils().UnCompress(c.stream, out));
    // A truncated stream leaves what was inflated so far in out, never more.
    EXPECT_LE(out.size(), data.size());
    if (c.truncated) {
      // What came out must be a prefix of the input; an empty result passes. The corrupted streams
      // are exempt, as they may yield wrong bytes before the error is noticed.
      EXPECT_TRUE(data.compare(0, out.size(), out) == 0);
    }
  }
}

TEST(CompressionTest, UnCompressFailsOnADictionaryRequest) {
  const std::string dictionary = "login server message";
  const std::string data = "login server message login server message";
  z_stream stream{};
  ASSERT_EQ(Z_OK, deflateInit(&stream, Z_DEFAULT_COMPRESSION));
  // Has to come between deflateInit and the first deflate. It puts the dictionary's checksum in
  // the header, and inflate then stops to ask for that dictionary.
  ASSERT_EQ(Z_OK, deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                                       static_cast<uInt>(dictionary.size())));
  std::string packed(256, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(&packed[0]);
  stream.avail_out = static_cast<uInt>(packed.size());
  // One call finishes the stream because 256 bytes are ample for 41 bytes of input.
  ASSERT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
  packed.resize(stream.total_out);
  deflateEnd(&stream);

  std::string out;
  EXPECT_FALSE(utils().UnCompress(packed, out));
}

TEST(CompressionTest, BytesAfterTheStreamEndAreIgnored) {
  std::string packed;
  ASSERT_TRUE(utils().Compress("payload", packed));
  std::string out;
  EXPECT_TRUE(utils().UnCompress(packed + "trailing", out));
  EXPECT_EQ("payload", out);
}

}  // namespace
}  // namespace WexUtils
}  // namespace TorvikServer
