// The reply writer of the text command layout: the command text, each
// parameter after a blank, escaped; header lines "name:value" (value
// escaped) in name order; an empty line; the body as it is. Replies are
// never enciphered: every reply says so in `aenflag` "0". Lines end in a
// line feed alone; a handler that sends a body sets content-length itself.
#pragma once

#include <string>

#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO4 {

class ResponseSerializer {
 public:
  explicit ResponseSerializer(WexUtils::Utils& utils);

  // Sets `aenflag` "0" in the reply, then returns its wire text.
  std::string serialize(const ResponseBufferPtr& response);
  std::string serialize(ResponseBuffer& response);

  static void setCipherHeaders(ResponseBuffer& response);
  void writeParamLine(const ResponseBuffer& response, std::string& out) const;
  void writeHeaders(const ResponseBuffer& response, std::string& out) const;
  static void writeBody(const ResponseBuffer& response, std::string& out);

 private:
  WexUtils::Utils& utils_;
};

}  // namespace WexNetIO4
}  // namespace TorvikServer
