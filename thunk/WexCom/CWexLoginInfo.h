// The login information object ("WexCom.WexLoginInfo"): the connection and
// account settings a program hands to a session's Login. The document
// session's GetLoginInfo gives one filled from its own link after login.
#pragma once

#include <cstdint>
#include <string>

#include "CLinkLoginInfo.h"
#include "WexComObject.h"

namespace TorvikServer {
namespace WexCom {

class CWexLoginInfo : public WexComObject {
 public:
  CWexLoginInfo();

  HRESULT SetProxyInfo(const std::u16string& bszServer, int32_t nPort, int32_t nProxyType,
                       const std::u16string& bszUser, const std::u16string& bszPassword);
  HRESULT GetProxyInfo(std::u16string& bszServer, int32_t& nPort, int32_t& nProxyType,
                       std::u16string& bszUser, std::u16string& bszPassword);

  CLinkLoginInfo& link() { return link_; }
  const CLinkLoginInfo& link() const { return link_; }

 private:
  CLinkLoginInfo link_;
};

}  // namespace WexCom
}  // namespace TorvikServer
