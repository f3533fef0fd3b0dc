/*
 * Supplies the default body handling: outgoing bytes come from the command's own buffer, and
 * streamed reply bytes are accepted and dropped.
 */
#include "CXDTPBaseHandle.h"

#include <algorithm>

#include "Command/CXDTPResponse.h"

namespace TorvikServer {
namespace WexCom {

int CXDTPBaseHandle::OnWriteSendBuffer(CXDTPResponse& command, CAtBuffer& send) {
  CAtBuffer* body = command.GetBody();
  if (!body) return 0;
  // The written count is the resume point, and the caller must advance it. With 10 bytes, 4
  // written and room for 3, bytes 4 to 6 are appended.
  const auto from = static_cast<std::size_t>(command.GetWrittenCount());
  if (from >= body->GetLength()) return 0;
  const std::size_t count = std::min(send.GetRoom(), body->GetLength() - from);
  send.Append(body->GetData() + from, count);
  return 1;
}

bool CXDTPBaseHandle::OnReceiveBody(CXDTPRequest&, const char*, std::size_t) { return true; }

}  // namespace WexCom
}  // namespace TorvikServer
