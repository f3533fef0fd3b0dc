/*
 * Turns a reply into the text that goes on the wire: command, parameters, header block, then the
 * content bytes unchanged. The flag header is set first, so the size estimate and the header block
 * both see the final map. That step writes into the caller's own buffer, which stays changed after
 * the call.
 */
#include "wexxdtp/ResponseSerializer.h"

#include "wexutils/TextLines.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO4 {

ResponseSerializer::ResponseSerializer(WexUtils::Utils& utils) : utils_(utils) {}

std::string ResponseSerializer::serialize(const ResponseBufferPtr& response) {
  return response ? serialize(*response) : std::string();
}

std::string ResponseSerializer::serialize(ResponseBuffer& response) {
  setCipherHeaders(response);
  std::string out;
  // Escaping can lengthen parameters and values beyond their raw size, so a sixteenth is added; a
  // low guess only costs a reallocation.
  std::size_t estimate = response.command_.size() + 2 + response.content_.size();
  for (const auto& p : response.params_) estimate += p.size() + 1;
  for (const auto& h : response.headers_) estimate += h.first.size() + h.second.size() + 2;
  out.reserve(estimate + estimate / 16);
  out += response.command_;
  writeParamLine(response, out);
  writeHeaders(response, out);
  writeBody(response, out);
  return out;
}

void ResponseSerializer::setCipherHeaders(ResponseBuffer& response) {
  response.headers_["aenflag"] = "0";
}

void ResponseSerializer::writeParamLine(const ResponseBuffer& response, std::string& out) const {
  for (const auto& param : response.params_) {
    out.push_back(' ');
    out += utils_.encodeURL(param);
  }
  out.push_back('\n');
}

void ResponseSerializer::writeHeaders(const ResponseBuffer& response, std::string& out) const {
  WexUtils::appendHeaderBlock(utils_, response.headers_, out);
}

void ResponseSerializer::writeBody(const ResponseBuffer& response, std::string& out) {
  out += response.content_;
}

}  // namespace WexNetIO4
}  // namespace TorvikServer
