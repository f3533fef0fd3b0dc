/*
 * Answers the two requests that ask which file server to use, with a JSON body whose error_code is
 * "1" for an address and "0" for an error text. ApiFunc looks up the root departments of both
 * users and reads the address from app.conf under keys that end in the root's id. ChooseApiFunc
 * finds the area of a given file server in the setting server_area and picks the entry that fits
 * the client's login server. Both parse settings through areaEntries, whose exceptions they or
 * their helpers catch.
 */
#include "FileAddressController.h"

#include "BizLog.h"
#include "HttpReply.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexBiz {

using WexCommon::SqlQuoted;

namespace {

// One entry of server_map, or of an area's "data" list in server_area. The server_type "2" marks
// an outer-network entry.
struct AreaData {
  std::string serverType, loginServer, fileServer;
};

// A text field of a setting's JSON entry: missing or null read as empty,
// any other kind is an error (as the entries' fields are texts).
std::string textField(const nlohmann::json& entry, const char* name) {
  auto it = entry.find(name);
  if (it == entry.end() || it->is_null()) return std::string();
  // Throws for a value that is no string; the callers of areaEntries catch it together with parse
  // errors.
  return it->get<std::string>();
}

std::vector<AreaData> areaEntries(const nlohmann::json& list) {
  std::vector<AreaData> entries;
  if (list.is_null()) return entries;
  // The conversion to a vector throws unless the value is an array. Looping over the JSON value
  // itself would accept an object and take its members for entries.
  for (const auto& e : list.get<std::vector<nlohmann::json>>()) {
    if (!e.is_object()) throw std::runtime_error("an area entry is no object");
    entries.push_back({textField(e, "server_type"), textField(e, "login_server"), textField(e, "file_server")});
  }
  return entries;
}

// host and port of "host:port"; a text with no colon or more than one is all host.
void splitAddress(const std::string& address, std::string& host, std::string& port) {
  // "fs1:8080" gives "fs1" and "8080". A text with several colons, such as a bare IPv6 address,
  // cannot be cut at one of them and stays whole.
  const std::size_t colon = address.find(':');
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
    host = address;
    port.clear();
    return;
  }
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
}

std::string responseData(const char* code, const std::string& ip, const std::string& port,
                         const std::string& message) {
  OrderedJson reply;
  reply["error_code"] = code;
  reply["ip"] = ip;
  reply["port"] = port;
  reply["error_msg"] = message;
  // Error texts can carry request parameters. With the replace handler, bytes that are not valid
  // UTF-8 become replacement characters; the default handler would throw.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sendSuccess(httplib::Response& res, const std::string& ip, const std::string& port) {
  std::string body = AddressSuccess(ip, port);
  LogDebug("文件分发成功 %1%", body);
  SendBody(res, std::move(body), kJsonType);
}

void sendError(httplib::Response& res, const std::string& message) {
  std::string body = AddressError(message);
  LogDebug("文件分发失败 %1%", body);
  SendBody(res, std::move(body), kJsonType);
}

}  // namespace

std::string AddressSuccess(const std::string& ip, const std::string& port) {
  return responseData("1", ip, port, std::string());
}

std::string AddressError(const std::string& message) {
  return responseData("0", std::string(), std::string(), message);
}

bool AddressMatches(const std::string& configured, const std::string& asked) {
  // With "fs1:8080" configured, "fs1", "FS1" and "fs1:8080" match, while "fs1:80" and "fs10" do
  // not. The other way round, a configured "fs1" has no port and so does not match "fs1:8080".
  if (asked.empty()) return false;
  std::string host, port, askedHost, askedPort;
  splitAddress(configured, host, port);
  splitAddress(asked, askedHost, askedPort);
  if (WexCommon::CompareNoCase(host, askedHost) != 0) return false;
  return askedPort.empty() || askedPort == port;
}

bool FileAddressController::GetRootIdByUser(const std::string& userId, std::string& rootId,
                                            std::string& error) {
  DBIO::Rows rows;
  // The inner select takes one placement of the user, and the outer one reads that department's
  // root, so one query does both steps.
  if (!BizModel::Query(context_.model.saas(),
                       "select `dept_root_id`, `dept_root_id` IS NULL from `hs_dept` where `dept_id` = (SELECT "
                       "`dept_id` from `hs_user_tree` where `user_id` = " + SqlQuoted(userId) + " limit 1)",
                       rows, &error)) {
    LogError("获取rootid 失败 %1%", error);
    return false;
  }
  // A NULL root names no department either.
  if (rows.empty() || rows[0].size() < 2 || rows[0][1] == "1") {
    error = userId + "没有对应的部门";
    LogError("%1%", error);
    return false;
  }
  rootId = rows[0][0];
  return true;
}

bool FileAddressController::isLanIsOne(const std::string& loginAddress) {
  std::string data, error;
  if (!context_.model.GetSysConfigDataByname("server_map", data, error)) {
    LogDebug("获取server_map 失败 %1%", error);
    return false;
  }
  try {
    // The whole list is converted before the first comparison, so one malformed entry makes the
    // answer false even if an earlier entry would match. The login address is compared as a whole,
    // port and case included, unlike in AddressMatches.
    for (const auto& entry : areaEntries(nlohmann::json::parse(data))) {
      if (entry.loginServer == loginAddress && entry.serverType == "2") {
        LogDebug("外网ip");
        return true;
      }
    }
  } catch (const std::exception& e) {
    LogDebug("server_map json转换失败 %1%", std::string(e.what()));
  }
  return false;
}

bool FileAddressController::IsExitFileInfoByGid(const std::string& fileId) {
  DBIO::Rows rows;
  // A failed query gives false too, which ChooseApiFunc reports as a file that does not exist.
  return BizModel::Query(context_.model.saas(),
                         "SELECT 1 FROM im_fileinfo WHERE FileGUID = " + SqlQuoted(fileId) + " LIMIT 1", rows) &&
         !rows.empty();
}

void FileAddressController::ApiFunc(const httplib::Request& req, httplib::Response& res) {
  const std::string sender = Param(req, "sender_id");
  const std::string receiver = Param(req, "receiver_id");
  const std::string login = Param(req, "login_address");
  std::string type = Param(req, "server_type");
  if (sender.empty()) return sendError(res, "sender_id 为空");
  if (receiver.empty()) return sendError(res, "receiver_id 为空");
  if (type.empty()) type = "3";
  LogDebug("sendId : %1%", sender);
  LogDebug("receiverId : %1%", receiver);
  LogDebug("serverType : %1%", type);

  std::string sendRoot, receiveRoot, error;
  if (!GetRootIdByUser(sender, sendRoot, error)) return sendError(res, error);
  if (!GetRootIdByUser(receiver, receiveRoot, error)) return sendError(res, error);
  LogDebug("sendRootId  : %1%", sendRoot);
  LogDebug("receiveRootId  : %1%", receiveRoot);

  const WexCommon::AppConf& conf = context_.conf;
  // For the root id 7 the inner address is read from ip_7 and port_7, the outer one from ip_out_7
  // and port_out_7.
  auto inner = [&](const std::string& root, std::string& ip, std::string& port) {
    ip = conf.Get("ip_server", "ip_" + root);
    port = conf.Get("ip_server", "port_" + root);
  };
  auto outer = [&](const std::string& root, std::string& ip, std::string& port) {
    ip = conf.Get("ip_server", "ip_out_" + root);
    port = conf.Get("ip_server", "port_out_" + root);
  };
  std::string ip, port;
  // Type "1" goes by the sender's root and "2" by the receiver's. Type "3", also used when none is
  // given, compares the two: the same root gives that root's server, different roots the central
  // one.
  if (type == "1" || type == "2") {
    const std::string& root = type == "1" ? sendRoot : receiveRoot;
    if (isLanIsOne(login)) outer(root, ip, port);
    else inner(root, ip, port);
  } else if (type == "3") {
    if (sendRoot == receiveRoot) {
      inner(sendRoot, ip, port);
      LogDebug("address %1%", ip);
      LogDebug("port %1%", port);
      if (isLanIsOne(login)) outer(sendRoot, ip, port);
    } else {
      ip = conf.Get("center_server", "ip");
      port = conf.Get("center_server", "port");
      // For a client from the outer network the sender's outer address replaces the one just read,
      // here as in the branch for equal roots.
      if (isLanIsOne(login)) outer(sendRoot, ip, port);
    }
  }
  LogDebug("最终 address %1%", ip);
  LogDebug("最终 port %1%", port);
  sendSuccess(res, ip, port);
}

void FileAddressController::ChooseApiFunc(const httplib::Request& req, httplib::Response& res) {
  const std::string fileServer = Param(req, "file_server_address");
  const std::string login = Param(req, "login_address");
  const std::string fileId = Param(req, "fileid");
  if (fileServer.empty()) return sendError(res, "file_server_address 为空");
  if (login.empty()) return sendError(res, "login_address 为空");
  if (!fileId.empty() && !IsExitFileInfoByGid(fileId)) return sendError(res, "文件不存在");

  std::string data, error;
  if (!context_.model.GetSysConfigDataByname("server_area", data, error))
    return sendError(res, "获取login_server 错误 error: " + error + " config: <nil>");
  LogDebug("%1%", data);
  if (data.empty()) return sendError(res, "cfg_data 为空 ");

  std::vector<std::vector<AreaData>> areas;
  try {
    const nlohmann::json list = nlohmann::json::parse(data);
    if (!list.is_null()) {
      for (const auto& area : list.get<std::vector<nlohmann::json>>()) {
        if (!area.is_object()) throw std::runtime_error("an area is no object");
        auto entries = area.find("data");
        // An area without "data" is kept as an empty list, which cannot match below; it is not an
        // error.
        areas.push_back(entries == area.end() ? std::vector<AreaData>() : areaEntries(*entries));
      }
    }
  } catch (const std::exception& e) {
    return sendError(res, std::string("json初始化失败 ") + e.what());
  }

  // The first area that holds the file server.
  const std::vector<AreaData>* area = nullptr;
  for (const auto& a : areas) {
    for (const auto& entry : a)
      if (AddressMatches(entry.fileServer, fileServer)) area = &a;
    if (area) break;
  }
  if (!area || area->empty()) return sendError(res, "无法获取 文件ip 所在的地区");

  // Within it, the file server of the client's login server (the last
  // entry that names it), else that of the last outer-network entry.
  std::string chosen;
  bool found = false;
  for (const auto& entry : *area)
    if (AddressMatches(entry.loginServer, login)) {
      chosen = entry.fileServer;
      found = true;
    }
  // No entry names the login server, so the last entry of type "2" decides: of the types "1", "2",
  // "2" the third one's file server is taken. Without such an entry chosen stays empty and fails
  // the check below.
  if (!found)
    for (const auto& entry : *area)
      if (entry.serverType == "2") chosen = entry.fileServer;

  // The reply needs both host and port, so exactly one colon is required here, where
  // AddressMatches also accepts a bare host.
  const std::size_t colon = chosen.find(':');
  if (colon == std::string::npos || chosen.find(':', colon + 1) != std::string::npos) {
    LogDebug("切割 ip:端口 失败 %1%", chosen);
    return sendError(res, "切割 ip:端口 失败" + chosen);
  }
  sendSuccess(res, chosen.substr(0, colon), chosen.substr(colon + 1));
}

}  // namespace WexBiz
}  // namespace TorvikServer
