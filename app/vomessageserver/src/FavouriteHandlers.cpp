// Each user's favourite messages (hs_user_collectmsg): 610 adds one, 611
// lists them, 612 deletes one of the user's own.
#include <array>
#include <mutex>

#include "MessageHandlers.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

namespace {

// Counted in bytes of the content as getContent returns it, not in characters: 2048 bytes pass and
// 2049 are refused.
constexpr std::size_t kMaxFavouriteBytes = 2048;
// A user who already has 100 is refused with 720; at 99 the add still passes and makes the
// hundredth.
constexpr int32_t kMaxFavourites = 100;

// Adds of one user take turns, so the count they check stays true until
// their insert: two adds at 99 cannot both pass.
std::mutex& userTurn(const std::string& tenantId, const std::string& userId) {
  // The turns are a fixed set shared by hash, so nothing has to be added or removed as users come
  // and go. Two users whose keys fall on one mutex merely wait for each other.
  static std::array<std::mutex, 64> turns;
  // Both parts are folded, so "ab" and "AB" take the same turn.
  const std::string key = WexCommon::ToUpperCopy(tenantId) + "@" + WexCommon::ToUpperCopy(userId);
  return turns[std::hash<std::string>{}(key) % turns.size()];
}

}  // namespace

void MsgCollectHandler::HandleBody() {
  if (request_buffer_->params_.size() < 3) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::ERROR, "MsgCollectHandler: ERR_INVALID_PARAM!");
    return;
  }
  const std::string tenant = getProperty("_ssid_");
  const std::string user = getProperty("_userid_");
  const std::string id = utils_->randUuidToString();
  const std::string createDate = std::to_string(utils_->DateTimeMsecs());
  const std::string content = getContent();
  // Checked before the turn is taken, so an oversized text never makes another add wait.
  if (content.size() > kMaxFavouriteBytes) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::ERROR, "MsgCollectHandler: Content too Long!");
    return;
  }
  {
    // Held from the count through the insert and given back before the reply is built. Counting
    // outside this block would let two adds see the same number.
    std::lock_guard<std::mutex> turn(userTurn(tenant, user));
    if (messageDB().GetCollectMsgCount(tenant, user) >= kMaxFavourites) {
      sendErrorReply(720);
      utils_->writeLog(WexUtils::ERROR, "MsgCollectHandler: ERR_INVALID_OVERCOUNT!");
      return;
    }
    if (!messageDB().AddCollectMsg(tenant, id, user, getParam(0), getParam(1), content,
                                   getProperty("Content-Type"), createDate, getParam(2))) {
      sendErrorReply(501);
      utils_->writeLog(WexUtils::ERROR, "MsgCollectHandler: ERR_SERVER_DATABASE!");
      return;
    }
  }
  resetResponse();
  setCommand(request_buffer_->command_);
  // The reply carries the same id and date the row was stored with; 612 takes this id as its first
  // parameter.
  addParam(id);
  addParam(createDate);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
  sendResponse();
}

void MsgGetCollectHandler::HandleBody() {
  DBIO::Rows rows;
  if (!messageDB().GetCollectMsgs(getProperty("_ssid_"), getProperty("_userid_"), rows)) {
    sendErrorReply(501);
    utils_->writeLog(WexUtils::ERROR, "MsgCollectHandler: ERR_SERVER_DATABASE!");
    return;
  }
  std::string list = "<body>";
  for (const auto& row : rows) {
    // The seven columns come in the order GetCollectMsgs selects them: s1 to s6 are id, sender id,
    // sender name, content type, date and source, and row[6] is the content. A change to that
    // select must be made here too. No rows give "<body></body>".
    if (row.size() < 7) continue;
    list += "<m";
    static const char* const kAttributes[] = {"s1", "s2", "s3", "s4", "s5", "s6"};
    for (std::size_t i = 0; i < 6; ++i)
      WexCommon::AppendXmlAttribute(list, kAttributes[i], WexCommon::EscapeXml(row[i]));
    list += "><d>";
    list += WexCommon::CDataSection(row[6]);
    list += "</d></m>";
  }
  list += "</body>";
  resetResponse();
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setZippedContent(list);
  sendResponse();
}

void MsgDelCollectHandler::HandleBody() {
  if (request_buffer_->params_.empty()) {
    sendErrorReply(201);
    utils_->writeLog(WexUtils::ERROR, "MsgCollectHandler: ERR_INVALID_PARAM!");
    return;
  }
  // Only the requester's own favourite goes; another's id deletes nothing.
  if (!messageDB().DelCollectMsg(getProperty("_ssid_"), getProperty("_userid_"), getParam(0))) {
    sendErrorReply(501);
    utils_->writeLog(WexUtils::ERROR, "MsgCollectHandler: ERR_SERVER_DATABASE!");
    return;
  }
  resetResponse();
  setCommand(request_buffer_->command_);
  addParamInt(0);
  setSequence(request_buffer_->sequence_);
  sendResponse();
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
