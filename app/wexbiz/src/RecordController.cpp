/*
 * Answers a client's request for the changes after its change-record id with one JSON envelope.
 * ApiFunc compares that id with the lowest one: a client below it gets an error code and no
 * changes, otherwise GetNewSync runs GetNewOp once per change type. The user's roles are handed
 * down only when role visibility is on. The envelope is serialised once and leaves gzip-compressed
 * when the client accepts that.
 */
#include "RecordController.h"

#include "BizLog.h"
#include "BizText.h"
#include "DeptModel.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexBiz {

using WexCommon::SqlQuoted;

// Groups the matching rows in SQL and turns each group into one JSON object. The comparison is
// strict, so the record the client already holds is not sent again.
nlohmann::json RecordController::GetNewOp(int64_t clientId, const std::string& type,
                                          const std::vector<std::string>* roleIds) {
  nlohmann::json list = nlohmann::json::array();
  // One row per change record, the first of its rows' data (NULLs skipped);
  // records in their own order.
  std::string sql = "SELECT sync_id, MIN(data), MIN(data) IS NULL FROM hs_record_list WHERE sync_id > " +
                    std::to_string(clientId) + " AND sync_type = " + SqlQuoted(type);
  if (roleIds && !roleIds->empty()) {
    sql += " AND role_id" + SqlInList(*roleIds);
  }
  sql += " GROUP BY sync_id ORDER BY sync_id";
  DBIO::Rows rows;
  std::string error;
  if (!BizModel::Query(context_.model.saas(), sql, rows, &error)) {
    LogError("%1%", error);
    return list;
  }
  for (const auto& row : rows) {
    // A record without data has nothing to tell the client.
    if (row.size() < 3 || row[2] == "1") continue;
    // Stays an empty object when the text does not parse or holds something else, such as a list,
    // so the record still takes its place in the result.
    nlohmann::json change = nlohmann::json::object();
    try {
      nlohmann::json parsed = nlohmann::json::parse(row[1]);
      if (parsed.is_object()) change = std::move(parsed);
      else LogError("json: the change record %1% is no object", row[0]);
    } catch (const std::exception& e) {
      LogError("%1%", std::string(e.what()));
    }
    list.push_back(std::move(change));
  }
  return list;
}

// The ordered object keeps dept_op ahead of user_dept_op in the reply.
OrderedJson RecordController::GetNewSync(int64_t clientId, const std::vector<std::string>* roleIds) {
  OrderedJson data = OrderedJson::object();
  data["dept_op"] = GetNewOp(clientId, "dept_op", roleIds);
  data["user_dept_op"] = GetNewOp(clientId, "user_dept_op", roleIds);
  return data;
}

void RecordController::ApiFunc(const httplib::Request& req, httplib::Response& res) {
  const std::string cur = Param(req, "cur_sync_id");
  const std::string uid = Param(req, "uid");
  const std::string encodings = req.get_header_value("Accept-Encoding");
  if (uid.empty()) LogError("userid 为空");
  LogDebug("gzip :%1%", encodings);
  LogDebug("uid :%1%", uid);

  BizModel& model = context_.model;
  const std::string endId = model.GetSyncEndId();
  const std::string syncId = model.GetSyncId();
  int64_t clientNumber = 0, endNumber = 0;
  if (!WholeNumber(cur, clientNumber)) LogError("strconv.Atoi: parsing %1%: invalid syntax", cur);
  if (!WholeNumber(endId, endNumber)) LogError("strconv.Atoi: parsing %1%: invalid syntax", endId);

  OrderedJson reply;
  reply["method"] = "update_dep";
  reply["sync_begin_id"] = cur;
  reply["sync_end_id"] = syncId;
  reply["sync_id"] = syncId;
  reply["error_code"] = "0";
  reply["error_msg"] = "";
  LogDebug("参数的版本号  :%1%", clientNumber);
  LogDebug("数据库中的最新版本号  的值是 :%1%", syncId);
  LogDebug("数据库中的最低版本号  的值是 :%1%", endNumber);
  LogDebug("syncIdInt < sy_end_int  =%1% < %2%", clientNumber, endNumber);

  DeptModel depts(model);
  const std::vector<std::string> roles = depts.GetRoleIdByUserId(uid);
  LogDebug("该角色的角色id %1%", JoinedList(roles));
  // With a lowest id of 8, a client at 7 is turned away, while one at 8 goes on and gets the
  // records from 9.
  if (clientNumber < endNumber) {
    LogDebug("当前版本号小于最低版本号");
    reply["error_code"] = "1";
    reply["error_msg"] = "启始版本号不能低于最低版本号";
    // An empty array here, where the other branches give an object with two lists.
    reply["data"] = OrderedJson::array();
  } else if (depts.IsOnRoleMangeMenet()) {
    reply["data"] = GetNewSync(clientNumber, &roles);
  } else {
    reply["data"] = GetNewSync(clientNumber, nullptr);
  }
  // Invalid UTF-8 is replaced, as dump would otherwise throw on it.
  std::string body = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  LogDebug("=========增量接口请求结束=========");
  if (AcceptsGzip(req)) {
    std::string packed = HandleGzip(body);
    if (packed.empty()) {
      LogError("gzip 压缩错误 : %1%", std::string("deflate"));
      // Content-Encoding is not set yet at this point, so the body can still go out uncompressed.
      SendBody(res, std::move(body), kJsonType);
      return;
    }
    res.set_header("Content-Encoding", "gzip");
    SendBody(res, std::move(packed), kGzipType);
    return;
  }
  SendBody(res, std::move(body), kJsonType);
}

}  // namespace WexBiz
}  // namespace TorvikServer
