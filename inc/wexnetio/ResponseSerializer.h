// The frame writer: one ResponseBuffer to the bytes of one frame.
#pragma once

#include <string>

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {

class ResponseSerializer {
 public:
  explicit ResponseSerializer(WexUtils::Utils& utils);

  // Header and text part as one byte string, enciphered by cipher_ with the
  // process's message key and two fresh random key bytes.
  std::string serialize(const ResponseBufferPtr& response);
  // The same with an explicit message key.
  std::string serialize(const ResponseBufferPtr& response, const std::string& messageKey);
  std::string serialize(const ResponseBuffer& response, const std::string* messageKey = nullptr);

 private:
  void writeParamLine(const ResponseBuffer& response, std::string& text);
  void writeHeaders(const ResponseBuffer& response, std::string& text);

  WexUtils::Utils& utils_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
