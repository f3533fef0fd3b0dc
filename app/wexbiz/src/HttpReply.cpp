#include "HttpReply.h"

#include <zlib.h>

namespace TorvikServer {
namespace WexBiz {

std::string Param(const httplib::Request& req, const char* name) {
  if (req.has_param(name)) return req.get_param_value(name, 0);
  if (req.has_file(name)) return req.get_file_value(name).content;
  return std::string();
}

bool AcceptsGzip(const httplib::Request& req) {
  return req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
}

std::string SendForm(int status, const OrderedJson& data, const std::string& msg) {
  OrderedJson form;
  form["status"] = status;
  form["data"] = data;
  form["msg"] = msg;
  return form.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string SendFrom(const std::string& method, const std::string& syncId, const std::string& dataJson) {
  std::string out;
  out.reserve(dataJson.size() + 96);
  out += "{\"method\":";
  AppendJsonString(out, method);
  out += ",\"sync_id\":";
  AppendJsonString(out, syncId);
  out += ",\"error_code\":\"0\",\"data\":";
  out += dataJson;
  out += '}';
  return out;
}

std::string HandleGzip(const std::string& text) {
  z_stream z {};
  // 16 + window bits: the gzip wrapper around the deflate stream.
  if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::string();
  out.resize(written);
  return out;
}

void SendBody(httplib::Response& res, std::shared_ptr<const std::string> body, const char* contentType) {
  if (body->empty()) {
    // An empty body is never compressed by the HTTP layer.
    res.set_content(std::string(), contentType);
    return;
  }
  // A body handed over with its length is written as it stands, where a
  // body set as content would be compressed again for a client that
  // accepts br or gzip.
  const std::size_t size = body->size();
  res.set_content_provider(size, contentType,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return true;
                           });
}

void SendBody(httplib::Response& res, std::string body, const char* contentType) {
  SendBody(res, std::make_shared<const std::string>(std::move(body)), contentType);
}

}  // namespace WexBiz
}  // namespace TorvikServer
