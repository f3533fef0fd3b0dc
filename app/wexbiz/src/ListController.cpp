#include "ListController.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "BizLog.h"
#include "BizText.h"
#include "DeptModel.h"
#include "HttpReply.h"

namespace TorvikServer {
namespace WexBiz {

namespace {

void appendKeyPart(std::string& key, const std::string& part) {
  for (char c : part) {
    if (c == '%') key += "%25";
    else if (c == '_') key += "%5F";
    else key += c;
  }
}

// The reply of one tree: the envelope, compressed when asked for.
TreeCache::Entry replyEntry(const std::string& key, const std::string& syncId,
                            const std::optional<std::string>& list, bool gzip,
                            std::chrono::steady_clock::time_point began) {
  std::string body = SendFrom("dept_info", syncId, list ? *list : std::string("null"));
  LogDebug("=========全量接口请求结束=========");
  if (gzip) {
    std::string packed = HandleGzip(body);
    if (packed.empty()) {
      LogError("gzip 压缩错误 : %1%", std::string("deflate"));
      throw std::runtime_error("gzip");
    }
    body = std::move(packed);
  }
  TreeCache::Entry entry;
  entry.body = std::make_shared<const std::string>(std::move(body));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  LogInfo("ListController: built %1% in %2% ms, %3% bytes", key, ms.count(), entry.body->size());
  return entry;
}

// A query of the tree failed: what it gave is no tree to serve or keep.
struct TreeQueryFailed : std::runtime_error {
  TreeQueryFailed() : std::runtime_error("a query of the department tree failed") {}
};

void answerFailed(httplib::Response& res, const std::string& uid) {
  LogError("ListController: the tree for uid %1% could not be read; answered 500, nothing cached", uid);
  res.status = 500;
  SendBody(res, FormError("获取部门失败"), kJsonType);
}

}  // namespace

std::string ListCacheKey(bool gzip, const std::vector<std::string>* roleIds, const std::string& syncId) {
  std::string key = "listcachekey";
  if (gzip) key += "_gzip";
  if (roleIds) {
    std::vector<std::string> roles = *roleIds;
    std::sort(roles.begin(), roles.end());
    roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
    key += "_roleid";
    for (const auto& r : roles) {
      key += '_';
      appendKeyPart(key, r);
    }
  }
  if (!syncId.empty()) {
    key += "_versionId_";
    appendKeyPart(key, syncId);
  }
  return key;
}

std::string UserCacheKey(const std::string& sharedKey, const std::string& userId) {
  std::string key = sharedKey + "_uid_";
  appendKeyPart(key, userId);
  return key;
}

void ListController::ApiFunc(const httplib::Request& req, httplib::Response& res) {
  const std::string uid = Param(req, "uid");
  if (uid.empty()) {
    LogError("uid 为空");
    SendBody(res, std::string("uid 为空"), kJsonType);
    return;
  }
  const std::string encodings = req.get_header_value("Accept-Encoding");
  const bool gzip = AcceptsGzip(req);
  LogDebug("uid %1%", uid);
  LogDebug("gzip : %1%", encodings);

  DeptModel depts(context_.model);
  const BizModel::TreeState state = context_.model.GetTreeState();
  // Without the change-record id and the visibility setting there is no key,
  // and guessing "visibility off" would show everyone the whole tree.
  if (state.failed) return answerFailed(res, uid);
  // With role visibility off every user sees the same tree, so the roles
  // play no part in the reply or its key.
  const bool byRoles = DeptModel::IsOnRoleMangeMenet(state.serverConfig);
  std::vector<std::string> roles;
  if (byRoles) {
    roles = depts.GetRoleIdByUserId(uid);
    LogDebug("合并roleId 的值为 %1%", JoinedList(roles));
    if (depts.failed()) return answerFailed(res, uid);
  }
  const std::string& syncId = state.syncId;
  LogDebug("获取当前版本id : %1%", syncId);
  const std::string key = ListCacheKey(gzip, byRoles ? &roles : nullptr, syncId);
  LogDebug("缓存key 为: %1%", key);

  try {
    serve(res, uid, gzip, depts, byRoles, roles, syncId, key);
  } catch (const TreeQueryFailed&) {
    answerFailed(res, uid);
  }
}

void ListController::serve(httplib::Response& res, const std::string& uid, bool gzip, DeptModel& depts,
                           bool byRoles, const std::vector<std::string>& roles, const std::string& syncId,
                           const std::string& key) {
  bool hit = false;
  TreeCache::Entry entry = context_.cache.GetOrBuild(
      syncId, key,
      [&] {
        const auto began = std::chrono::steady_clock::now();
        std::optional<std::string> list;
        if (byRoles) {
          const std::vector<std::string> ids = depts.GetDeptidByRoleId(roles);
          if (!ids.empty()) list = depts.GetDeptList(&ids, "0");
        } else {
          LogDebug("未开启角色控制,获取全部部门");
          list = depts.GetDeptList(nullptr, "0");
        }
        // Thrown out of the build, so the cache keeps nothing for the key.
        if (depts.failed()) throw TreeQueryFailed();
        if (!list) {
          TreeCache::Entry fallback;
          fallback.fallback = true;
          return fallback;
        }
        return replyEntry(key, syncId, list, gzip, began);
      },
      hit);
  bool fresh = !hit;
  if (entry.fallback) {
    // No top level to show: the user's own branch, which is the user's
    // alone and so cached under the user's own key.
    const std::string userKey = UserCacheKey(key, uid);
    entry = context_.cache.GetOrBuild(
        syncId, userKey,
        [&] {
          const auto began = std::chrono::steady_clock::now();
          const std::vector<std::string> ids = depts.GetParentDeptByUserId(uid);
          LogDebug("由于返回值为空,只显示用户所在部门 parentIds :%1%", JoinedList(ids));
          const std::optional<std::string> branch = depts.GetDeptList(&ids, uid);
          if (depts.failed()) throw TreeQueryFailed();
          return replyEntry(userKey, syncId, branch, gzip, began);
        },
        hit);
    fresh = !hit;
  }
  if (!fresh) LogDebug("从缓存中取");
  if (gzip) {
    res.set_header("Content-Encoding", "gzip");
    SendBody(res, entry.body, fresh ? kGzipType : kJsonType);
  } else {
    SendBody(res, entry.body, kJsonType);
  }
}

}  // namespace WexBiz
}  // namespace TorvikServer
