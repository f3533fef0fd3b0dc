/*
 * Keeps a badge count and a position per user in a two-level map, tenant first and then user,
 * under one mutex. The public methods reach the map through two private helpers: writers use
 * record, which creates what is missing, and readers use find, which does not. The helpers do not
 * lock, so their results are to be used only while the caller holds the mutex.
 */
#include "UserPositionMgr.h"

#include "PushText.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VoPushServer {

namespace {

std::string key(const std::string& id) {
  std::string k = id;
  WexCommon::ToUpperInPlace(k);
  return k;
}

}  // namespace

UserPositionMgr& UserPositionMgr::instance() {
  static UserPositionMgr store;
  return store;
}

UserPositionItem& UserPositionMgr::record(const std::string& tenantId, const std::string& userId) {
  // operator[] creates a missing tenant or user with position 0, 0 and badge 0.
  return tenants_[key(tenantId)][key(userId)];
}

const UserPositionItem* UserPositionMgr::find(const std::string& tenantId,
                                              const std::string& userId) const {
  const auto tenant = tenants_.find(key(tenantId));
  if (tenant == tenants_.end()) return nullptr;
  const auto user = tenant->second.find(key(userId));
  return user == tenant->second.end() ? nullptr : &user->second;
}

int32_t UserPositionMgr::IncreaseBadge(const std::string& tenantId, const std::string& userId) {
  std::lock_guard<std::mutex> lock(mutex_);
  UserPositionItem& item = record(tenantId, userId);
  const int32_t before = item.badge;
  ++item.badge;
  return before;
}

void UserPositionMgr::SetBadge(const std::string& tenantId, const std::string& userId,
                               int32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  record(tenantId, userId).badge = count;
}

void UserPositionMgr::SetPosition(const std::string& tenantId, const std::string& userId,
                                  double first, double second) {
  std::lock_guard<std::mutex> lock(mutex_);
  UserPositionItem& item = record(tenantId, userId);
  item.first = first;
  item.second = second;
}

std::pair<double, double> UserPositionMgr::GetPosition(const std::string& tenantId,
                                                       const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const UserPositionItem* item = find(tenantId, userId);
  return item ? std::make_pair(item->first, item->second) : std::make_pair(0.0, 0.0);
}

// Takes no lock itself: IncreaseBadge and SetBadge each lock, and the mutex is not recursive, so
// holding it here would deadlock.
int32_t UserPositionMgr::BadgeForPush(const std::string& tenantId, const std::string& userId,
                                      const std::string& rule) {
  if (rule == "0") return 0;
  // With 4 stored, IncreaseBadge stores 5 and returns 4, so the push carries 5.
  if (rule == "+1") return IncreaseBadge(tenantId, userId) + 1;
  // Only the exact text "+1" raises the count: "+2" stores 2, and text without digits stores 0.
  const int32_t badge = ParseRequestInt(rule);
  SetBadge(tenantId, userId, badge);
  return badge;
}

int32_t UserPositionMgr::GetBadge(const std::string& tenantId, const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const UserPositionItem* item = find(tenantId, userId);
  return item ? item->badge : 0;
}

}  // namespace VoPushServer
}  // namespace TorvikServer
