// The messaging session ("WexCom.WexSyncSession"): after Login stores the
// settings, it sends messages, fetches web files, asks for the number of
// online users and withdraws a message notice, each one exchange with the
// messaging server (6660 unless the login information says otherwise).
#pragma once

#include <cstdint>
#include <string>

#include "CLinkLoginInfo.h"
#include "WexComObject.h"

namespace TorvikServer {
namespace WexCom {

class CWexSyncSession : public WexComObject {
 public:
  static constexpr int32_t kDefaultPort = 6660;

  CWexSyncSession();

  // 1 and S_OK when sent; the sender's error code and S_FALSE otherwise (0
  // for no message, or an attachment that cannot be opened).
  HRESULT SendMsg(const DispatchPtr& pMsg, int32_t& pnReturn);
  // 0; S_FALSE for an object that is not this library's WexLoginInfo.
  HRESULT Login(const DispatchPtr& pLoginInfo, int32_t& pnReturn);
  HRESULT DownWexWebFile(const std::u16string& sPath, const std::u16string& sLocalFile,
                         uint64_t hOwnerHWND, int32_t nOption, int32_t& pRet);
  // The count; S_FALSE with 0 for an "ERR" reply and -1 when no reply came.
  HRESULT GetOnlineUsers(int32_t& pnRet);
  // 0 when accepted; S_FALSE with the error reply's code, or -1 when no
  // reply came.
  HRESULT RemoveMsgNotify(const std::u16string& sMsgID, const std::u16string& sSender,
                          int32_t& pnReturn);

  const CLinkLoginInfo& link() const { return link_; }

 private:
  CLinkLoginInfo link_;
};

}  // namespace WexCom
}  // namespace TorvikServer
