/*
 * Carries out a messaging session's operations, each through a short-lived sender built on the
 * session's link_. Login only copies settings into link_, without any exchange, so it has to come
 * before the calls that need them. GetOnlineUsers and RemoveMsgNotify build their command in a
 * CXDTPResponse and read the answer from a CXDTPRequest, the reverse of what the names suggest.
 * The outcome travels twice, as an HRESULT and as a number.
 */
#include "CWexSyncSession.h"

#include "CMsgCmder.h"
#include "CMsgItem.h"
#include "CWebCmder.h"
#include "CWexComFun.h"
#include "CWexLoginInfo.h"
#include "Command/CMyXDTPFun.h"
#include "Command/CXDTPRequest.h"
#include "Command/CXDTPResponse.h"

namespace TorvikServer {
namespace WexCom {

CWexSyncSession::CWexSyncSession() {
  member(1, u"SendMsg", {ParamKind::InObject, ParamKind::InLongOptional},
         [this](std::vector<Variant>& in, Variant& out) {
           int32_t r = 0;
           const HRESULT hr = SendMsg(in[0].asObject(), r);
           // The number is stored whatever hr is, so a caller that gets S_FALSE can still read the
           // error code. The second, optional argument is accepted but not passed on.
           out = Variant(r);
           return hr;
         });
  member(2, u"Login", {ParamKind::InObject},
         [this](std::vector<Variant>& in, Variant& out) {
           int32_t r = 0;
           const HRESULT hr = Login(in[0].asObject(), r);
           out = Variant(r);
           return hr;
         });
  member(3, u"DownWexWebFile",
         {ParamKind::InString, ParamKind::InString, ParamKind::InLongLong, ParamKind::InLong},
         [this](std::vector<Variant>& in, Variant& out) {
           int32_t r = 0;
           const HRESULT hr = DownWexWebFile(in[0].asString(), in[1].asString(),
                                             static_cast<uint64_t>(in[2].asLongLong()),
                                             in[3].asLong(), r);
           out = Variant(r);
           return hr;
         });
  member(4, u"GetOnlineUsers", {}, [this](std::vector<Variant>&, Variant& out) {
    int32_t r = 0;
    const HRESULT hr = GetOnlineUsers(r);
    out = Variant(r);
    return hr;
  });
  member(5, u"RemoveMsgNotify", {ParamKind::InString, ParamKind::InString},
         [this](std::vector<Variant>& in, Variant& out) {
           int32_t r = 0;
           const HRESULT hr = RemoveMsgNotify(in[0].asString(), in[1].asString(), r);
           out = Variant(r);
           return hr;
         });
}

HRESULT CWexSyncSession::SendMsg(const DispatchPtr& pMsg, int32_t& pnReturn) {
  pnReturn = 0;
  // A missing message gives S_FALSE with 0, before any sender is made.
  if (!pMsg) return S_FALSE;
  CMsgItem item;
  CWexComFun::CopyMsgToItem(pMsg, item);
  AtRef<CMsgCmder> sender = makeSender<CMsgCmder>(&link_);
  if (sender->SendMsgItem(item)) {
    pnReturn = 1;
    return S_OK;
  }
  pnReturn = sender->m_nErrorCode;
  return S_FALSE;
}

HRESULT CWexSyncSession::Login(const DispatchPtr& pLoginInfo, int32_t& pnReturn) {
  pnReturn = 0;
  // No object counts as success and leaves the current settings untouched.
  if (!pLoginInfo) return S_OK;
  // The settings are taken straight from link(), not through dispatch calls, so the object must
  // really be a CWexLoginInfo. Another type is refused before Reset, and the earlier settings
  // survive.
  const auto* info = dynamic_cast<const CWexLoginInfo*>(pLoginInfo.get());
  if (!info) return S_FALSE;
  link_.Reset();
  link_.CopyFrom(&info->link());
  // A port of 0 means none was chosen and becomes 6660; any other value is kept.
  if (link_.serverPort == 0) link_.serverPort = kDefaultPort;
  return S_OK;
}

HRESULT CWexSyncSession::DownWexWebFile(const std::u16string& sPath,
                                        const std::u16string& sLocalFile, uint64_t hOwnerHWND,
                                        int32_t nOption, int32_t& pRet) {
  pRet = 0;
  AtRef<CWebCmder> sender = makeSender<CWebCmder>(&link_);
  // Success shows only in pRet, 1 or 0; the result is S_OK either way.
  if (sender->DownloadWebFile(ansi(sPath), ansi(sLocalFile), hOwnerHWND, nOption)) pRet = 1;
  return S_OK;
}

HRESULT CWexSyncSession::GetOnlineUsers(int32_t& pnRet) {
  pnRet = 0;
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  CXDTPResponse command;
  command.SetCmdWord("CUS");
  command.AddParam("_ALL");
  CXDTPRequest reply;
  if (!sender->Execute(command, reply)) {
    // No reply: a count of 0 would look like an answer.
    pnRet = -1;
    return S_FALSE;
  }
  if (reply.GetCmdWord() == "ERR") return S_FALSE;
  // A reply without a number reads as 0, and a count beyond 32 bits is held at 2147483647 instead
  // of wrapping.
  pnRet = clampToInt32(reply.GetParamInt(0));
  return S_OK;
}

HRESULT CWexSyncSession::RemoveMsgNotify(const std::u16string& sMsgID,
                                         const std::u16string& sSender, int32_t& pnReturn) {
  pnReturn = 0;
  AtRef<CSyscCmderBase> sender = makeSender<CSyscCmderBase>(&link_);
  CXDTPResponse command;
  command.SetCmdWord("RMG");
  command.AddParam(ansi(sMsgID));
  command.AddParam(ansi(sSender));
  CXDTPRequest reply;
  if (!sender->Execute(command, reply)) {
    // No reply: 0 would claim the server accepted.
    pnReturn = -1;
    return S_FALSE;
  }
  if (reply.GetCmdWord() == "ERR") {
    // An "ERR" reply without a readable code also gives 0, so S_FALSE is what tells it from
    // acceptance.
    pnReturn = clampToInt32(reply.GetParamInt(0));
    return S_FALSE;
  }
  return S_OK;
}

}  // namespace WexCom
}  // namespace TorvikServer
