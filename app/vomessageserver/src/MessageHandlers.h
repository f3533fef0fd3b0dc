// The handler classes of the message road (129, 257, 600 to 612, 640) with
// the checks their entries make: the parser's verdict and the number of
// parameters, each refusal in the class's own error form. The work of each
// command is added to its class's HandleBody.
#pragma once

#include <cstddef>

#include "MsgHandlerBase.h"

namespace TorvikServer {
namespace VOMessageServer {

// What one class checks before its work.
struct EntryChecks {
  const char* nullLog;   // logged for a null request; nullptr: nothing
  const char* stateLog;  // logged for a request that did not parse
  ErrorForm form;
  // The parameters a request must have: at least minParams and at most
  // maxParams; a request outside is refused with 220 after countLog (when
  // given), unless countLogOnly, which logs it and does the work anyway.
  std::size_t minParams = 0;
  std::size_t maxParams = static_cast<std::size_t>(-1);
  const char* countLog = nullptr;
  bool countLogOnly = false;
};

class CheckedHandler : public MsgHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 protected:
  explicit CheckedHandler(const EntryChecks& checks);
  // The command's work, once the checks passed.
  virtual void HandleBody() {}

 private:
  const EntryChecks& checks_;
};

// 129
class AudioSignalHandle : public CheckedHandler {
 public:
  AudioSignalHandle();
};

// 257, the answer on a link this server opened
class EdgeGetMassReceiverHandle : public CheckedHandler {
 public:
  EdgeGetMassReceiverHandle();
};

// 600
class MsgGOMHandler : public CheckedHandler {
 public:
  MsgGOMHandler();
};

// 601
class MsgSendHandler : public CheckedHandler {
 public:
  MsgSendHandler();
};

// 602
class MsgReadHandler : public CheckedHandler {
 public:
  MsgReadHandler();
};

// 603
class MsgSetReadedHandler : public CheckedHandler {
 public:
  MsgSetReadedHandler();
};

// 604
class ACKHandler : public CheckedHandler {
 public:
  ACKHandler();
};

// 605
class MsgSendMassHandler : public CheckedHandler {
 public:
  MsgSendMassHandler();
};

// 606
class MsgGetRecvUsersHandler : public CheckedHandler {
 public:
  MsgGetRecvUsersHandler();
};

// 607
class MsgCmdSendAVHandler : public CheckedHandler {
 public:
  MsgCmdSendAVHandler();
};

// 608
class MsgCmdReturnAVHandler : public CheckedHandler {
 public:
  MsgCmdReturnAVHandler();
};

// 609
class MsgSendCmdHandler : public CheckedHandler {
 public:
  MsgSendCmdHandler();
};

// 610
class MsgCollectHandler : public CheckedHandler {
 public:
  MsgCollectHandler();
};

// 611
class MsgGetCollectHandler : public CheckedHandler {
 public:
  MsgGetCollectHandler();
};

// 612
class MsgDelCollectHandler : public CheckedHandler {
 public:
  MsgDelCollectHandler();
};

// 640
class MsgRevokeHandler : public CheckedHandler {
 public:
  MsgRevokeHandler();
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
