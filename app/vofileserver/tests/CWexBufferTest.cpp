#include "CWexBuffer.h"

#include <string>

#include <gtest/gtest.h>

using TorvikServer::VoFileServer::CWexBuffer;

namespace {

struct Case {
  const char* name;
  std::size_t initial;  // storage beyond the 4 reserved bytes
  std::size_t appended;
  std::size_t retrieved;
  std::size_t ensured;
  // after ensureWritable(ensured)
  std::size_t capacity;
  uint32_t readIndex;
  uint32_t writeIndex;
};

class CWexBufferCases : public ::testing::TestWithParam<Case> {};

TEST_P(CWexBufferCases, MakesRoomByMovingOrGrowing) {
  const Case& c = GetParam();
  CWexBuffer b(c.initial);
  std::string data(c.appended, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  b.append(data.data(), data.size());
  b.retrieve(c.retrieved);
  const std::string unread = data.substr(std::min(c.retrieved, data.size()));
  EXPECT_TRUE(b.ensureWritable(c.ensured));
  EXPECT_EQ(c.capacity, b.capacity());
  EXPECT_EQ(c.readIndex, b.readIndex());
  EXPECT_EQ(c.writeIndex, b.writeIndex());
  EXPECT_EQ(unread, std::string(b.peek(), b.readable())) << "unread bytes survive the move";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CWexBufferCases,
    ::testing::Values(
        // 1028 bytes, read 600, write 1000: the 400 unread bytes move down.
        Case{"move", 1024, 996, 596, 100, 1028, 4, 404},
        // 132 bytes, read 60, write 120: too little consumed, grows to 220.
        Case{"grow", 128, 116, 56, 100, 220, 60, 120},
        // Enough after the write index: nothing changes.
        Case{"fits", 128, 20, 0, 100, 132, 4, 24},
        // Retrieving everything puts both indices back to the front.
        Case{"retrieveAll", 128, 50, 50, 128, 132, 4, 4},
        // Retrieving more than is readable does too.
        Case{"retrieveMore", 128, 50, 80, 10, 132, 4, 4}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CWexBuffer, BeginWriteCountsTheBytesAtOnceAndAppendGrowsAsNeeded) {
  CWexBuffer b;
  EXPECT_EQ(132u, b.capacity());
  char* at = b.beginWrite(300);
  EXPECT_EQ(300u, b.readable());
  std::fill(at, at + 300, 'x');
  b.retrieve(100);
  EXPECT_EQ(200u, b.readable());
  EXPECT_EQ('x', *b.peek());
  b.append("yz", 2);
  EXPECT_EQ(202u, b.readable());
  EXPECT_EQ('z', b.peek()[201]);
  b.retrieveAll();
  EXPECT_EQ(0u, b.readable());
  EXPECT_EQ(4u, b.readIndex());
}

}  // namespace
