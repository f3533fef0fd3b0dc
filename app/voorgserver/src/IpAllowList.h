// A user's login IP allow list: entries separated by ",", each a single
// address, a "a.b.c.*" wildcard or a range "a.b.c.d-e.f.g.h"; anything
// else matches nothing.
#pragma once

#include <string>

namespace TorvikServer {
namespace VOOrgServer {

bool IpAllowed(const std::string& address, const std::string& list);
// 0 equal, 1 when a is lower than b, -1 when higher (part by part as numbers).
int DottedCompare(const std::string& a, const std::string& b);

}  // namespace VOOrgServer
}  // namespace TorvikServer
