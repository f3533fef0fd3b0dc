/*
 * Ties the paths to their controllers and screens requests before a route is chosen. Register
 * installs Filter as the pre-routing handler; Filter sets the cross-origin headers first, so that
 * its own refusals carry them too, then answers a preflight, then checks parameter lengths and
 * last the client key. Unhandled passes the request on to its route. The handlers capture this
 * object, so it must outlive the server's use of them.
 */
#include "BizRoutes.h"

#include <algorithm>

#include "BizLog.h"
#include "HttpReply.h"

namespace TorvikServer {
namespace WexBiz {

namespace {

// The endpoints clients call (the client key applies to them).
bool isClientPath(const std::string& path) {
  // The match is exact. A new client endpoint has to be added here as well as in Register, or the
  // key is not asked for on it.
  return path == "/imapp/depts" || path == "/api/dept/op_record" || path == "/file_server_address" ||
         path == "/choose_file_server_address";
}

}  // namespace

// The context and the cleaner are held by reference and must outlive this object.
BizRoutes::BizRoutes(BizContext& context, FileCleaner& cleaner)
    : context_(context), cleaner_(cleaner), list_(context), record_(context), address_(context) {}

httplib::Server::HandlerResponse BizRoutes::Filter(const httplib::Request& req, httplib::Response& res) {
  const BizSettings& s = context_.settings;
  const std::string origin = req.get_header_value("Origin");
  const bool listed =
      !origin.empty() && std::find(s.allowOrigins.begin(), s.allowOrigins.end(), origin) != s.allowOrigins.end();
  // Set for unlisted origins too: otherwise a cache could hand a reply stored without the allow
  // header to a listed origin.
  if (!s.allowOrigins.empty()) res.set_header("Vary", "Origin");
  if (listed) {
    // The origin echoed, never "*": the replies may be read with credentials.
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Access-Control-Expose-Headers", "Content-Length, Access-Control-Allow-Origin");
  }
  // A browser sends no X-Client-Key value with a preflight, so this must come before the key
  // check. An OPTIONS request without either header is no preflight and goes on to the checks
  // below.
  if (req.method == "OPTIONS" &&
      (req.has_header("Access-Control-Request-Method") || req.has_header("Access-Control-Request-Headers"))) {
    if (listed) {
      res.set_header("Access-Control-Allow-Methods", "GET, DELETE, PUT, PATCH, OPTIONS");
      res.set_header("Access-Control-Allow-Headers",
                     "Origin, Access-Control-Allow-Origin, X-Admin-Token, X-Client-Key");
    }
    // An unlisted origin also gets 200, but without the allow headers, and the browser then
    // refuses the real request.
    res.status = 200;
    return httplib::Server::HandlerResponse::Handled;
  }
  for (const auto& p : req.params) {
    // The limit counts bytes, not characters, and a value of exactly kMaxParamBytes passes.
    if (p.second.size() > kMaxParamBytes) {
      res.status = 400;
      SendBody(res, FormError("参数过长"), kJsonType);
      return httplib::Server::HandlerResponse::Handled;
    }
  }
  // An empty clientKey in the settings turns this check off.
  if (!s.clientKey.empty() && isClientPath(req.path) &&
      !WexCommon::SecretMatches(s.clientKey, req.get_header_value("X-Client-Key"))) {
    res.status = 403;
    SendBody(res, FormError("未授权"), kJsonType);
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void BizRoutes::Register(httplib::Server& server) {
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Filter(req, res); });
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
    std::string what = "unknown";
    try {
      // Rethrowing is the way to reach the text of an exception_ptr. The text goes to the log
      // only; the reply carries just the status.
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    LogError("BizRoutes: %1% failed: %2%", req.path, what);
    res.status = 500;
  });
  using Handler = httplib::Server::Handler;
  const std::pair<const char*, Handler> routes[] = {
      {"/imapp/depts", [this](const httplib::Request& q, httplib::Response& r) { list_.ApiFunc(q, r); }},
      {"/api/dept/op_record", [this](const httplib::Request& q, httplib::Response& r) { record_.ApiFunc(q, r); }},
      {"/file_server_address",
       [this](const httplib::Request& q, httplib::Response& r) { address_.ApiFunc(q, r); }},
      {"/choose_file_server_address",
       [this](const httplib::Request& q, httplib::Response& r) { address_.ChooseApiFunc(q, r); }},
      {"/goapi", [this](const httplib::Request& q, httplib::Response& r) { cleaner_.ApiFunc(q, r); }},
  };
  for (const auto& route : routes) {
    server.Get(route.first, route.second);
    server.Post(route.first, route.second);
  }
}

}  // namespace WexBiz
}  // namespace TorvikServer
