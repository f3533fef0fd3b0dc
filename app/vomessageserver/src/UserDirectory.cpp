/*
 * Looks users up in a table in memory first and asks the tenant's database only when the entry is
 * absent or expired. The mutex guards the table but is released during the query, so a slow
 * database does not hold up other lookups; two threads missing the same key may both query, and
 * the later result stays.
 */
#include "UserDirectory.h"

#include "common/DBManager.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOMessageServer {

UserDirectory& UserDirectory::instance() {
  static UserDirectory directory(WexCommon::DBManager::instance());
  return directory;
}

UserDirectory::UserDirectory(WexCommon::DBManager& db) : db_(&db) {}

DirectoryUser UserDirectory::lookup(const std::string& tenantId, const std::string& userId) {
  if (tenantId.empty() || userId.empty()) return DirectoryUser();
  // Ids are matched ignoring case, as the directory's collation does.
  const std::string key = WexCommon::ToUpperCopy(tenantId) + "\n" + WexCommon::ToUpperCopy(userId);
  // Taken before the query, so its duration counts against the entry: after a 2 second query a
  // found user stays 58 seconds.
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end() && found->second.until > now) return found->second.user;
  }
  DBIO::Rows rows;
  if (!db_->SelectData(tenantId,
                       "SELECT USER_NAME, USER_LOGIN FROM hs_user WHERE USER_ID = " +
                           WexCommon::SqlQuoted(userId) + " AND USER_STATUS = 1",
                       rows)) {
    DirectoryUser unknown;
    unknown.failed = true;
    return unknown;
  }
  DirectoryUser user;
  if (!rows.empty() && rows.front().size() >= 2) {
    user.found = true;
    user.name = rows.front()[0];
    user.login = rows.front()[1];
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A full table starts over: the answers are cheap to get again.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  // Also replaces an expired entry, which otherwise remains until the table is cleared.
  entries_[key] = Entry{user, now + (user.found ? kFoundFor : kMissingFor)};
  return user;
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
