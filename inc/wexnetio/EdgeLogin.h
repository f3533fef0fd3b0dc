// The edge login (command 16) as both ends of an edge link see it: the
// digest the opening server sends and the accepting server checks, and the
// test of the answer that makes a link usable.
//
// The digest covers the opening server's name followed by the link id. It is
// the lower-case hex HMAC-MD5 keyed by the installation's edge key, or the
// plain MD5 of the same text when no key is set (servers warn about that).
#pragma once

#include <string>

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexNetIO {

// Lower-case hex HMAC-MD5 (RFC 2104).
std::string hmacMd5Hex(const std::string& key, const std::string& message);

std::string edgeLoginDigest(const std::string& edgeKey, const std::string& serverName,
                            const std::string& linkId);

// Compares in constant time, so the answer's timing tells nothing about the key.
bool verifyEdgeLoginDigest(const std::string& edgeKey, const std::string& serverName,
                           const std::string& linkId, const std::string& digest);

// True only for a plain answer to command 16. An error answer (flag 1, with
// 912 for a digest that did not check) is a refusal: the link must not be
// reported verified.
bool edgeLoginAccepted(const RequestBuffer& answer);

}  // namespace WexNetIO
}  // namespace TorvikServer
