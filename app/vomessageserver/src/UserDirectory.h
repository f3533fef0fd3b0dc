// The users of the tenants' directories as the message server needs them:
// whether a receiver is an active user of a tenant (a row of its hs_user
// with USER_STATUS 1), and a user's name and login for the customer
// platform's pushes. Answers are kept for a short while, so a conversation
// costs no query per message; a user added or switched off is seen within
// that while.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace TorvikServer {
namespace WexCommon {
class DBManager;
}
namespace VOMessageServer {

struct DirectoryUser {
  bool found = false;
  bool failed = false;  // the directory did not answer: nothing is known
  std::string name;   // USER_NAME
  std::string login;  // USER_LOGIN
};

class UserDirectory {
 public:
  using Clock = std::chrono::steady_clock;
  // How long an answer is kept: a user found, and one not found (shorter,
  // so a new user can be written to soon).
  static constexpr std::chrono::seconds kFoundFor{60};
  static constexpr std::chrono::seconds kMissingFor{5};
  static constexpr std::size_t kMaxEntries = 50000;

  // On the process's DBManager.
  static UserDirectory& instance();
  explicit UserDirectory(WexCommon::DBManager& db);

  // The active user of the tenant; not found for an empty id or tenant,
  // and failed (the answer not kept) when the query failed.
  DirectoryUser lookup(const std::string& tenantId, const std::string& userId);

 private:
  struct Entry {
    DirectoryUser user;
    Clock::time_point until;
  };

  WexCommon::DBManager* db_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
