// The badge count and the position of each user, in memory only: the store
// starts empty at every start. Tenant and user ids are keys upper-cased,
// so "abc" and "ABC" are one user; records are never removed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace TorvikServer {
namespace VoPushServer {

struct UserPositionItem {
  double first = 0;
  double second = 0;
  int32_t badge = 0;
};

class UserPositionMgr {
 public:
  static UserPositionMgr& instance();
  UserPositionMgr() = default;
  virtual ~UserPositionMgr() = default;
  UserPositionMgr(const UserPositionMgr&) = delete;
  UserPositionMgr& operator=(const UserPositionMgr&) = delete;

  // The count before the call (0 without a record); the stored count grows
  // by one, a missing record starting at 1. Read and increase under one
  // hold of the lock, so two pushes at once get two counts.
  int32_t IncreaseBadge(const std::string& tenantId, const std::string& userId);
  void SetBadge(const std::string& tenantId, const std::string& userId, int32_t count);
  void SetPosition(const std::string& tenantId, const std::string& userId, double first,
                   double second);
  // 0 and 0 for a user without a record; nothing is created.
  std::pair<double, double> GetPosition(const std::string& tenantId, const std::string& userId) const;
  // The badge of a push by its rule: "0" is 0 and leaves the count alone,
  // "+1" is the raised count, any other text is read as a number and
  // stored.
  int32_t BadgeForPush(const std::string& tenantId, const std::string& userId,
                       const std::string& rule);
  // The stored count, 0 without a record (for the tests).
  int32_t GetBadge(const std::string& tenantId, const std::string& userId) const;

 private:
  // Under the lock: the user's record, made when missing.
  UserPositionItem& record(const std::string& tenantId, const std::string& userId);
  const UserPositionItem* find(const std::string& tenantId, const std::string& userId) const;

  // Records are kept by value: one allocation per user, which is what most
  // of the store's memory is.
  std::map<std::string, std::map<std::string, UserPositionItem>> tenants_;
  mutable std::mutex mutex_;
};

}  // namespace VoPushServer
}  // namespace TorvikServer
