// The base of the handlers of the API server's own text protocol (the
// HTTP/XML gateway and the call-signalling relays): one object per request,
// built on the stack by its entry function, holding the request and the
// reply being built.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {
class NetIO;
}
namespace WexNetIO4 {
class NetIO;
}
namespace WexCommon {
class ServerConfig;
}
namespace VoApiServer {

class HandlerCommon4 : public std::enable_shared_from_this<HandlerCommon4> {
 public:
  HandlerCommon4();
  virtual ~HandlerCommon4();
  HandlerCommon4(const HandlerCommon4&) = delete;
  HandlerCommon4& operator=(const HandlerCommon4&) = delete;

  virtual void handleMessage(const WexNetIO4::RequestBufferPtr& request);
  virtual void sendResponse();
  // Answers with the error code member.
  virtual void sendErrorReply();

  void addParam(const std::string& param);
  // Empties the reply's first word, parameters, headers and body (where it
  // goes stays).
  void resetResponse();
  // The request header of the lower-cased name, or "".
  std::string getProperty(const std::string& name) const;
  // That header's leading decimal number with an optional sign; 0 when
  // absent or no number.
  int64_t getPropertyInt(const std::string& name) const;
  // Under the lower-cased name, replacing.
  void setProperty(const std::string& name, const std::string& value);
  void setContent(const std::string& content);
  void setCommand(const std::string& command);
  // Every header of the request into the reply under its lower-cased name,
  // in the request's order; false when either is missing.
  static bool copyProperties(const WexNetIO4::RequestBufferPtr& from,
                             const WexNetIO4::ResponseBufferPtr& to);
  // This base's own counter: 0, 1, ..., 1,000,000,000, then 0 again. It
  // numbers the gateway's edge requests.
  static uint32_t nextSequence();
  static void setNextSequenceForTest(uint32_t value);

  void setErrorCode(int code) { errorCode_ = code; }
  int errorCode() const { return errorCode_; }
  const WexNetIO4::RequestBufferPtr& request() const { return request_; }
  const WexNetIO4::ResponseBufferPtr& response() const { return response_; }

 protected:
  WexUtils::Utils* utils_;
  WexNetIO4::NetIO* textNetio_;
  WexNetIO::NetIO* netio_;
  WexCommon::ServerConfig* config_;
  WexNetIO4::ResponseBufferPtr response_;
  WexNetIO4::RequestBufferPtr request_;
  int errorCode_ = 0;
};

}  // namespace VoApiServer
}  // namespace TorvikServer
