// File transfers pinned to one file-server link per client, the revoke and
// emoticon deletion that also delete a stored file, and the QR-code login
// that keeps the waiting connection until the code is confirmed.
#pragma once

#include <chrono>

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

// How long a file command waits for its link to drain before it gives up
// (the link is then taken for stuck and the client's pin is dropped).
void setFileBackPressureLimit(std::chrono::milliseconds limit);

class DefaultFileHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeFileHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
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
