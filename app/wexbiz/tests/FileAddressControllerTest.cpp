/*
 * Checks how a configured file server address is matched with the one asked for, and the exact
 * text of the success and error replies.
 */
#include "FileAddressController.h"

#include <gtest/gtest.h>

using namespace TorvikServer::WexBiz;

namespace {

// The port is compared when the asked text has one; without it the host alone decides. The hosts
// that are a digit longer, or cut short at the front, would pass a plain substring search and must
// not match.
TEST(AddressMatches, WholeHostAndThePortWhenAsked) {
  struct Case {
    const char* configured;
    const char* asked;
    bool match;
  } cases[] = {
      {"10.0.0.1:9000", "10.0.0.1", true},     {"10.0.0.1:9000", "10.0.0.1:9000", true},
      {"10.0.0.1:9000", "10.0.0.1:9001", false}, {"10.0.0.12:9000", "10.0.0.1", false},
      {"110.0.0.1:9000", "10.0.0.1", false},   {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.1:9000", false},    {"Files.Example:80", "files.example", true},
      {"10.0.0.1:9000", "", false},            {"", "", false},
      {"[::1]:7002", "[::1]:7002", true},      {"10.0.0.1:9000", "0.0.1:9000", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.match, AddressMatches(c.configured, c.asked)) << c.configured << " / " << c.asked;
}

TEST(AddressReplies, KeysInOrder) {
  EXPECT_EQ("{\"error_code\":\"1\",\"ip\":\"a\",\"port\":\"1\",\"error_msg\":\"\"}", AddressSuccess("a", "1"));
  EXPECT_EQ("{\"error_code\":\"0\",\"ip\":\"\",\"port\":\"\",\"error_msg\":\"m\"}", AddressError("m"));
}

}  // namespace
