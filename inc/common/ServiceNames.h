// The service name of each server of the suite: the name it is installed,
// started and stopped under (and, by the kit's rule, its display name and
// description too). The watchdog controls the others by these names.
#pragma once

namespace TorvikServer {
namespace WexCommon {

constexpr const char* kLoginServiceName = "VoLoginServer";
constexpr const char* kOrgServiceName = "VoOrgServer";
constexpr const char* kMessageServiceName = "VoMessageServer";  // both builds
constexpr const char* kGroupServiceName = "VoGroupServer";
constexpr const char* kStatusServiceName = "VoStatusServer";
constexpr const char* kFileServiceName = "VoFileServer";
constexpr const char* kPushServiceName = "VoPushServer";
constexpr const char* kApiServiceName = "VoApiServer";
constexpr const char* kWatchDogServiceName = "VoWatchDogServer";

}  // namespace WexCommon
}  // namespace TorvikServer
