// The library's only network code: a blocking IPv4 TCP client that carries
// one text command to the server and reads one reply back (the message
// sender sends several on one connection). Sends never raise SIGPIPE; a
// send or receive that moves no byte for the I/O time-out fails, as does a
// connection not made within the connect time-out.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "CAtBuffer.h"

namespace TorvikServer {
namespace WexCom {

class CXDTPBaseHandle;
class CXDTPRequest;
class CXDTPResponse;

class CClientSyscSock {
 public:
  // Transfers go in pieces of this size.
  static constexpr std::size_t kTransferBytes = 5000;

  explicit CClientSyscSock(CXDTPBaseHandle* owner) : owner_(owner) {}
  ~CClientSyscSock() { Close(); }
  CClientSyscSock(const CClientSyscSock&) = delete;
  CClientSyscSock& operator=(const CClientSyscSock&) = delete;

  // 1 when the host has an IPv4 address and the port is 1..65535.
  int Resolve(const std::string& host, int port);
  // 1 when connected to the resolved address.
  int Connect();
  // True when the whole command went out (and, with its property SendCheck
  // 1, the answer to its first piece was not "ERR").
  bool SendCommand(CXDTPResponse& command);
  // 1 when a complete reply was read (bytes after it wait for the next
  // call); 0 with the reply failed otherwise.
  int ReceiveCommand(CXDTPRequest& reply);
  // The bytes as they are; more: further bytes follow at once, so the
  // kernel may join them into larger segments.
  bool SendBytes(const char* data, std::size_t count, bool more = false);
  // count bytes of the open file from its offset with sendfile(2); false
  // when the file ends early or the link fails.
  bool SendFile(int fileFd, uint64_t count);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  bool resolved_ = false;
  sockaddr_in address_{};
  CXDTPBaseHandle* owner_;
  AtRef<CAtBuffer> leftover_;
};

}  // namespace WexCom
}  // namespace TorvikServer
