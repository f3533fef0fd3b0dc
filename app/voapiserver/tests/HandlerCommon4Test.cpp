/*
 * Tests the base shared by the text handlers: the process-wide sequence counter, header lookup on
 * the request, and the building, copying and resetting of the response.
 */
#include "HandlerCommon4.h"

#include <gtest/gtest.h>

namespace {

using namespace TorvikServer;
using VoApiServer::HandlerCommon4;

// Lets a test plant the request that the base class reads its headers from.
class Probe : public HandlerCommon4 {
 public:
  void give(const WexNetIO4::RequestBufferPtr& r) { request_ = r; }
};

TEST(HandlerCommon4, SequenceWrapsAfterOneBillion) {
  // The counter is static, so the test sets it first. It counts up to 1000000000 inclusive and
  // then restarts at 0, far below the 32-bit limit.
  HandlerCommon4::setNextSequenceForTest(999999999);
  EXPECT_EQ(999999999u, HandlerCommon4::nextSequence());
  EXPECT_EQ(1000000000u, HandlerCommon4::nextSequence());
  EXPECT_EQ(0u, HandlerCommon4::nextSequence());
  EXPECT_EQ(1u, HandlerCommon4::nextSequence());
}

TEST(HandlerCommon4, HeadersByLowerCasedNameAndAsNumbers) {
  auto r = std::make_shared<WexNetIO4::RequestBuffer>();
  // Stored names are lower case and lookups lower the name asked for. Numbers are read from the
  // leading part: "-7x" gives -7, and "abc" gives 0.
  r->headers_ = {{"content-length", "12"}, {"toport", "-7x"}, {"word", "abc"}};
  Probe p;
  p.give(r);
  EXPECT_EQ("12", p.getProperty("Content-Length"));
  EXPECT_EQ(12, p.getPropertyInt("CONTENT-LENGTH"));
  EXPECT_EQ(-7, p.getPropertyInt("ToPort"));
  EXPECT_EQ(0, p.getPropertyInt("word"));
  EXPECT_EQ(0, p.getPropertyInt("missing"));
  EXPECT_EQ("", p.getProperty("missing"));

  p.setProperty("FromAvServer", "1");
  p.setCommand("AVACN");
  p.addParam("x");
  p.setContent("body");
  EXPECT_EQ("1", p.response()->headers_.at("fromavserver"));
  EXPECT_TRUE(HandlerCommon4::copyProperties(r, p.response()));
  EXPECT_EQ("abc", p.response()->headers_.at("word"));
  EXPECT_FALSE(HandlerCommon4::copyProperties(nullptr, p.response()));
  p.resetResponse();
  EXPECT_TRUE(p.response()->command_.empty());
  EXPECT_TRUE(p.response()->params_.empty());
  EXPECT_TRUE(p.response()->headers_.empty());
  EXPECT_TRUE(p.response()->content_.empty());
}

}  // namespace
