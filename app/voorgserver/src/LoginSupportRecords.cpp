// The small stores of the login path: QR scan codes (in memory), SMS
// verification codes (IM_SMSCode), the monthly login log (im_log_YYYYMM,
// created on demand), single-column writes to hs_user, and the device of a
// cached user. Passwords and codes go into statements only, never into the
// log.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "DirectoryPeriods.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::SqlQuoted;

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

// server_config bit 0x2: the tenant keeps a login log.
constexpr int64_t kLoginLogFlag = 0x2;

// The same 32-bit seconds as the stored creation times, so the age of a scan code is a plain
// difference of two int32_t values.
int32_t nowSeconds() { return static_cast<int32_t>(directoryNowSeconds()); }

int32_t scanCodeMaxAge() { return static_cast<int32_t>(directoryPeriods().scanCodeMaxAge.count()); }

// Four random bytes from the kernel's CSPRNG.
uint32_t randomWord() {
  uint32_t word = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&word);
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked, or be interrupted by a signal before it gives any.
  // The loop goes on from what it has: after three bytes it asks for one more.
  while (got < sizeof(word)) {
    const ssize_t n = ::getrandom(bytes + got, sizeof(word) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A code that could be guessed must not be sent.
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  return word;
}

}  // namespace

// ---- QR scan codes ----------------------------------------------------------------------------------

void UserMgr::AddScanCode(const std::string& code, int32_t created) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry alone, so adding a code a second time keeps the first
  // creation time and does not lengthen its life.
  scanCodes_.emplace(code, created);
}

// Only looks and leaves the code in place. 0 stands for an unknown code, so a code stored with
// time 0 could not be told from a missing one.
int32_t UserMgr::GetScanCodeTime(const std::string& code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = scanCodes_.find(code);
  return found == scanCodes_.end() ? 0 : found->second;
}

void UserMgr::RemoveScanCode(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  scanCodes_.erase(code);
}

// Lookup and removal happen under one lock, so of two callers with the same code only one gets its
// time and the other gets 0. GetScanCodeTime followed by RemoveScanCode would let both see it.
int32_t UserMgr::TakeScanCode(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = scanCodes_.find(code);
  if (found == scanCodes_.end()) return 0;
  const int32_t created = found->second;
  scanCodes_.erase(found);
  return created;
}

// Uses the code up whatever the answer is: one that turns out too old is gone as well. With a
// maximum age of 60, a code created at 1000 is confirmed at 1060 and refused at 1061.
bool UserMgr::ConfirmScanCode(const std::string& code) {
  const int32_t created = TakeScanCode(code);
  // An unknown code reads 0, which no present time is near.
  return created != 0 && nowSeconds() - created <= scanCodeMaxAge();
}

// Drops a code only when its age is above the maximum, the exact opposite of the test in
// ConfirmScanCode, so no code is swept away that could still be confirmed. The two tests have to
// be changed together.
void UserMgr::CheckScanCodeTimeout() {
  const int32_t now = nowSeconds();
  const int32_t maxAge = scanCodeMaxAge();
  std::size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = scanCodes_.begin(); it != scanCodes_.end();) {
      if (now - it->second > maxAge) {
        // erase makes the iterator invalid and returns the next one, so the loop steps forward
        // only in the other branch.
        it = scanCodes_.erase(it);
        ++dropped;
      } else {
        ++it;
      }
    }
  }
  if (dropped > 0) utils().writeLog(WexUtils::DEBUG, "CheckScanCodeTimeout: %1% scan codes dropped", dropped);
}

// ---- SMS codes -----------------------------------------------------------------------------------------

void UserMgr::CheckSMSCodeTimeout(int32_t loginCodeValidity) {
  // The tenant pointers are copied under the lock and walked after it is released, so that
  // sweeping each tenant's codes does not hold up the other users of mutex_.
  std::vector<UserListItemPtr> tenants;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : tenants_) tenants.push_back(entry.second);
  }
  const int64_t now = directoryNowMicros();
  std::size_t dropped = 0;
  for (const auto& tenant : tenants) dropped += tenant->DropExpiredSMSCodes(now, loginCodeValidity);
  if (dropped > 0) utils().writeLog(WexUtils::DEBUG, "CheckSMSCodeTimeout: %1% SMS codes dropped", dropped);
}

// Gives six digits with leading zeros kept: the word 7000042 becomes "000042". The word 4294000123
// lies above the limit and is drawn again; taking it would make the codes below 967296 slightly
// likelier than the rest. That happens for about one word in 4400. A failing random source leaves
// through the exception of randomWord, without a code.
std::string UserMgr::GenSMSCode() {
  // Rejection keeps every code equally likely: 4294000000 is the largest
  // multiple of a million a 32-bit word holds.
  constexpr uint32_t kCodes = 1000000;
  constexpr uint32_t kLimit = 4294000000u;
  uint32_t word = randomWord();
  while (word >= kLimit) word = randomWord();
  char text[8];
  std::snprintf(text, sizeof(text), "%06u", static_cast<unsigned>(word % kCodes));
  return text;
}

// Keeps one row for each tenant and number. An existing row gets the new code, validity and time
// but keeps its GID, so rowId is used only for an insert.
bool UserMgr::SaveSMSCodeDB(const std::string& ssid, const std::string& rowId, const std::string& mobile,
                            const std::string& code, uint32_t validitySeconds, const std::string& createTime) {
  // This tenant's row of the number: another tenant's row of the same
  // number must neither be changed nor stop this one being written.
  const std::string thisRow = " WHERE USER_SAASID = " + SqlQuoted(ssid) + " AND USER_MOBILE = " + SqlQuoted(mobile);
  DBIO::Rows rows;
  // A failed read must not pass for "no row": going on to the insert could add a second row for
  // the same number.
  if (!db().SelectData(ssid, "SELECT GID FROM IM_SMSCode" + thisRow, rows)) return false;
  if (!rows.empty())
    return db().UpdateData(ssid, "UPDATE IM_SMSCode SET VERY_CODE = " + SqlQuoted(code) +
                                     ", VERY_TIMESPAN = " + std::to_string(validitySeconds) +
                                     ", CREATE_DATE = " + SqlQuoted(createTime) + thisRow);
  return db().InsertData(ssid,
                         "INSERT INTO IM_SMSCode (GID, USER_SAASID, VERY_CODE, USER_MOBILE, VERY_TIMESPAN, "
                         "CREATE_DATE) VALUES (" +
                             SqlQuoted(rowId) + ", " + SqlQuoted(ssid) + ", " + SqlQuoted(code) + ", " +
                             SqlQuoted(mobile) + ", " + std::to_string(validitySeconds) + ", " +
                             SqlQuoted(createTime) + ")");
}

// ---- the login log ---------------------------------------------------------------------------------------

std::string UserMgr::GetLoginLogTableName(const std::string& micros) {
  // Division rounds toward zero, hence the correction: -1 gives quotient 0 and remainder -1, so
  // second -1 and the table im_log_196912. Without it the result would be second 0 and
  // im_log_197001.
  const int64_t us = WexCommon::ParseLeadingInt(micros);
  // Whole seconds, rounded down also before 1970.
  const std::time_t seconds = static_cast<std::time_t>(us / 1000000 - (us % 1000000 < 0 ? 1 : 0));
  std::tm utc{};
  // UTC, so the change of month does not depend on the time zone of the server. gmtime_r writes
  // into the caller's struct, where gmtime would share one between threads.
  gmtime_r(&seconds, &utc);
  char name[32];
  std::snprintf(name, sizeof(name), "im_log_%04d%02d", utc.tm_year + 1900, utc.tm_mon + 1);
  return name;
}

// Returns false without writing when the tenant is unknown or keeps no login log, so false alone
// does not mean a database failure.
bool UserMgr::AddLoginLogDB(const std::string& ssid, const std::string& userId, const std::string& userName,
                            int32_t /*platform*/, uint32_t action, const std::string& mac, const std::string& ip) {
  const auto saas = sys().GetSysSaasItem(ssid);
  if (!saas || !(saas->GetServerConfig() & kLoginLogFlag)) return false;
  const std::string logId = WexCommon::ToUpperCopy(utils().randUuidToString());
  // Read once for both the table name and LOG_CREATE_DATE. With two readings, an entry made at the
  // turn of a month could land in the table of the wrong one.
  const std::string now = std::to_string(directoryNowMicros());
  const std::string table = GetLoginLogTableName(now);
  const std::string insert =
      "INSERT INTO " + table +
      " (LOG_ID, USER_ID, USER_NAME, LOG_ACTION, LOG_CREATE_DATE, LOG_MAC, LOG_IP, LOG_STATUS) VALUES (" +
      SqlQuoted(logId) + ", " + SqlQuoted(userId) + ", " + SqlQuoted(userName) + ", " + std::to_string(action) +
      ", " + now + ", " + SqlQuoted(mac) + ", " + SqlQuoted(ip) + ", 1)";
  int32_t code = kDbOk;
  const bool inserted = db().TryInsertData(ssid, insert, code);
  // The first entry of a month finds no table yet. Nothing was stored then, so the same statement,
  // with the same LOG_ID, can run again once the table exists.
  if (code == kDbNoSuchTable) return db().CreateLogTable(ssid, table) && db().InsertData(ssid, insert);
  return inserted && code == kDbOk;
}

// ---- single columns of hs_user ------------------------------------------------------------------------------

bool UserMgr::UpdateUserStatusDB(const std::string& ssid, const std::string& userId, uint32_t status,
                                 int64_t modifyDate) {
  // Status and modify date change in one statement, so nobody reads the row with the new status
  // and the old date.
  return db().UpdateData(ssid, "UPDATE hs_user SET USER_STATUS = " + std::to_string(status) +
                                   ", USER_MODIFY_DATE = " + SqlQuoted(std::to_string(modifyDate)) +
                                   " WHERE USER_ID = " + SqlQuoted(userId));
}

// Writes the row only; the cached record is left to the caller, or to UpdateCacheUserDevice.
bool UserMgr::UpdateUserDeviceDB(const std::string& ssid, const std::string& userId, const std::string& device) {
  return db().UpdateData(ssid, "UPDATE hs_user SET USER_DEVICE = " + SqlQuoted(device) + " WHERE USER_ID = " +
                                   SqlQuoted(userId));
}

// The password and its type belong together, since the password check is given both as a pair, so
// one statement changes them. CHANGE_PWD goes back to 0 in the same step.
bool UserMgr::UpdateUserPwdDB(const std::string& ssid, const std::string& userId, uint32_t pwdType,
                              const std::string& pwd) {
  return db().UpdateData(ssid, "UPDATE hs_user SET USER_PWD = " + SqlQuoted(pwd) + ", USER_PWD_TYPE = " +
                                   SqlQuoted(std::to_string(pwdType)) + ", CHANGE_PWD = '0' WHERE USER_ID = " +
                                   SqlQuoted(userId));
}

bool UserMgr::UpdateUserModfiyDateDB(const std::string& ssid, const std::string& userId, int64_t modifyDate) {
  if (ssid.empty() || userId.empty()) {
    utils().writeLog(WexUtils::ERROR, "UpdateUserModfiyDateDB: strSSID or strUserID empty,strSSID=%1%,strUserID=%2%",
                     ssid, userId);
    return false;
  }
  return db().UpdateData(ssid, "UPDATE hs_user SET USER_MODIFY_DATE = " + SqlQuoted(std::to_string(modifyDate)) +
                                   " WHERE USER_ID = " + SqlQuoted(userId));
}

// The maintenance lock covers fetching, changing and putting back, so no other holder of that lock
// can change the record in between and have its edit overwritten.
bool UserMgr::UpdateCacheUserDevice(const std::string& ssid, const std::string& userId, const std::string& device) {
  if (ssid.empty() || userId.empty()) return false;
  const auto maintenance = LockMaintenance(ssid);
  const auto tenant = GetUserListItem(ssid);
  const UserItemPtr user = tenant ? tenant->GetUserItem(userId, true) : UserItemPtr();
  if (!user) return false;
  user->SetDevice(device);
  tenant->AddUserItem(user);
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
