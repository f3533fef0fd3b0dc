/*
 * Decides whether a dotted address is covered by a comma-separated list of single addresses,
 * ranges and last-part wildcards. IpAllowed tries the entries in turn, entryMatches picks the
 * form, and DottedCompare orders addresses for ranges.
 */
#include "IpAllowList.h"

#include <regex>
#include <vector>

#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

const std::regex& singleAddress() {
  static const std::regex r(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)");
  return r;
}
const std::regex& wildcard() {
  static const std::regex r(R"(^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\*)$)");
  return r;
}

std::vector<std::string> split(const std::string& text, const char* separator) {
  return WexUtils::Utils::instance().splitString(text, separator);
}

bool entryMatches(const std::string& address, const std::string& entry) {
  if (entry.find('-') != std::string::npos) {
    const auto ends = split(entry, "-");
    return ends.size() == 2 && std::regex_match(ends[0], singleAddress()) &&
           std::regex_match(ends[1], singleAddress()) && DottedCompare(ends[0], address) >= 0 &&
           DottedCompare(address, ends[1]) >= 0;
  }
  if (std::regex_match(entry, singleAddress())) return address == entry;
  if (std::regex_match(entry, wildcard())) {
    const auto a = split(entry, ".");
    const auto b = split(address, ".");
    return b.size() >= 3 && a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
  }
  // An entry of no known form, such as 10.0.*.*, matches nothing.
  return false;
}

}  // namespace

bool IpAllowed(const std::string& address, const std::string& list) {
  for (const std::string& entry : split(list, ","))
    if (entryMatches(address, entry)) return true;
  return false;
}

int DottedCompare(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  const auto pa = split(a, ".");
  const auto pb = split(b, ".");
  for (std::size_t i = 0; i < 4; ++i) {
    // A missing part is lower than any: an address that short lies below
    // every range's low end.
    if (i >= pa.size()) return 1;
    if (i >= pb.size()) return -1;
    // Compared as numbers, so 9 is below 10; as text it would be above.
    const int64_t x = WexCommon::ParseLeadingInt(pa[i]);
    const int64_t y = WexCommon::ParseLeadingInt(pb[i]);
    if (x != y) return x < y ? 1 : -1;
  }
  return 0;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
