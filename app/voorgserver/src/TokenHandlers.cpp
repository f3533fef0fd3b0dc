/*
 * Issues two kinds of token. GetAccessToken checks a verification type and password, stores a new
 * token with its expiry in hs_app_center and answers with one fixed set of properties, in which
 * error and errorDesc tell the outcome. GetLgTokenHandler gives the asking user a login token,
 * keeps the plain text in the tenant's user list and sends it enciphered; its failures go out
 * through ReplyError instead.
 */
#include "TokenHandlers.h"

#include "OrgSettings.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/SecretsEqual.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::SqlQuoted;

namespace {

// The decimal digits at the start (after blanks); 0 when there are none.
uint64_t leadingUnsigned(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so n is at most 1048576 before the next multiplication and cannot
    // overflow. The cut-off value is still far above 1023 and is refused by the range check in
    // Work.
    if (n > 1u << 20) break;  // far past every valid value
  }
  return n;
}

}  // namespace

void GetAccessToken::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  utils_->writeLog(WexUtils::INFO, "GetAccessToken");
  OrgHandler::HandleMessage(request);
}

void GetAccessToken::Work() {
  const uint64_t verifyType = leadingUnsigned(getProperty("verifyType"));
  // The type is a set of ten bits, 1 to 1023. Bit 0 asks for the password check; the other nine
  // are refused below, so only type 1 can lead to a token. Type 3 has its password checked first
  // and is then refused.
  if (verifyType < 1 || verifyType > 1023) {
    error_ = 1;
    errorDesc_ = "Invliad verify type";
  } else if (verifyType & 1) {
    std::string password = getProperty("verifyData");
    const std::size_t bar = password.find('|');
    // Only the text before the first bar counts: "abc|xyz" is compared as "abc".
    if (bar != std::string::npos) password.resize(bar);
    const std::string& expected = org().accessTokenPassword;
    // No password configured refuses every request.
    if (expected.empty() || !WexUtils::secretsEqual(password, expected)) {
      error_ = 1;
      errorDesc_ = "ACCESS_TOKEN_VER_PASSWORD Invliad verify data";
    }
  }
  if (error_ == 0 && (verifyType & 0x3FE)) {
    error_ = 1;
    errorDesc_ = "ACCESS_TOKEN_VER_MAC un support";
  }
  // The reply goes out on success and failure alike; issue may itself record an error that reply
  // then reports.
  if (error_ == 0) issue();
  reply();
}

void GetAccessToken::issue() {
  const std::string ssid = getProperty("_ssid_");
  const std::string appId = getParam(1);
  DBIO::Rows rows;
  // An unknown login and a failed query both leave this false and end in the same database error.
  // The check on rows[0] makes rows[0][0] valid in the insert, which is skipped when nothing was
  // found.
  const bool found =
      db().SelectData(ssid, "SELECT USER_ID FROM HS_USER WHERE USER_LOGIN = " + SqlQuoted(appId), rows) &&
      !rows.empty() && !rows[0].empty();
  const std::string token = utils_->randUuidToString();
  const int64_t expiry = utils_->DateTimeSeconds() + kLifetimeSeconds;
  // A token goes out only once its row is written: one never stored would
  // be refused by everyone who checks it.
  if (!found || !db().InsertData(ssid, "INSERT INTO hs_app_center (token, uid, app_id, expired_time, client_type) "
                                       "VALUES (" +
                                           SqlQuoted(token) + ", " + SqlQuoted(rows[0][0]) + ", " +
                                           SqlQuoted(appId) + ", " + std::to_string(expiry) + ", " +
                                           SqlQuoted(getProperty("_platform_")) + ")")) {
    error_ = 1;
    errorDesc_ = "Access database error";
    return;
  }
  token_ = token;
  expiry_ = expiry;
}

void GetAccessToken::reply() {
  resetResponse();
  beginReply();
  setProperty("accessToken", token_);
  setProperty("appID", getParam(1));
  setProperty("expirTime", std::to_string(expiry_));
  setPropertyInt("error", error_);
  setProperty("errorDesc", errorDesc_);
  sendResponse();
}

void GetLgTokenHandler::Work() {
  if (paramCount() < 2) {
    ReplyError(220);
    return;
  }
  const std::string ssid = getParam(0);
  const std::string userId = getParam(1);
  // Only for the asking user himself: another user's token would log in as
  // that user.
  if (WexCommon::CompareNoCase(ssid, getProperty("_ssid_")) != 0 ||
      WexCommon::CompareNoCase(userId, getProperty("_userid_")) != 0) {
    ReplyError(201);
    return;
  }
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  if (!tenant) {
    ReplyError(201);
    return;
  }
  const std::string token = utils_->randUuidToString();
  // Encrypt changes its argument in place, so it works on a copy and the plain token remains for
  // SetLgToken.
  std::string enciphered = token;
  const std::string key = org().cipherKey();
  utils_->encrypt(enciphered, key.c_str());
  // The token kept is the token handed out.
  tenant->SetLgToken(userId, token);
  beginReply();
  // The reply's parameters are positional: tenant, user, then the enciphered token.
  addParam(ssid);
  addParam(userId);
  addParam(enciphered);
  sendResponse();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
