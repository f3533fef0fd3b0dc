// The five routes of the service, each for GET and POST, and the filter
// every request passes first: the cross-origin headers for the origins the
// settings list (a preflight is answered there), the length limit of
// parameters, and the client key where the settings set one.
#pragma once

#include <httplib.h>

#include "BizContext.h"
#include "FileAddressController.h"
#include "FileCleaner.h"
#include "ListController.h"
#include "RecordController.h"

namespace TorvikServer {
namespace WexBiz {

class BizRoutes {
 public:
  BizRoutes(BizContext& context, FileCleaner& cleaner);
  BizRoutes(const BizRoutes&) = delete;
  BizRoutes& operator=(const BizRoutes&) = delete;

  // Routes, filter and limits on the server.
  void Register(httplib::Server& server);

  // The filter: Handled when it answered the request itself.
  httplib::Server::HandlerResponse Filter(const httplib::Request& req, httplib::Response& res);

 private:
  BizContext& context_;
  FileCleaner& cleaner_;
  ListController list_;
  RecordController record_;
  FileAddressController address_;
};

}  // namespace WexBiz
}  // namespace TorvikServer
