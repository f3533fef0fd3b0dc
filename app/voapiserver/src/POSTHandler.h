// The HTTP/XML gateway: the handler of "GET" and "POST" on the text
// protocol. It reads the call's document, checks the caller against the
// administrators, and carries the method out: most methods become one frame
// (1004 and 1005 four) on the edge links to a backend, answered later by the
// reply handles; 1216 and 1217 are answered at once; others are refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HandlerCommon4.h"
#include "PostRequest.h"
#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace VoApiServer {

class POSTHandler : public HandlerCommon4 {
 public:
  POSTHandler();

  void handleMessage(const WexNetIO4::RequestBufferPtr& request) override;
  // On the request's TCP connection, when it has one.
  void sendResponse() override;
  // "HTTP/1.1" with the error code, an empty body.
  void sendErrorReply() override;

  void HandlePOST();
  bool CheckAdmin();
  // The method's leading number (optional sign, cut to the signed 32-bit
  // range), modulo 65536.
  static uint16_t methodNumber(const std::string& text);

  // ---- forwarding ----------------------------------------------------------------
  void ForwardRequest(const std::string& serverType);
  void SendEdgeCommand(const std::string& serverType, uint16_t command,
                       const std::vector<std::string>& params,
                       const std::map<std::string, std::string>& headers,
                       const std::string& content);
  void ForwardOrgCache();
  void ForwardPushCert();
  void ForwardAddinCache();
  void ForwardWatchDog();
  void ForwardChangePwd();
  void ForwardStatusNotice();
  void ForwardGroupCache();
  void DecryptData();
  void EncryptData();

  // `param`: split at every "|", empty pieces kept; nothing for "".
  static std::vector<std::string> splitParam(const std::string& text);
  // `content`: "![CDATA[" ... "]]" loses its markers.
  static std::string normaliseContent(const std::string& text);
  // A `prop` name that may become a header of a forwarded frame: letters,
  // digits, "-", "_" and "."; not internal (_..._), not one of the headers
  // the gateway sets itself.
  static bool propNameAllowed(const std::string& name);

  const PostRequest& call() const { return post_; }

 private:
  // The items of `prop` into the headers being built (a name already there
  // keeps its value); disallowed names are dropped with a WARN. An item that
  // does not split empties the headers built so far.
  void addProp(std::map<std::string, std::string>& headers) const;
  // user-login, password and pwdtype of the call's body.
  std::map<std::string, std::string> loginFields() const;
  // The frame of a specialised builder: the headers given, then (withProp)
  // the items of prop; the call's param and content when asked for.
  void forwardSpecialised(const std::string& serverType, std::map<std::string, std::string> headers,
                          bool withProp, bool withParams, bool withContent);
  // Registers the waiting connection, then sends the frame as a tracked edge
  // request (to one peer when peerId is given); false, with the registration
  // undone, when no session of the type (or id) exists.
  bool sendFrame(const std::string& serverType, const WexNetIO::ResponseBufferPtr& frame,
                 const std::string* peerId);
  void refuse(int code);
  // endata and key of 1216 and 1217; false, refused with 220, when either
  // is empty.
  bool cipherCall(std::string& text, std::string& key);
  void answerDocument(const std::string& document);

  PostRequest post_;
  uint16_t method_ = 0;
};

}  // namespace VoApiServer
}  // namespace TorvikServer
