// The choice of a file server before a transfer. /file_server_address
// chooses by the root departments of sender and receiver from per-root
// addresses in app.conf; /choose_file_server_address chooses by areas from
// the system setting server_area. Both give the outer address when the
// client came in through an outer-network login server.
#pragma once

#include <string>

#include <httplib.h>

#include "BizContext.h"

namespace TorvikServer {
namespace WexBiz {

class FileAddressController {
 public:
  explicit FileAddressController(BizContext& context) : context_(context) {}
  // /file_server_address
  void ApiFunc(const httplib::Request& req, httplib::Response& res);
  // /choose_file_server_address
  void ChooseApiFunc(const httplib::Request& req, httplib::Response& res);

  // The root department of the user's first department; false with the
  // error text when the query failed or the user has no department.
  bool GetRootIdByUser(const std::string& userId, std::string& rootId, std::string& error);
  // Whether the login address is an outer-network login server of
  // server_map.
  bool isLanIsOne(const std::string& loginAddress);
  bool IsExitFileInfoByGid(const std::string& fileId);

 private:
  BizContext& context_;
};

// Whether an address written in a setting ("host" or "host:port") is the
// one asked for: the same host and, when the one asked for names a port,
// the same port. Never a part of a longer address.
bool AddressMatches(const std::string& configured, const std::string& asked);

// The JSON of ResponseData: {"error_code","ip","port","error_msg"}.
std::string AddressSuccess(const std::string& ip, const std::string& port);
std::string AddressError(const std::string& message);

}  // namespace WexBiz
}  // namespace TorvikServer
