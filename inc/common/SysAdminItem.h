// One administrator of sys_admin, whom the API server checks its calls
// against. Never changed after loading.
#pragma once

#include <memory>
#include <string>

namespace TorvikServer {
namespace WexCommon {

struct SysAdminItem {
  std::string userId;
  std::string userLogin;  // the key, compared exactly
  std::string userName;
  std::string userPwd;    // a secret: never logged

  virtual ~SysAdminItem() = default;
  std::string GetUserPwd() const { return userPwd; }
};

using SysAdminItemPtr = std::shared_ptr<SysAdminItem>;

}  // namespace WexCommon
}  // namespace TorvikServer
