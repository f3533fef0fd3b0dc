// Two small functions of the gateway's forwarding: whether an address names
// this host, and the reading of "name=value|name=value" lists.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace TorvikServer {
namespace VoApiServer {

// True when the text is exactly one of this host's IPv4 addresses in dotted
// decimal, or "127.0.0.1".
bool isLocalAddress(const std::string& address);

// Splits the text at separators.first into items and each non-empty item at
// separators.second into key and value, the first occurrence of a key
// winning. An empty text is false and leaves the map alone; an item that
// does not split into exactly two pieces empties the map and is false.
bool splitPairs(const std::pair<std::string, std::string>& separators, const std::string& text,
                std::map<std::string, std::string>& out);

}  // namespace VoApiServer
}  // namespace TorvikServer
