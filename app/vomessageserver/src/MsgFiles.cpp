/*
 * Derives what is filed with a message from its request: the folder from the send date, the
 * headers from the request's own. The one-to-one form picks named headers, while the mass form
 * copies them all and then overwrites some.
 */
#include "MsgFiles.h"

#include <ctime>

#include "common/HandlerCommon.h"
#include "common/StorePaths.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexCommon::HandlerCommon;
using WexCommon::MsgHeaders;

namespace {

std::string header(const WexNetIO::RequestBuffer& request, const char* name) {
  return HandlerCommon::getPropertyOf(request.headers_, name);
}

std::string upper(std::string text) {
  WexCommon::ToUpperInPlace(text);
  return text;
}

}  // namespace

// Despite the method's name the value counts as microseconds, which is why the folder's date
// divides by 1000000.
std::string CurrentSendDate() { return std::to_string(WexUtils::Utils::instance().DateTimeMsecs()); }

std::string MessageFolderOfSendDate(const std::string& tenantId, int64_t sendDateMicros) {
  const std::time_t seconds = static_cast<std::time_t>(sendDateMicros / 1000000);
  std::tm utc{};
  char date[16] = "";
  // A time gmtime_r cannot convert gives an empty folder, and so does a year of five digits, whose
  // text has 9 characters instead of 8. For example, 86400000000 becomes 86400 seconds and the day
  // 19700102.
  if (!gmtime_r(&seconds, &utc) || std::strftime(date, sizeof date, "%Y%m%d", &utc) != 8) return std::string();
  return WexCommon::MessageFolder(tenantId, date);
}

MsgHeaders OneToOneMsgFileHeaders(const WexNetIO::RequestBuffer& request, const std::string& receiveUsers,
                                  const std::string& sendDate) {
  MsgHeaders h;
  for (const char* copied : {"content-length", "content-type", "extdata", "msgexttype", "msgflag", "msgtype",
                             "subject"})
    h[copied] = header(request, copied);
  // Without receivers in the file, requesterIsParty asks the message table about a user who is not
  // the sender.
  h["receive-users"] = header(request, "msgtype") == "3" ? std::string() : receiveUsers;
  h["senddate"] = sendDate;
  h["senderid"] = upper(header(request, "_userid_"));
  h["sendername"] = header(request, "_username_");
  h["senderssid"] = upper(header(request, "_ssid_"));
  return h;
}

MsgHeaders MassMsgFileHeaders(const WexNetIO::RequestBuffer& request, const std::string& receiveUsers,
                              const std::string& folder, const std::string& sendDate) {
  // The copy comes first so that the values set below replace those the request carried under the
  // same names.
  MsgHeaders h = request.headers_;
  // A message of this server names no group: its file is never taken for
  // a group message's in the store both servers share.
  h.erase("groupid");
  // Tenant and sender keep their case here, unlike in the one-to-one file; requesterIsParty
  // compares both without regard to case.
  h["senderssid"] = header(request, "_ssid_");
  h["senderid"] = header(request, "_userid_");
  h["sendername"] = header(request, "_username_");
  h["platform"] = std::string();
  h["receive-users"] = header(request, "msgtype") == "3" ? std::string() : receiveUsers;
  h["datapath"] = folder;
  h["senddate"] = sendDate;
  h["extdata"] = header(request, "extdata");
  return h;
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
