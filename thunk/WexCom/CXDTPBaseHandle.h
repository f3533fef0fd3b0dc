// The handler base that the framing calls back into: an outgoing command
// asks it for its body bytes, and a reply whose word streams hands it its
// body piece by piece. Every command sender derives from it.
#pragma once

#include <cstddef>

#include "CAtObj.h"

namespace TorvikServer {
namespace WexCom {

class CAtBuffer;
class CXDTPRequest;
class CXDTPResponse;

class CXDTPBaseHandle : public CAtObj {
 public:
  // Not called by anything in the library.
  virtual void OnCommandStart(CXDTPResponse&) {}
  virtual void OnCommandProgress(CXDTPResponse&, int) {}
  // Appends the command's next body bytes to the send buffer (at most its
  // room); 0 when it has none to give. This base appends the command's
  // whole body buffer.
  virtual int OnWriteSendBuffer(CXDTPResponse& command, CAtBuffer& send);
  // The body bytes of a streaming reply, in order; false fails the reply.
  // This base keeps nothing.
  virtual bool OnReceiveBody(CXDTPRequest& reply, const char* bytes, std::size_t count);
};

}  // namespace WexCom
}  // namespace TorvikServer
