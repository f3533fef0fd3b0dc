// /imapp/depts: the tenant's department tree with the users placed in each
// department, cached by change-record id, limited to what the user's roles
// see when the tenant asks for it, gzip-compressed for clients that accept
// it.
#pragma once

#include <string>
#include <vector>

#include <httplib.h>

#include "BizContext.h"
#include "DeptModel.h"

namespace TorvikServer {
namespace WexBiz {

class ListController {
 public:
  explicit ListController(BizContext& context) : context_(context) {}
  // A query that fails while the tree is read answers 500 and leaves the
  // cache as it was.
  void ApiFunc(const httplib::Request& req, httplib::Response& res);

 private:
  // The reply of the key: from the cache, else built and kept.
  void serve(httplib::Response& res, const std::string& uid, bool gzip, DeptModel& depts, bool byRoles,
             const std::vector<std::string>& roles, const std::string& syncId, const std::string& key);

  BizContext& context_;
};

// The cache key of a shared tree: "listcachekey", "_gzip" for a compressed
// reply, "_roleid" and "_" + each role id (sorted, once each) when the
// roles decide what is seen (roles given), "_versionId_" + the change-record
// id. Parts taken from the database or the request are written with "%"
// and "_" escaped, so no two different inputs give one key.
std::string ListCacheKey(bool gzip, const std::vector<std::string>* roleIds, const std::string& syncId);
// The key of one user's own branch under a shared key.
std::string UserCacheKey(const std::string& sharedKey, const std::string& userId);

}  // namespace WexBiz
}  // namespace TorvikServer
