// 640, a message taken back by its sender: its pending notices, cache
// record and message file go, its row is marked revoked, and the sender's
// other platforms and every receiver get notice 820. Only the files of that
// message go: a file under its name is checked to be its (its sender, its
// id, no group), so another message's or a command's file of the same
// name stays.

#include "MessageHandlers.h"
#include "MsgFiles.h"
#include "MsgSettings.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexCommon::CompareNoCase;

namespace {

constexpr int32_t kRevoked = 0;
constexpr int32_t kNotTheSender = -1;
constexpr int32_t kNotFound = -2;

}  // namespace

void MsgRevokeHandler::HandleBody() {
  msg_id_ = getProperty("msgid");
  ssid_ = getProperty("_ssid_");
  user_id_ = getProperty("_userid_");
  data_path_ = getProperty("datapath");
  send_date_ = getProperty("senddate");
  if (send_date_.empty()) {
    send_date_ = std::to_string(utils_->DateTimeMsecs());
    utils_->writeLog(WexUtils::WARN, "MsgRevokeHandler::HandleMsgRevoke: send_date empty!");
  }
  if (msg_id_.empty()) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::ERROR,
                     "MsgRevokeHandler::HandleMsgRevoke: msg_id_ or data_path_ empty,"
                     "msg_id_=%1%, ssid_=%2%, user_id_=%3%, data_path_=%4%, send_date_=%5%!",
                     msg_id_, ssid_, user_id_, data_path_, send_date_);
    return;
  }
  int64_t headerSendDate = 0;
  if (!WexCommon::IsPlainName(msg_id_) || !readSendDate(send_date_, headerSendDate) ||
      (!data_path_.empty() && !isRequestersFolder(data_path_))) {
    sendErrorReply(201);
    return;
  }

  // The message as its send left it: the cache record while it names the
  // receivers, else the month's tables (the header's date picks the month).
  std::vector<std::string> receivers;
  std::string sender, storedSendDate;
  const MsgDataCachePtr cached = dataCache().GetMsgDataCache(ssid_, msg_id_);
  if (cached && !cached->receivers.empty()) {
    // Its files bear the id as it was sent.
    msg_id_ = cached->msgId;
    receivers = utils_->splitString(cached->receivers, "|");
    sender = cached->senderId;
    storedSendDate = cached->sendDate;
  } else if (!messageDB().GetMsgInfo(ssid_, MessageDB::MonthOf(headerSendDate), msg_id_, receivers, sender,
                                     &storedSendDate)) {
    utils_->writeLog(WexUtils::WARN, "MsgRevokeHandler::GetMsgInfo error!");
    sendErrorReply(501);
    return;
  }
  if (receivers.empty() || sender.empty()) {
    utils_->writeLog(WexUtils::ERROR,
                     "MsgRevokeHandler REVOKE_STATUS_FILE_NOT_EXISTS msg_id_ = %1%, user_id_ = %2%, "
                     "sender_id_from_db = %3%",
                     msg_id_, user_id_, sender);
    SendRevokeReply(kNotFound);
    return;
  }
  // The window counts from the send the server recorded, not from what
  // the request claims.
  const int64_t sentAt = WexCommon::ParseLeadingInt(storedSendDate);
  const int64_t windowMicros = static_cast<int64_t>(MsgSettings::instance().revokeWindow.count()) * 1000;
  if (utils_->DateTimeMsecs() - sentAt > windowMicros) {
    utils_->writeLog(WexUtils::ERROR, "MsgRevokeHandler::HandleMsgRevoke Over date");
    sendErrorReply(912);
    return;
  }
  if (CompareNoCase(sender, user_id_) != 0) {
    utils_->writeLog(WexUtils::ERROR,
                     "MsgRevokeHandler REVOKE_STATUS_NOT_PERFORMED msg_id_ = %1%, user_id_ = %2%, "
                     "sender_id_from_db = %3%",
                     msg_id_, user_id_, sender);
    SendRevokeReply(kNotTheSender);
    return;
  }

  // The file lies in the folder of its send's day.
  if (data_path_.empty()) data_path_ = MessageFolderOfSendDate(ssid_, sentAt);
  const std::string month = MessageDB::MonthOf(sentAt);
  // A send not yet in the storing stage finds the mark and leaves the
  // message out; one in it is withdrawn and waited for, so its files and
  // notices, if any went, come before what follows here.
  storeStage().withdraw(ssid_, msg_id_);
  messageDB().GetMsgAttachmentGuid(ssid_, month, msg_id_, fguid_);
  DeleteMsgNotify(receivers, sender);
  messageDB().SetMsgStatus(ssid_, month, msg_id_, 1);
  dataCache().RemoveMsgDataCache(ssid_, msg_id_);
  const WexCommon::MessageStore store = messageStore();
  const std::string file = store.MsgFilePath(data_path_, msg_id_);
  const std::string tenant = ssid_;
  const WexCommon::StoreRemoval removed =
      store.RemoveMsgFileOf(data_path_, msg_id_, [&](const WexCommon::MsgHeaders& h) {
        const std::string senderTenant = getPropertyOf(h, "senderssid");
        return getPropertyOf(h, "groupid").empty() && CompareNoCase(getPropertyOf(h, "senderid"), sender) == 0 &&
               (senderTenant.empty() || CompareNoCase(senderTenant, tenant) == 0);
      });
  logRemoval(removed, file);
  SendRevokeReply(kRevoked);
  NotifySenderPlatforms();
  NotifyReceivers(receivers);
}

void MsgRevokeHandler::logRemoval(WexCommon::StoreRemoval removal, const std::string& path) const {
  switch (removal) {
    case WexCommon::StoreRemoval::Removed: return;
    case WexCommon::StoreRemoval::Missing:
      utils_->writeLog(WexUtils::WARN, "MsgRevokeHandler::DeleteFile_IM: file is not exists, file_path=%1%!", path);
      return;
    case WexCommon::StoreRemoval::Another:
      utils_->writeLog(WexUtils::WARN, "MsgRevokeHandler::DeleteFile_IM: %1% is not of message %2%; it is kept", path,
                       msg_id_);
      return;
    case WexCommon::StoreRemoval::Failed:
      utils_->writeLog(WexUtils::ERROR, "MsgRevokeHandler::DeleteFile_IM: catch, file_path=%1%, e.what=%2%!", path,
                       std::string("not removed"));
      return;
  }
}

bool MsgRevokeHandler::DeleteMsgNotify(const std::vector<std::string>& receivers, const std::string& sender) {
  const WexCommon::MessageStore store = messageStore();
  const std::string id = msg_id_;
  // The message's own notice: the new-message notice of its sender.
  const WexCommon::SameNotice ofMessage = [&](const WexCommon::StoredNotice& n) {
    return n.command == 800 && n.params.size() > 1 && CompareNoCase(n.params[0], id) == 0 &&
           CompareNoCase(n.params[1], sender) == 0;
  };
  bool all = true;
  auto remove = [&](const std::string& user, const char* platform) {
    const std::string folder = WexCommon::NoticeFolder(store.dataPath(), ssid_, user, platform);
    if (folder.empty()) return;
    const WexCommon::StoreRemoval removal = store.RemoveNotifyMsgOf(ssid_, user, id, platform, ofMessage);
    logRemoval(removal, folder + "/" + id + ".nte");
    if (removal != WexCommon::StoreRemoval::Failed) return;
    // One that cannot go costs the others nothing.
    all = false;
    utils_->writeLog(WexUtils::ERROR, "MsgRevokeHandler::DeleteMsgNotify: DeleteFile_IM error data_dir=%1%, msg_id=%2%!",
                     store.dataPath(), id);
  };
  for (const char* platform : {"pc", "mob"}) {
    for (const std::string& entry : receivers) {
      const std::string user = entryUserId(entry);
      if (!user.empty()) remove(user, platform);
    }
  }
  for (const char* platform : {"pc", "mob"}) remove(sender, platform);
  return all;
}

void MsgRevokeHandler::SendRevokeReply(int32_t status) {
  resetResponse();
  setCommand(request_buffer_->command_);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParamInt(status);
  addParam(std::to_string(utils_->DateTimeMsecs()));
  setProperty("fguid", fguid_);
  sendResponse();
}

void MsgRevokeHandler::BuildRevokeNotice() {
  resetResponse();
  setCommand(820);
  setErrorFlag(request_buffer_->flag_);
  setSequence(request_buffer_->sequence_);
  addParam(ssid_);
  addParam(user_id_);
  addParam(std::to_string(utils_->DateTimeMsecs()));
  const std::string requested = getProperty("FGUID");
  setProperty("FGUID", requested.empty() ? fguid_ : requested);
  setProperty("MsgID", msg_id_);
  setPropertyInt("Platform", static_cast<int32_t>(getPropertyInt("_platform_")));
}

void MsgRevokeHandler::NotifySenderPlatforms() {
  BuildRevokeNotice();
  setProperty("_ssid_", ssid_);
  setProperty("_userid_", user_id_);
  setProperty("_platform_", "");
  setPropertyInt("_resource_type_",
                 WexCommon::otherPlatformsMask(WexCommon::platformOfDeviceType(getProperty("_platform_"))));
  sendToServer("2");
}

void MsgRevokeHandler::NotifyReceivers(const std::vector<std::string>& receivers) {
  for (const std::string& entry : receivers) {
    const std::string user = entryUserId(entry);
    if (user.empty()) continue;
    BuildRevokeNotice();
    setProperty("_ssid_", ssid_);
    setProperty("_userid_", user);
    setProperty("_platform_", "");
    setPropertyInt("_resource_type_", WexCommon::kPcBit | WexCommon::kMobBit);
    sendToServer("2");
  }
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
