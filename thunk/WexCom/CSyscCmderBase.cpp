/*
 * Connects to the server of the login link and exchanges one command for one reply; m_pLinkInfo
 * must be set first, or nothing connects.
 */
#include "CSyscCmderBase.h"

#include "CLinkLoginInfo.h"

namespace TorvikServer {
namespace WexCom {

int CSyscCmderBase::ConnectServer() {
  if (!m_pLinkInfo) return 0;
  if (!m_socket.Resolve(m_pLinkInfo->server, m_pLinkInfo->serverPort)) return 0;
  return m_socket.Connect();
}

int CSyscCmderBase::Execute(CXDTPResponse& command, CXDTPRequest& reply) {
  if (!ConnectServer()) return 0;
  // Reached only once connected, so a failed connect leaves the previous code standing.
  m_nErrorCode = 0;
  if (!m_socket.SendCommand(command)) return 0;
  return m_socket.ReceiveCommand(reply);
}

}  // namespace WexCom
}  // namespace TorvikServer
