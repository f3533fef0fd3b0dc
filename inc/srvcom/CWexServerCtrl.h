// The server-control object of programs outside the suite (set-up tools,
// scripts): services by name (state, start, stop, restart, the states of a
// list as XML), a file writer below the runtime tree, the settings cipher,
// AES message deciphering, an MD5 digest and the text of RTF documents.
// Made by the ProgID "WexSrvCom.WexServerCtrl" (or ".1"), its methods are
// called by name or DISPID; the C++ methods are the same calls.
//
// Service state codes: 0 running, 1 paused, 2 stopped, 3 any other state
// (or one that cannot be read), -1 the service cannot be opened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wexdispatch/Dispatch.h"

namespace TorvikServer {
namespace WexSrvCom {

using WexDispatch::HRESULT;

constexpr const char* kServerCtrlProgId = "WexSrvCom.WexServerCtrl";
constexpr const char* kServerCtrlProgIdVersion = "WexSrvCom.WexServerCtrl.1";

// Registers the class under both ProgIDs. Loading the library does it too
// (a program that links the library without using it may not load it);
// calling it again does no harm.
void RegisterClasses();

class CWexServerCtrl : public WexDispatch::DispatchObject {
 public:
  CWexServerCtrl();

  // DISPID 1: <ServiceStatus> with one Strvice element per listed name, in
  // order, names XML-escaped; S_OK.
  HRESULT GetAllStatus(std::u16string& sStatusXml);
  // 2: appends the name (duplicates stay); S_FALSE for an empty name.
  HRESULT AddService(const std::u16string& bszServerName);
  // 3-6: S_FALSE for an empty name (the state is then not written);
  // otherwise the operation and then the state code, S_OK.
  HRESULT Start(const std::u16string& bszServerName, int32_t& nSatus);
  HRESULT Stop(const std::u16string& bszServerName, int32_t& nSatus);
  HRESULT ReStar(const std::u16string& bszServerName, int32_t& nSatus);
  HRESULT GetStatus(const std::u16string& bszServerName, int32_t& nStatus);
  // 7: S_FALSE for an empty password or key, a password of 100 characters
  // or more, or one with a character beyond U+00FF (none of those cipher
  // texts could be deciphered).
  HRESULT DBPwdEncrypt(const std::u16string& bzPassWord, const std::u16string& bzKey,
                       std::u16string& bzPassWordRes);
  // 8: writes whatever the deciphering leaves, S_OK; S_FALSE for an empty
  // text or key.
  HRESULT DBPwdDecrypt(const std::u16string& bzPassWord, const std::u16string& bzKey,
                       std::u16string& bzPassWordRes);
  // 9: the RTF document's text (no markup); S_OK.
  HRESULT RTF2HTML(const std::u16string& bzRTF, std::u16string& bzHTML);
  // 10: the same deciphering as MyDecrypt (there is no AES enciphering to
  // offer).
  HRESULT MyEncrypt(const std::u16string& strData, std::u16string& bzResult);
  // 11: writes the data (in the ANSI code page) to a file below the runtime
  // tree's im_common folder, or below WEX_SRVCOM_WRITE_ROOT when that is
  // set; new files are made owner-only. S_FALSE for an empty path, a path
  // outside, a final symbolic link or a file that cannot be written.
  HRESULT WriteFile(const std::u16string& strPath, const std::u16string& strData);
  // 12: S_FALSE without a result for an input too short or bad Base64.
  HRESULT MyDecrypt(const std::u16string& strData, std::u16string& bzResult);
  // 13: S_FALSE for an empty input.
  HRESULT MyMD5(const std::u16string& strData, std::u16string& bzResult);

  // The polls (10 ms each) of a wait for a pending state; 1000 by default.
  void setWaitPolls(uint64_t polls) { waitPolls_ = polls; }

 private:
  std::vector<std::u16string> names_;
  uint64_t waitPolls_ = 1000;
};

}  // namespace WexSrvCom
}  // namespace TorvikServer
