/*
 * Sends a message and its attachments over a single connection. SendMsgItem opens the attachment
 * files and connects, then SendMsgCommand runs the exchange: the message command and its text, the
 * server's answer, and one upload with its own reply per attachment. The message id and sender id
 * in the first answer are repeated in each upload, so the uploads cannot start before it is read.
 * The descriptors live in the attachment items, and SendMsgItem closes whatever is still open at
 * the end.
 */
#include "CMsgCmder.h"

#include "CLinkLoginInfo.h"
#include "CMsgItem.h"
#include "Command/CMyXDTPFun.h"
#include "Command/CXDTPRequest.h"
#include "Command/CXDTPResponse.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCom {

namespace {

void closeFiles(CMsgItem& item) {
  for (auto& a : item.m_listAttach) a->CloseFile();
}

}  // namespace

// Opens the files before connecting, so an unreadable one costs no connection. The result is 0 for
// any failure; m_nErrorCode tells more only when the server answered "ERR".
int CMsgCmder::SendMsgItem(CMsgItem& item) {
  if (!m_pLinkInfo) return 0;
  m_nErrorCode = 0;
  for (auto& a : item.m_listAttach) {
    // Drops a descriptor left from an earlier attempt before fd is overwritten below.
    a->CloseFile();
    if (a->IsFolder()) continue;
    a->fd = a->OpenRead();
    if (a->fd < 0) {
      // Files opened earlier in this loop must be closed too, since this return skips the cleanup
      // at the end.
      closeFiles(item);
      return 0;
    }
  }
  int result = 0;
  if (ConnectServer()) {
    result = SendMsgCommand(item, m_pLinkInfo->loginName, m_pLinkInfo->userName,
                            m_pLinkInfo->password, static_cast<int16_t>(m_pLinkInfo->passwordType),
                            &m_nErrorCode);
  }
  m_socket.Close();
  closeFiles(item);
  return result;
}

// Expects a connected socket and attachments already opened by the caller; an item with a negative
// fd is announced with size 0 and no bytes follow. A null errorCode is allowed.
int CMsgCmder::SendMsgCommand(CMsgItem& item, const std::string& loginName,
                              const std::string& userName, const std::string& password,
                              int16_t passwordType, int32_t* errorCode) {
  int32_t ignored = 0;
  int32_t& error = errorCode ? *errorCode : ignored;
  // Bit 16384 is set for a content type other than the two plain ones, or for a non-empty extended
  // type. "text/rtf" with no extended type leaves the flags alone; "Text/Html" sets the bit, and
  // it stays set in the item.
  if ((!equalNoCase(item.m_strContentType, "Text/Rtf") &&
       !equalNoCase(item.m_strContentType, "Text/Text")) ||
      !item.m_strMsgExtType.empty())
    item.m_nMsgFlag |= 16384;

  const std::string body =
      item.m_strContent.empty() ? std::string() : WexUtils::Utils::instance().wstrToUtf8(item.m_strContent);
  // Content that converts to nothing stops the send here, so a message is not delivered with its
  // text missing.
  if (!item.m_strContent.empty() && body.empty()) return 0;

  const int32_t count = static_cast<int32_t>(item.m_listAttach.size());
  CXDTPResponse command;
  command.SetCmdWord("MSG");
  command.AddParam(item.GetAllReceiver());
  command.AddParamInt(count);
  if (!item.m_strMsgID.empty()) command.SetProperty("MsgID", item.m_strMsgID);
  command.SetProperty("User-Login", loginName);
  command.SetProperty("User-Name", userName);
  command.SetProperty("Password", password);
  command.SetProperty("PWDType", passwordType == 1 ? "MD5" : passwordType == 2 ? "MD5EX" : "NON");
  command.SetProperty("Content-Type", item.m_strContentType);
  // Counts UTF-8 bytes, not UTF-16 units, because it must match the bytes sent after the command.
  if (!body.empty()) command.SetPropertyInt("Content-Length", static_cast<int64_t>(body.size()));
  command.SetPropertyInt("MsgFlag", item.m_nMsgFlag);
  command.SetPropertyInt("MsgType", item.m_nMsgType);
  command.SetProperty("MsgExtType", item.m_strMsgExtType);
  command.SetProperty("CmdID", "1");
  command.SetPropertyInt("attachment-count", count);
  command.SetProperty("attachment", item.GetAttachList());
  command.SetProperty("Subject", item.m_strSubject);
  command.SetProperty("ExtData", item.m_strExtData);
  for (const auto& p : item.m_mapProps) command.SetProperty(p.first, p.second);

  error = 0;
  if (!m_socket.SendCommand(command)) return 0;
  if (!body.empty() && !m_socket.SendBytes(body.data(), body.size())) return 0;
  CXDTPRequest answer;
  if (!m_socket.ReceiveCommand(answer)) return 0;
  const std::string senderId = answer.GetProperty("SCmderID");
  if (answer.GetCmdWord() == "ERR") {
    // The code is parameter 0 in this answer, but parameter 1 in the reply to an upload.
    error = clampToInt32(answer.GetParamInt(0));
    return 0;
  }
  if (answer.GetCmdWord() != "MSG") return 0;
  const std::string msgId = answer.GetParam(0);
  if (msgId.empty()) return 0;

  // Attachment numbers on the wire start at 1, hence the i - 1 for the list. With two attachments
  // the uploads carry 2, 1 and then 2, 2.
  for (int32_t i = 1; i <= count; ++i) {
    CAttachItem& a = *item.m_listAttach[static_cast<std::size_t>(i - 1)];
    if (a.fd >= 0) {
      // Size and date are read again from the open file, so the announced length describes the
      // file about to be sent.
      if (!a.ReadFileInfo(a.fd)) a.modifyDate.clear();
    } else {
      a.size = 0;
    }
    CXDTPResponse upload;
    upload.SetCmdWord("UPF");
    upload.AddParamInt(32);
    upload.AddParamInt(count);
    upload.AddParamInt(i);
    upload.SetProperty("MsgID", msgId);
    upload.SetPropertyInt("Content-Length", a.size);
    upload.SetProperty("Modified", a.modifyDate);
    upload.SetProperty("FileName", a.name);
    upload.SetProperty("CmdID", "1");
    upload.SetProperty("SCmderID", senderId);
    if (!m_socket.SendCommand(upload)) return 0;
    if (a.fd >= 0) {
      const bool sent = m_socket.SendFile(a.fd, static_cast<uint64_t>(a.size));
      // Closed as soon as its bytes are out, before the result is checked, so files do not stay
      // open while later ones are sent.
      a.CloseFile();
      if (!sent) return 0;
    }
    // Each upload waits for its reply before the next begins; an "ERR" ends the whole send,
    // leaving later attachments unsent.
    CXDTPRequest reply;
    if (!m_socket.ReceiveCommand(reply)) return 0;
    if (reply.GetCmdWord() == "ERR") {
      error = clampToInt32(reply.GetParamInt(1));
      return 0;
    }
  }
  return 1;
}

}  // namespace WexCom
}  // namespace TorvikServer
