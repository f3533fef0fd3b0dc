#include "PushText.h"

#include <cstdio>
#include <limits>

#include <boost/lexical_cast.hpp>

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VoPushServer {

std::size_t CharLengthOf(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xF8 && b <= 0xFB) return 5;
  if (b == 0xFC || b == 0xFD) return 6;
  return 1;
}

std::string CutAlert(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t next = end + CharLengthOf(static_cast<unsigned char>(text[end]));
    if (next > maxBytes) break;
    end = next;
  }
  return text.substr(0, end);
}

std::size_t WithoutLastChar(const std::string& text) {
  std::size_t last = 0;
  for (std::size_t at = 0; at < text.size();) {
    last = at;
    at += CharLengthOf(static_cast<unsigned char>(text[at]));
  }
  return last;
}

int32_t ParseRequestInt(const std::string& text) {
  const int64_t n = WexCommon::ParseLeadingInt(text);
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
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace VoPushServer
}  // namespace TorvikServer
