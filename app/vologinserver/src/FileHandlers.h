// File transfers pinned to one file-server link per client, the revoke and
// emoticon deletion that also delete a stored file, and the QR-code login
// that keeps the waiting connection until the code is confirmed.
#pragma once

#include <cstdint>
#include <string>

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

// How many bytes may wait unsent to a client before the download whose
// block would add to them is cancelled (FileClientQueueLimit, 8 MiB).
void setFileClientQueueLimit(uint64_t bytes);

class DefaultFileHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  // The download runs a client's FSTART, FOK and FCANCEL open and end;
  // false when the frame is answered here and not forwarded.
  bool startOrEndDownload(const WexNetIO::TcpConnectionPtr& client, const WexNetIO::TcpConnectionPtr& link);
};

class EdgeFileHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  // A block for a client with too much unsent: its download is cancelled
  // (629 to both sides).
  void cancelSlowDownload(const std::string& id, const std::string& fguid,
                          const WexNetIO::TcpConnectionPtr& client);
};

class EdgeFileRevokeHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeDeleteFaceHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeGetScanCodeHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeNteScanLoginHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
