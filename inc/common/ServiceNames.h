// The service name of each service of the suite: the name it is installed,
// started and stopped under (and, by the kit's rule, its display name and
// description too). The watchdog controls the others by these names.
#pragma once

#include <cstddef>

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
constexpr const char* kWexBizServiceName = "VoWexBiz";  // the HTTP API service
constexpr const char* kWexZooServiceName = "VoWexZoo";  // its reverse proxy

// The eleven services of an installation, each with the short code the
// watchdog keeps beside it.
struct SuiteService {
  const char* name;
  const char* code;
};

constexpr SuiteService kSuiteServices[] = {
    {kLoginServiceName, "login"},  {kStatusServiceName, "status"},
    {kOrgServiceName, "org"},      {kMessageServiceName, "message"},
    {kGroupServiceName, "group"},  {kPushServiceName, "push"},
    {kFileServiceName, "file"},    {kWatchDogServiceName, "watchdog"},
    {kApiServiceName, "api"},      {kWexBizServiceName, "biz"},
    {kWexZooServiceName, "zoo"},
};

constexpr std::size_t kSuiteServiceCount = sizeof(kSuiteServices) / sizeof(kSuiteServices[0]);

}  // namespace WexCommon
}  // namespace TorvikServer
