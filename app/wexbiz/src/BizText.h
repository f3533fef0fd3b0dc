// Small text helpers of the service's endpoints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexBiz {

// A whole decimal number (an optional sign and digits, nothing else), as
// the settings and parameters are read; false, with the value 0, for any
// other text.
inline bool WholeNumber(const std::string& text, int64_t& value) {
  value = 0;
  const std::size_t sign = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (sign == text.size() || text.size() - sign > 18) return false;
  for (std::size_t i = sign; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  value = WexCommon::ParseLeadingInt(text);
  return true;
}

// "[a b c]", the way lists appear in the log.
inline std::string JoinedList(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
  return out + "]";
}

// " IN ('a', 'b')" of quoted literals (at least one value).
inline std::string SqlInList(const std::vector<std::string>& values) {
  std::string out = " IN (";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + WexCommon::SqlQuoted(values[i]);
  return out + ")";
}

}  // namespace WexBiz
}  // namespace TorvikServer
