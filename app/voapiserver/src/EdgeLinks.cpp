#include "EdgeLinks.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <set>

#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace VoApiServer {

namespace {

// The host's IPv4 addresses; empty when the interfaces cannot be listed.
std::set<std::string> hostAddresses() {
  std::set<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) out.insert(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

bool isLocalAddress(const std::string& address) {
  if (address == "127.0.0.1") return true;
  return hostAddresses().count(address) != 0;
}

bool splitPairs(const std::pair<std::string, std::string>& separators, const std::string& text,
                std::map<std::string, std::string>& out) {
  // The same list the login server reads from its peers.
  return WexCommon::parsePairList(separators, text, out);
}

}  // namespace VoApiServer
}  // namespace TorvikServer
