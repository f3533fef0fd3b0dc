// File transfers pinned to one file-server link per client, the revoke and
// emoticon deletion that also delete a stored file, and the QR-code login
// that keeps the waiting connection until the code is confirmed.
#pragma once

#include <chrono>
#include <cstdint>

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

// How long a file command waits for its link to drain before it gives up
// (the link is then taken for stuck and the client's pin is dropped).
void setFileBackPressureLimit(std::chrono::milliseconds limit);
// How many bytes may wait unsent to a client before the download whose
// block would add to them is cancelled (FileClientQueueLimit, 8 MiB).
void setFileClientQueueLimit(uint64_t bytes);

class DefaultFileHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeFileHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  // A block for a client with too much unsent: its download is cancelled
  // (629 to both sides). False when the block is not to be relayed.
  bool cancelSlowDownload(const std::string& id, const WexNetIO::TcpConnectionPtr& client);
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
