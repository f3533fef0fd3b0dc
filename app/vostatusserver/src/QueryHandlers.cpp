/*
 * Answers count, list and status queries by reading the user registry and formatting what it
 * returns. Each handler first passes acceptRequest and stops without a reply of its own when that
 * declines. Most then call startReply, which resets the response, so parameters, headers and body
 * must be added after it and before sendReply. GetUsersStatusHandler builds its frame by hand
 * instead, because its command and its destination depend on who asks. Tenant queries go through
 * requestTenant, which ties a login server's users to their own tenant.
 */
#include "QueryHandlers.h"

#include <algorithm>
#include <cstdlib>

#include "StatusLists.h"
#include "UserDataCacheMgr.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

using WexNetIO::RequestBufferPtr;

namespace {

// Users-status lists of this size or more travel compressed.
constexpr std::size_t kZipFrom = 4001;

// Text without a leading number gives 0, so a kind that is no number is served as kind 0.
int64_t number(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

// For a login server's user of tenant "7", parameter "" or "7" gives "7" and "8" gives false. The
// comparison ignores letter case, and the result takes the spelling of _ssid_. After false,
// tenantId still holds the refused parameter, so callers must answer with an error and not use it.
bool requestTenant(const StatusHandlerBase& handler, std::string& tenantId) {
  tenantId = handler.getParam(0);
  if (handler.requestServerType() != kLoginServerType) return true;
  const std::string own = handler.getProperty("_ssid_");
  if (!tenantId.empty() &&
      WexUtils::Utils::instance().compareNoCase(tenantId, own) != 0)
    return false;
  tenantId = own;
  return true;
}

void CCLHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  startReply();
  // Must follow startReply, which sets the request's own sequence; this reply carries a fresh one
  // instead.
  setSequence(WexCommon::nextSequence());
  sendReply();
}

void GetSSIDUserCount::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  std::string tenantId;
  if (!requestTenant(*this, tenantId)) {
    sendErrorReply(201);
    return;
  }
  startReply();
  // Echoes the parameter as it was sent, not the resolved tenant: a login server's user who left
  // it empty gets it back empty, with the count of the user's own tenant.
  addParam(getParam(0));
  addParam(std::to_string(UserDataCacheMgr::instance().CountSSIDUsers(tenantId)));
  addParam("0");
  sendReply();
}

void GetLoginServerUserCount::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const std::string server = getParam(0);
  startReply();
  addParam(server);
  addParam(std::to_string(UserDataCacheMgr::instance().CountLoginServerUsers(server)));
  sendReply();
}

void GetAllUserCount::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  startReply();
  addParam(std::to_string(UserDataCacheMgr::instance().CountAllUsers()));
  addParam("0");
  sendReply();
}

void VerifyTokenHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // No tokens are kept here: every token counts as not verified.
  startReply();
  addParam("2");
  sendReply();
}

namespace {

// The reply of 121 and 122 after its first three parameters: the last
// position, the list and its length.
void finishUserInfo(StatusHandlerBase& h, int64_t kind, int64_t last,
                    const std::vector<UserDataCache>& users) {
  h.addParam(std::to_string(last));
  // Only kind 0 carries the list; another kind gets an empty body of length 0, while the position
  // and count parameters are filled as usual.
  const std::string body = kind == 0 ? onlineUserList(users) : std::string();
  h.setContentLength(static_cast<int64_t>(body.size()));
  h.setContent(body);
  h.sendReply();
}

}  // namespace

namespace {

// 121 (tenant, kind, count) and 122 (tenant, kind, start, end): the users
// of positions start to end and the reply's third parameter and last
// position.
void answerUserInfo(StatusHandlerBase& h, bool range) {
  const auto& params = h.request()->params_;
  std::string tenantId;
  // The size test comes first, so the indexing below stays in range: params[3] is read only for
  // 122, which needs four parameters.
  if (params.size() < (range ? 4u : 3u) || !requestTenant(h, tenantId)) {
    h.sendErrorReply(201);
    return;
  }
  UserDataCacheMgr& registry = UserDataCacheMgr::instance();
  const int64_t kind = number(params[1]);
  const int64_t start = range ? number(params[2]) : 0;
  const int64_t end = number(params[range ? 3 : 2]);
  const std::vector<UserDataCache> users = registry.GetSSIDUserRange(tenantId, start, end);
  h.startReply();
  h.addParam(params[0]);
  h.addParam(std::to_string(kind));
  // 122 gets its start position back, whereas 121 gets the tenant's total count, which can be
  // larger than the list returned.
  h.addParam(std::to_string(range ? start : static_cast<int64_t>(registry.CountSSIDUsers(tenantId))));
  // The last position follows the users actually found: start 10, end 19 and 4 users give min(13,
  // 19) = 13. With no users it is start - 1, so -1 for 121.
  finishUserInfo(h, kind, std::min(start + static_cast<int64_t>(users.size()) - 1, end), users);
}

}  // namespace

void GetSSIDUserInfoHandler::HandleMessage(const RequestBufferPtr& request) {
  if (acceptRequest(request)) answerUserInfo(*this, false);
}

void GetSSIDUserInfoRangeHandler::HandleMessage(const RequestBufferPtr& request) {
  if (acceptRequest(request)) answerUserInfo(*this, true);
}

void GetMassReceiverHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (request->params_.empty()) {
    sendErrorReply(220);
    return;
  }
  if (utils_->compareNoCase(request->params_[0], "Wex_Online") != 0) {
    sendErrorReply(201);
    return;
  }
  // The tenant comes from the asking user's header alone; the parameter only selects the kind of
  // receivers.
  const std::string tenantId = getProperty("_ssid_");
  const std::string body =
      massReceiverList(UserDataCacheMgr::instance().GetSSIDUsers(tenantId), tenantId);
  startReply();
  addParam(request->params_[0]);
  setContentLength(static_cast<int64_t>(body.size()));
  setContent(body);
  sendReply();
}

void GetUsersStatusHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // Only the API server asks for the answer on its own link, naming the
  // tenant itself; every other asker gets it as notice 817 at the asking
  // user's login server, for the user's own tenant.
  const bool api =
      requestServerType() == kApiServerType && getProperty("wex_server_type") == "3";
  const std::string tenantId = api ? getParam(0) : getProperty("_ssid_");
  const std::string askerId = getProperty("_userid_");
  const std::string askerType = getProperty("_platform_");
  std::string ids = request->content_;
  if (getPropertyInt("DataZip") == 1) {
    std::string plain;
    // A body that cannot be unpacked counts as an empty list rather than an error, so the asker
    // still gets an answer.
    if (!utils_->UnCompress(ids, plain)) plain.clear();
    ids.swap(plain);
  }
  UserDataCacheMgr& registry = UserDataCacheMgr::instance();
  std::string text = "<l>";
  for (const std::string& entry : utils_->splitString(ids, ";")) {
    const std::string userId = userIdOfKey(entry);
    const UserDataCachePtr user = registry.GetUserDataCache(userId + "@" + tenantId);
    // Users without a record are left out, and userStatusElement adds nothing for one whose
    // sessions all have status "0". An asker therefore has to read a missing id as not online.
    if (user) text += userStatusElement(tenantId, userId, user.get());
  }
  text += "</l>";
  resetResponse();
  setCommand(api ? 772 : 817);
  setProperty("_ssid_", tenantId);
  setProperty("_userid_", askerId);
  setProperty("_platform_", askerType);
  std::string zipped;
  // The size tested includes the enclosing l tags. DataZip is set only when compression succeeded;
  // otherwise the plain text goes out without the header, so the receiver can tell the two apart.
  if (text.size() >= kZipFrom && utils_->Compress(text, zipped)) {
    setContent(zipped);
    setProperty("DataZip", "1");
  } else {
    setContent(text);
  }
  // Taken from the content as stored, so for a compressed list it is the compressed size.
  setContentLength(static_cast<int64_t>(response_buffer_->content_.size()));
  setErrorFlag(0);
  // Notice 817 also carries the request's sequence, unlike the notices built with newFrame.
  setSequence(request->sequence_);
  if (api) {
    sendReply();
    return;
  }
  // The notice needs the asker's own record to find the login server that holds a session of the
  // asking platform. Without the record or such a session nothing is sent, and no error goes back.
  const UserDataCachePtr asker = registry.GetUserDataCache(askerId + "@" + tenantId);
  if (!asker) return;
  sendToLoginServer(loginServerOfPlatform(asker.get(), platformOfDeviceType(askerType)),
                    response_buffer_);
}

void GetUserLoginInfoHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // The key is rebuilt from the bare id and the _ssid_ header, so the lookup stays within the
  // asking user's tenant.
  const std::string userId = userIdOfKey(getProperty("_userid_"));
  const LoginSummary summary = collectLoginInfo(
      UserDataCacheMgr::instance().GetLoginInfo(userId + "@" + getProperty("_ssid_")),
      getProperty("_platform_"));
  startReply();
  setProperty("Platform", summary.deviceTypes);
  setProperty("UserStatus", summary.statuses);
  setProperty("LastLogin", summary.times);
  sendReply();
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
