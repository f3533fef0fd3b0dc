/*
 * Tests the GUID texts and bounded random numbers of Utils, then the helpers fnv1a64 and
 * SubtractiveRandom beneath the detail namespace. Results that differ from call to call are judged
 * by form, range and spread, while the hash and the generator with a fixed seed are compared with
 * exact known values.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "../src/SubtractiveRandom.h"
#include "wexutils/Utils.h"

using TorvikServer::WexUtils::Utils;
namespace detail = TorvikServer::WexUtils::detail;

namespace {

Utils& u() { return Utils::instance(); }

// 8-4-4-4-12 upper-case hexadecimal groups.
bool isRegistryGuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes stand after 8, 4, 4 and 4 digits, each dash taking a place itself: 8, 8 + 5 = 13, 18
    // and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i])) ||
               std::islower(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

TEST(IdentifiersTest, GuidTexts) {
  const std::string a = u().randUuidToString();
  const std::string b = u().randUuidToString();
  EXPECT_TRUE(isRegistryGuid(a)) << a;
  EXPECT_TRUE(isRegistryGuid(b)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find('{'), std::string::npos);

  const std::string braced = u().randUuidToStringWithBraces();
  // 36 characters and two braces; front and back below need a text that is not empty.
  ASSERT_EQ(braced.size(), 38u);
  EXPECT_EQ(braced.front(), '{');
  EXPECT_EQ(braced.back(), '}');
  EXPECT_TRUE(isRegistryGuid(braced.substr(1, 36))) << braced;
}

TEST(IdentifiersTest, RandIntValueBounds) {
  // The upper bound is excluded, yet equal bounds return that value. Reversed bounds give 0, even
  // though 0 lies outside 3 to 9.
  EXPECT_EQ(u().randIntValue(5, 5), 5);
  EXPECT_EQ(u().randIntValue(9, 3), 0);
  EXPECT_EQ(u().randIntValue(-3, -3), -3);
  std::set<int32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int32_t v = u().randIntValue(0, 255);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 255);
    seen.insert(v);
  }
  // Fresh seeds per call still spread over the range.
  EXPECT_GT(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    // This range is 4294967295 wide, which does not fit an int32_t, so a width computed in 32 bits
    // would overflow.
    const int32_t v = u().randIntValue(INT32_MIN, INT32_MAX);
    ASSERT_LT(v, INT32_MAX);
    const int32_t w = u().randIntValue(-10, 10);
    ASSERT_GE(w, -10);
    ASSERT_LT(w, 10);
  }
}

TEST(IdentifiersTest, Fnv1aKnownValues) {
  // With no bytes to mix in, the result is the start value of FNV-1a.
  EXPECT_EQ(detail::fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(detail::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(detail::fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(IdentifiersTest, SubtractiveGeneratorMatchesTheReferenceSequence) {
  // The first draws of the reference subtractive generator seeded with 0.
  detail::SubtractiveRandom gen(0);
  EXPECT_EQ(gen.sample(), 1559595546);
  EXPECT_EQ(gen.sample(), 1755192844);
  EXPECT_EQ(gen.sample(), 1649316166);
}

TEST(IdentifiersTest, SubtractiveGeneratorStaysInRangeForExtremeSeeds) {
  // INT32_MIN has no positive counterpart in int32_t, so a plain negation of the seed would
  // overflow; its neighbour INT32_MIN + 1 still has one.
  for (int32_t seed : {INT32_MIN, INT32_MIN + 1, -1, 0, 1, 161803398, 161803399, INT32_MAX}) {
    detail::SubtractiveRandom gen(seed);
    for (int i = 0; i < 1000; ++i) {
      const int32_t r = gen.sample();
      ASSERT_GE(r, 0) << "seed " << seed;
      ASSERT_LT(r, 2147483647) << "seed " << seed;
    }
    detail::SubtractiveRandom bounded(seed);
    for (int i = 0; i < 1000; ++i) {
      const int32_t v = bounded.next(0, 255);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, 255);
    }
  }
  // The same seed gives the same sequence: one generator per call, no shared state.
  detail::SubtractiveRandom a(42), b(42);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.sample(), b.sample());
}

}  // namespace
