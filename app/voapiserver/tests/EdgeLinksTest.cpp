/*
 * Tests the splitting of delimited name and value pairs into a map, and the check for a local
 * address. The splitter adds to what the map already holds.
 */
#include "EdgeLinks.h"

#include <gtest/gtest.h>

namespace {

using namespace TorvikServer::VoApiServer;
using Map = std::map<std::string, std::string>;

TEST(EdgeLinks, SplitPairs) {
  const std::pair<std::string, std::string> seps{"|", "="};
  struct Row {
    const char* text;
    bool ok;
    Map map;
  };
  const Row rows[] = {
      {"a=1|b=2|", true, {{"a", "1"}, {"b", "2"}}},
      {"a=1|b", false, {}},
      {"a=1|a=2", true, {{"a", "1"}}},
      {"a=", true, {{"a", ""}}},
      {"a=1||b=2", true, {{"a", "1"}, {"b", "2"}}},
      {"a=b=c", false, {}},
  };
  for (const Row& r : rows) {
    // The entry put in beforehand shows both outcomes: success keeps it beside the new pairs,
    // failure leaves the map empty. For "a=1|a=2" the first value stays.
    Map out = {{"before", "x"}};
    EXPECT_EQ(r.ok, splitPairs(seps, r.text, out)) << r.text;
    Map want = r.map;
    if (r.ok) want.emplace("before", "x");
    EXPECT_EQ(want, out) << r.text;
  }
  Map untouched = {{"k", "v"}};
  EXPECT_FALSE(splitPairs(seps, "", untouched));
  EXPECT_EQ((Map{{"k", "v"}}), untouched);
}

TEST(EdgeLinks, LocalAddress) {
  EXPECT_TRUE(isLocalAddress("127.0.0.1"));
  EXPECT_FALSE(isLocalAddress("localhost"));
  EXPECT_FALSE(isLocalAddress("203.0.113.77"));
  EXPECT_FALSE(isLocalAddress(""));
}

}  // namespace
