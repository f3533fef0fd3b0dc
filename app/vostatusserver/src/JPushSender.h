// The push of an alert to a device registered with device type "5": first
// through Huawei push, then, when that does not count as done, through
// JPush's v3 interface. Both block on HTTPS, so callers run them on the
// push workers.
#pragma once

#include <string>

namespace TorvikServer {
namespace VOStatusServer {

// The JPush body: registration id and alert as JSON strings; an alert too
// long for a body of 2,047 bytes is cut at a character boundary. Empty
// when even an empty alert does not fit.
std::string jpushBody(const std::string& registrationId, const std::string& alert);

// True when the push was handed to Huawei push or to JPush.
bool sendJPush(const std::string& registrationId, const std::string& alert);

}  // namespace VOStatusServer
}  // namespace TorvikServer
