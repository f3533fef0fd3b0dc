// Comparison of secrets (passwords, digests, tokens, keys) in time that does
// not depend on where two texts first differ.
#pragma once

#include <cstddef>
#include <string>

namespace TorvikServer {
namespace WexUtils {

// The length is no secret worth hiding; the bytes are: every byte is
// looked at, whatever the first difference.
inline bool secretsEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

}  // namespace WexUtils
}  // namespace TorvikServer
