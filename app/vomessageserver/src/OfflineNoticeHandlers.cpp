// 600 (the pending notices of the requester's platform) and 604 (one of
// them acknowledged). A notice of a message is handed out only once the
// message has its rows.
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "MessageHandlers.h"
#include "MsgSettings.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

namespace {

// A notice to deliver, and the message it announces when it is a stored
// message's (800 of a one-to-one or mass message, 804 of a group message).
struct Pending {
  WexCommon::NoticeFile file;
  WexCommon::StoredNotice notice;
  std::string msgId, month;  // month empty for a group message
  bool ofMessage = false;
};

}  // namespace

std::vector<WexCommon::StoredNotice> MsgGOMHandler::deliverable(const WexCommon::MessageStore& store,
                                                                const std::string& ssid, const std::string& platform) {
  std::vector<Pending> pending;
  std::map<std::string, std::vector<std::string>> byMonth;
  std::vector<std::string> groupIds;
  for (WexCommon::NoticeFile& file : store.ListNoticeFiles(ssid, getProperty("_userid_"), platform)) {
    Pending p;
    if (!store.LoadNotifyMsg(file.path, p.notice)) continue;
    p.file = std::move(file);
    const auto& params = p.notice.params;
    if (p.notice.command == 800) {
      p.ofMessage = true;
      p.msgId = params.empty() ? std::string() : params[0];
      p.month = MessageDB::MonthOf(params.size() > 4 ? WexCommon::ParseLeadingInt(params[4]) : 0);
      byMonth[p.month].push_back(p.msgId);
    } else if (p.notice.command == 804) {
      p.ofMessage = true;
      p.msgId = params.size() > 2 ? params[2] : std::string();
      groupIds.push_back(p.msgId);
    }
    pending.push_back(std::move(p));
  }
  // A notice is written before its message's rows, which make the message
  // (files first, then the commit that acknowledges them): one whose
  // message has no row is of a send not kept yet, or never, and is not
  // handed out. Where the rows could not be asked, the notices wait.
  std::set<std::string> kept;
  std::set<std::string> unknownMonths;
  for (const auto& month : byMonth)
    if (!messageDB().KeptMsgIds(ssid, month.first, month.second, kept)) unknownMonths.insert(month.first);
  const bool groupsKnown = groupIds.empty() || messageDB().KeptGroupMsgIds(ssid, groupIds, kept);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<WexCommon::StoredNotice> out;
  for (Pending& p : pending) {
    if (!p.ofMessage) {
      out.push_back(std::move(p.notice));
      continue;
    }
    if (p.month.empty() ? !groupsKnown : unknownMonths.count(p.month) > 0) continue;
    if (kept.count(WexCommon::ToUpperCopy(p.msgId))) {
      out.push_back(std::move(p.notice));
      continue;
    }
    if (now - p.file.writtenAt >= MsgSettings::instance().orphanNoticeSeconds && store.RemoveNoticeFile(p.file))
      utils_->writeLog(WexUtils::WARN, "MsgGOMHandler: notice %1% of a message never kept is removed", p.file.path);
  }
  if (!unknownMonths.empty() || !groupsKnown)
    utils_->writeLog(WexUtils::WARN, "MsgGOMHandler: the rows of tenant %1% did not answer; its notices of messages wait",
                     ssid);
  return out;
}

void MsgGOMHandler::HandleBody() {
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const std::string deviceType = getProperty("_platform_");
  const WexCommon::MessageStore store = messageStore();
  // Every file is read before the count goes out, so the count is the
  // number of notices that follow.
  std::vector<WexCommon::StoredNotice> notices = deliverable(store, ssid, WexCommon::platformOfDeviceType(deviceType));
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(std::to_string(notices.size()));
  sendResponse();
  const std::string ssidUpper = WexCommon::ToUpperCopy(ssid);
  const std::string userUpper = WexCommon::ToUpperCopy(userId);
  for (WexCommon::StoredNotice& notice : notices) {
    resetResponse();
    setCommand(notice.command);
    setErrorFlag(request_buffer_->flag_);
    setSequence(request_buffer_->sequence_);
    response_buffer_->params_ = std::move(notice.params);
    response_buffer_->headers_ = std::move(notice.headers);
    setContent(notice.body);
    setProperty("_ssid_", ssidUpper);
    setProperty("_userid_", userUpper);
    setProperty("_platform_", deviceType);
    sendResponse();
  }
}

void ACKHandler::HandleBody() {
  const std::string name = getParam(0);
  if (!WexCommon::IsPlainName(name)) {
    sendErrorReply(201);
    return;
  }
  DeleteNotifyMsg(getProperty("_ssid_"), getProperty("_userid_"), name,
                  WexCommon::platformOfDeviceType(getProperty("_platform_")));
  resetResponse();
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
  addParam(name);
  sendResponse();
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
