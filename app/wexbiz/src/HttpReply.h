// The pieces every endpoint of the service writes its reply with: the
// request's parameters, the two JSON envelopes of the endpoints (SendForm
// and SendFrom), the gzip form of a body, and the body itself.
#pragma once

#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexBiz {

using OrderedJson = nlohmann::ordered_json;

// Longest parameter value accepted, in bytes.
constexpr std::size_t kMaxParamBytes = 256;
// Largest request body accepted.
constexpr std::size_t kMaxBodyBytes = 1u << 20;

// The first value of a parameter of the query string or the form; empty
// when it is missing.
std::string Param(const httplib::Request& req, const char* name);
// Whether the request's Accept-Encoding names gzip.
bool AcceptsGzip(const httplib::Request& req);

// {"status":1|0,"data":...,"msg":...}: Success and Error of SendForm.
std::string SendForm(int status, const OrderedJson& data, const std::string& msg);
inline std::string FormSuccess(const OrderedJson& data, const std::string& msg) {
  return SendForm(1, data, msg);
}
inline std::string FormError(const std::string& msg) { return SendForm(0, nullptr, msg); }

// {"method":...,"sync_id":...,"error_code":"0","data":<dataJson>}, the
// data given as JSON text (a list, or "null").
std::string SendFrom(const std::string& method, const std::string& syncId, const std::string& dataJson);

using WexCommon::AppendJsonString;

// The complete gzip stream of the text at the fastest level; empty when
// the compressor could not be made.
std::string HandleGzip(const std::string& text);

// The body as it stands: never compressed again by the HTTP layer (the
// endpoints compress themselves, with Content-Encoding set when they do).
void SendBody(httplib::Response& res, std::shared_ptr<const std::string> body, const char* contentType);
void SendBody(httplib::Response& res, std::string body, const char* contentType);

constexpr const char* kJsonType = "application/json";
constexpr const char* kGzipType = "text/html; charset=utf8";

}  // namespace WexBiz
}  // namespace TorvikServer
