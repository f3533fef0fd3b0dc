// The two calls of the JPush push service for iOS devices: the older form
// interface (version 2) and the JSON interface (version 3). Each call uses
// the application key and master secret it is given, the configured ones
// only where the caller's are empty, so one tenant's credentials never serve
// another's push.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/noncopyable.hpp>

namespace TorvikServer {
namespace WexNetIO {

class JPush : private boost::noncopyable {
 public:
  struct Endpoint {
    std::string scheme;
    std::string host;
    int port;
  };

  struct Settings {
    Endpoint v2{"http", "api.jpush.cn", 8800};
    Endpoint v3{"https", "api.jpush.cn", 443};
    // Trust for version 3: a CA file, or the system's store when empty.
    std::string caFile;
    std::string appKey = "5e0c9d71b28a4f36c1d07e95";
    std::string masterSecret = "9b3f60e2d7c15a48f0e96b21";
    std::string alias = "6d2e8a0f4b71c93e05a8d6f1b2c47e90";  // version 3, when none is given
    // The one send number of every push, in both forms.
    std::string sendNo = "100000001";
    // 0 leaves libcurl's own (no transfer limit, 300-second connect).
    long connectTimeoutMs = 0;
    long transferTimeoutMs = 0;
  };

  static JPush& instance();
  virtual ~JPush();

  Settings settings() const;
  void setSettings(const Settings& settings);

  // Both give true when the transfer completed, whatever the service
  // answered; a failed transfer prints libcurl's reason to the standard
  // error and gives false. The reply goes to the standard output.
  bool pushV2(const std::string& appKey, const std::string& masterSecret,
              const std::string& alias, const std::string& message, uint64_t badge) const;
  bool pushV3(const std::string& appKey, const std::string& masterSecret,
              const std::string& alias, const std::string& alert, const std::string& badge) const;

 private:
  JPush();

  mutable std::mutex mutex_;
  Settings settings_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
