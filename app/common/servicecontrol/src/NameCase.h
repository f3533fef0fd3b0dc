// Service names, and the section and value names of the parameter files,
// compare without regard to case, in ASCII only: the same name in any case
// is one name, and no locale changes which names those are.
#pragma once

#include <string>

namespace TorvikServer {
namespace WexService {

inline std::string upperName(const std::string& name) {
  std::string r(name);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace WexService
}  // namespace TorvikServer
