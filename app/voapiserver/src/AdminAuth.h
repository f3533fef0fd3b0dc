// The check of an administrator's login and password against sys_admin.
//
// USER_PWD holds "pbkdf2-sha256$<iterations>$<Base64 salt>$<Base64 key>"
// (PBKDF2-HMAC-SHA256, 16-byte salt, 32-byte key); a value in the clear
// still matches unless clear values are refused, because administration
// tools outside the suite may write them. Comparisons take constant time.
// A passed check is remembered under an HMAC of the password with a key
// made for this process, so repeated calls cost no key derivation; the
// memory goes whenever the administrators are read again. An address with
// too many failed checks in the window is refused without a check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/SysAdminItem.h"

namespace TorvikServer {
namespace VoApiServer {

using WexCommon::SysAdminItemPtr;

class AdminAuth {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    bool allowClear = true;
    std::size_t failureLimit = 10;
    std::chrono::seconds failureWindow{60};
  };

  static AdminAuth& instance();
  AdminAuth();
  AdminAuth(const AdminAuth&) = delete;
  AdminAuth& operator=(const AdminAuth&) = delete;

  void setPolicy(const Policy& policy);

  // True when the administrator exists and the password is theirs; a
  // false check from the address counts against it.
  bool check(const SysAdminItemPtr& admin, const std::string& password, const std::string& address);
  // Forgets every passed check (the administrators were read again).
  void clearCache();
  // For tests: whether the address is refused without a check right now.
  bool throttled(const std::string& address);

  // The stored form of a password, with a fresh random salt.
  static std::string makeStored(const std::string& password, uint32_t iterations);
  static constexpr uint32_t kDefaultIterations = 100000;
  static bool isStoredForm(const std::string& stored);
  // The password against a stored value of either kind, in constant time.
  static bool matches(const std::string& stored, const std::string& password, bool allowClear);
  // How many of the administrators keep their password in the clear.
  static std::size_t countClear(const std::vector<SysAdminItemPtr>& admins);

 private:
  std::string cacheKey(const std::string& login, const std::string& password) const;
  // Under mutex_.
  bool throttledLocked(const std::string& address, Clock::time_point now);
  void noteFailureLocked(const std::string& address, Clock::time_point now);

  std::string processKey_;  // random, made once
  std::mutex mutex_;
  Policy policy_;
  // cache key -> the USER_PWD the password matched.
  std::unordered_map<std::string, std::string> passed_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace VoApiServer
}  // namespace TorvikServer
