// The frame cutter: whole frames from a stream in any pieces, the length
// limits, and the buffer a large frame leaves behind.
#include "FrameAssembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/FrameClient.h"

namespace {

using TorvikServer::WexNetIO::FrameAssembler;
using TorvikServer::WexNetIO::FrameHeader;

std::string frameOf(std::size_t body) {
  return wextest::serializeFrame(wextest::makeFrame(20, {"p"}, {}, std::string(body, 'x')));
}

TEST(FrameAssemblerTest, ALargeFrameDoesNotLeaveItsBufferBehind) {
  FrameAssembler assembler;
  const std::string big = frameOf(2u << 20);
  std::vector<std::size_t> lengths;
  auto onFrame = [&](const char*, std::size_t length) { lengths.push_back(length); };
  // In pieces, as reads bring it; then a small frame and the start of another.
  for (std::size_t at = 0; at < big.size(); at += 65536)
    ASSERT_TRUE(assembler.feed(big.data() + at, std::min<std::size_t>(65536, big.size() - at), onFrame));
  ASSERT_EQ(lengths, std::vector<std::size_t>{big.size()});
  EXPECT_EQ(assembler.buffered(), 0u);
  EXPECT_LE(assembler.capacity(), FrameAssembler::kKeptCapacity);
  const std::string small = frameOf(10);
  const std::string both = small + small.substr(0, 5);
  ASSERT_TRUE(assembler.feed(both.data(), both.size(), onFrame));
  EXPECT_EQ(lengths.size(), 2u);
  EXPECT_EQ(assembler.buffered(), 5u);
}

TEST(FrameAssemblerTest, ALengthOverTheLimitIsRefusedOnItsHeader) {
  const struct {
    uint32_t limit;
    std::size_t body;
    bool taken;
  } rows[] = {{1000, 100, true}, {1000, 2000, false}, {FrameHeader::kMaxLength, 2000, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    FrameAssembler assembler;
    const std::string frame = frameOf(row.body);
    uint32_t bad = 0;
    int frames = 0;
    // Only the first bytes: a refusal does not wait for the rest.
    const bool ok = assembler.feed(frame.data(), 8, [&](const char*, std::size_t) { ++frames; }, row.limit, bad);
    EXPECT_EQ(ok, row.taken);
    EXPECT_EQ(bad, row.taken ? 0u : frame.size());
    EXPECT_EQ(assembler.buffered(), row.taken ? 8u : 0u);
  }
}

}  // namespace
