// The document-store session ("WexCom.ADSyncSession"): after Login, each
// method is one exchange with the document server (6081 unless the login
// information says otherwise): roots, folders, files, rights, subscriptions,
// uploads and downloads, and free commands. A failure sets the last error
// code (an "ERR" reply's code, else 0); no success clears it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CLinkLoginInfo.h"
#include "WexComObject.h"

namespace TorvikServer {
namespace WexCom {

class CADFileFind;
class CXDTPRequest;
class CXDTPResponse;

class CADSyncSession : public WexComObject {
 public:
  static constexpr int32_t kDefaultPort = 6081;

  CADSyncSession();

  // 1 after a passed login; S_FALSE (and nothing sent) for an object that
  // is not this library's WexLoginInfo.
  HRESULT Login(const DispatchPtr& pLoginInfo, int32_t& pnReturn);
  // S_FALSE for no command; otherwise a new command object with the reply.
  HRESULT DoCmd(const DispatchPtr& pCmd, DispatchPtr& ppRet);
  HRESULT ListMyRootInfo(int32_t& pRet);
  HRESULT GetLoginInfo(DispatchPtr& ppLoginInfo);
  int32_t lastErrorCode() const { return lastError_; }
  const CLinkLoginInfo& link() const { return link_; }

 private:
  // Sends the command and reads its reply: true when a reply other than
  // "ERR" came; the last error code otherwise.
  bool exchange(CXDTPResponse& command, CXDTPRequest& reply);
  // A list command: a new file-list object from the reply, or none.
  DispatchPtr list(CXDTPResponse& command);

  int32_t lastError_ = 0;
  CLinkLoginInfo link_;
  std::shared_ptr<CADFileFind> rootList_;
};

}  // namespace WexCom
}  // namespace TorvikServer
