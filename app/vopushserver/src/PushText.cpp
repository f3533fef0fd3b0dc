/*
 * Turns request text into bounded values and back: alerts are cut by whole characters, numbers are
 * clamped, and coordinates are parsed strictly.
 */
#include "PushText.h"

#include <cstdio>
#include <limits>

#include <boost/lexical_cast.hpp>

#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoPushServer {

std::string CutAlert(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  return WexUtils::Utils::instance().Zchinohalf(text, static_cast<int32_t>(maxBytes));
}

std::size_t WithoutLastChar(const std::string& text) {
  if (text.empty()) return 0;
  // A limit one byte short forces the last character out whole: two letters and a 3-byte character
  // make 5 bytes, the limit is 4, the result 2.
  return CutAlert(text, text.size() - 1).size();
}

int32_t ParseRequestInt(const std::string& text) {
  const int64_t n = WexCommon::ParseLeadingInt(text);
  // 3000000000 becomes 2147483647 instead of wrapping in the cast.
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

bool ParseCoordinate(const std::string& text, double& value) {
  try {
    value = boost::lexical_cast<double>(text);
    return true;
  } catch (const boost::bad_lexical_cast&) {
    return false;
  }
}

std::string FormatCoordinate(double value) {
  char text[64];
  // Seventeen digits let a double be read back exactly; 0.1 prints as 0.10000000000000001.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace VoPushServer
}  // namespace TorvikServer
