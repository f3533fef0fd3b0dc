// A tenant's current client package and skin versions by app type (im_pack
// and im_skin rows marked current), read with the tenant's directory and
// changed when the administration announces a new version.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace TorvikServer {
namespace WexCommon {
class DBManager;
}
namespace VOOrgServer {

class UserPackMgr {
 public:
  // A null database manager means DBManager::instance().
  explicit UserPackMgr(WexCommon::DBManager* db = nullptr);
  virtual ~UserPackMgr();
  UserPackMgr(const UserPackMgr&) = delete;
  UserPackMgr& operator=(const UserPackMgr&) = delete;

  // Reads both tables of the tenant and sets their versions over the ones
  // held (nothing is emptied first). False when a query fails: a failed
  // package query changes nothing, a failed skin query keeps the packages
  // just read. A row of fewer than two values ends its table's pass.
  bool LoadPackData(const std::string& ssid);
  // False for an empty app type; otherwise true, with an empty version for
  // an app type that has none.
  bool GetPackVersion(const std::string& ssid, const std::string& appType, std::string& version);
  bool GetSkinVersion(const std::string& ssid, const std::string& appType, std::string& version);
  // kind "1" the package, "2" the skin; false for other kinds or an empty
  // app type.
  bool UpdateVersion(const std::string& appType, const std::string& kind, const std::string& version);

 private:
  using VersionMap = std::unordered_map<std::string, std::string>;
  bool getVersion(VersionMap& map, const std::string& appType, std::string& version);
  WexCommon::DBManager& db() const;

  WexCommon::DBManager* db_;
  std::mutex mutex_;
  VersionMap packVersions_;
  VersionMap skinVersions_;
};

using UserPackMgrPtr = std::shared_ptr<UserPackMgr>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
