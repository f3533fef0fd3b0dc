/*
 * Decides whether an IPv4 address is on a comma-separated list of single addresses, patterns with
 * * and ranges. Ranges compare parts as numbers, while the other two forms compare text, and a
 * malformed entry or address matches nothing.
 */
#include "IpAllowList.h"

#include <gtest/gtest.h>

namespace TorvikServer {
namespace VOOrgServer {
namespace {

TEST(IpAllowList, EntriesOfEachForm) {
  struct Case {
    const char* list;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.50", false},
      {"192.168.1.*", "192.168.1.77", true},
      {"192.168.1.*", "192.168.10.7", false},
      {"192.168.1.*", "192.168.01.7", false},  // parts compared as text
      {"10.0.0.1-10.0.0.20", "10.0.0.1", true},
      {"10.0.0.1-10.0.0.20", "10.0.0.9", true},  // numbers, not text
      {"10.0.0.1-10.0.0.20", "10.0.0.20", true},
      {"10.0.0.1-10.0.0.20", "10.0.0.21", false},
      {"10.0.0.1-10.0.0.20", "10.0.1.2", false},
      {"10.0.0.20-10.0.0.1", "10.0.0.5", false},
      {"10.0.0.1-10.0.0.5-10.0.0.9", "10.0.0.3", false},
      {"10.0.0.*-10.0.0.9", "10.0.0.3", false},
      {" 10.0.0.5", "10.0.0.5", false},
      {"10.0.0.5", "10.0.0.5/32", false},
      {"1.2.3.4,10.0.0.5,5.6.7.8", "10.0.0.5", true},
      {"10.0.0.1-10.0.0.20", "10.0.0", false},
      {"10.0.0.5", "::1", false},
      {"", "10.0.0.5", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.allowed, IpAllowed(c.address, c.list)) << c.list << " / " << c.address;
}

TEST(IpAllowList, DottedCompareOrdersByNumbers) {
  EXPECT_EQ(0, DottedCompare("10.0.0.9", "10.0.0.9"));
  EXPECT_EQ(1, DottedCompare("10.0.0.9", "10.0.0.10"));
  EXPECT_EQ(-1, DottedCompare("10.0.1.0", "10.0.0.200"));
  EXPECT_EQ(0, DottedCompare("10.0.0.09", "10.0.0.9"));
}

}  // namespace
}  // namespace VOOrgServer
}  // namespace TorvikServer
