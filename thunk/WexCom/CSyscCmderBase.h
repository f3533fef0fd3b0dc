// A command sender: one socket client, the login link of the session that
// issued the command, and the error code of the last "ERR" reply. Execute
// sends one command and reads its reply on a connection of its own.
#pragma once

#include <cstdint>
#include <string>

#include "CClientSyscSock.h"
#include "CXDTPBaseHandle.h"

namespace TorvikServer {
namespace WexCom {

struct CLinkLoginInfo;
class CXDTPRequest;
class CXDTPResponse;

class CSyscCmderBase : public CXDTPBaseHandle {
 public:
  CSyscCmderBase() : m_socket(this) {}
  ~CSyscCmderBase() override { m_socket.Close(); }

  virtual int OnReceiveCommand(CXDTPRequest&) { return 1; }
  virtual int OnFurtherCallback() { return 1; }

  // 1 when connected to the link's server and port.
  int ConnectServer();
  // Connect, send, read one reply: 1 when a reply was read ("ERR" among
  // them); m_nErrorCode is 0 before the send.
  int Execute(CXDTPResponse& command, CXDTPRequest& reply);

  std::string m_strCommand;  // copied into progress notices
  int32_t m_nErrorCode = 0;
  CClientSyscSock m_socket;
  CLinkLoginInfo* m_pLinkInfo = nullptr;  // not owned
};

// Makes a sender on the heap that holds one reference for its creator.
template <typename T>
AtRef<T> makeSender(CLinkLoginInfo* link) {
  AtRef<T> sender(new T);
  sender->m_pLinkInfo = link;
  return sender;
}

}  // namespace WexCom
}  // namespace TorvikServer
