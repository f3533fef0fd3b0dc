// /api/dept/op_record: the directory changes recorded after the change-record
// id a client holds (hs_record_list), department changes and user
// placements apart, limited to the user's roles when the tenant limits
// visibility by roles; a client whose id is older than the lowest one kept
// is told to fetch the whole tree again.
#pragma once

#include <string>
#include <vector>

#include <httplib.h>

#include "BizContext.h"
#include "HttpReply.h"

namespace TorvikServer {
namespace WexBiz {

class RecordController {
 public:
  explicit RecordController(BizContext& context) : context_(context) {}
  void ApiFunc(const httplib::Request& req, httplib::Response& res);

  // {"dept_op": [...], "user_dept_op": [...]}: the change objects after the
  // client's id, in change-record order, each with its keys sorted.
  OrderedJson GetNewSync(int64_t clientId, const std::vector<std::string>* roleIds);

 private:
  nlohmann::json GetNewOp(int64_t clientId, const std::string& type, const std::vector<std::string>* roleIds);

  BizContext& context_;
};

}  // namespace WexBiz
}  // namespace TorvikServer
