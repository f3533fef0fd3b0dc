// A real login server in front of the message server under test, for the
// cases whose clients log in the way clients do (LoginFront.h): the real
// organisation server answers the logins of a small directory's users and
// lists the message server under test as type "5", so the login server
// opens its three links to it. The directory's users are also the tenant's
// hs_user rows the message server checks receivers against, and the
// message rig's organisation peer answers the mass-receiver question 257
// from the directory, as the organisation server expands receivers: the
// message server's own link to the organisation server stays a fake, so
// the tests set the directory the receivers expand to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LoginFront.h"
#include "MessageServerRig.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace msge2e {

// The tenant's users, as the organisation server knows them, and the
// departments receivers expand over.
class FakeDirectory {
 public:
  struct User {
    std::string id, name, login, dept;
  };

  // A user of the department; the display name is "Name <id>", the login
  // "<id>.login".
  void addUser(const std::string& id, const std::string& dept = "D0") {
    users_[TorvikServer::WexCommon::ToUpperCopy(id)] = User{id, e2e::displayName(id), id + ".login", dept};
  }
  void addDept(const std::string& id, const std::string& parent) { parents_[id] = parent; }
  const std::map<std::string, User>& users() const { return users_; }

  // The receiver list of a receivers text: "Wex_AllUser" (any case) is
  // everybody; otherwise ";"-separated user ids and "Wex_Dept:<id>" entries
  // (a department and every department below it), each id looked up once,
  // in byte order of the ids as collected, as "<id>;<name>" joined by "|".
  std::string expand(const std::string& text) const {
    using TorvikServer::WexCommon::CompareNoCase;
    std::string out;
    auto add = [&](const User& u) { out += (out.empty() ? "" : "|") + u.id + ";" + u.name; };
    if (CompareNoCase(text, "Wex_AllUser") == 0) {
      for (const auto& u : users_) add(u.second);
      return out;
    }
    std::set<std::string> ids;
    for (const std::string& piece : TorvikServer::WexUtils::Utils::instance().splitString(text, ";")) {
      const std::size_t colon = piece.find(':');
      if (colon == std::string::npos) {
        ids.insert(piece);
      } else if (CompareNoCase(piece.substr(0, colon), "Wex_Dept") == 0) {
        for (const auto& u : users_)
          if (within(u.second.dept, piece.substr(colon + 1))) ids.insert(u.second.id);
      }
    }
    for (const std::string& id : ids) {
      const auto found = users_.find(TorvikServer::WexCommon::ToUpperCopy(id));
      if (found != users_.end()) add(found->second);
    }
    return out;
  }

 private:
  bool within(std::string dept, const std::string& top) const {
    for (int depth = 0; depth < 64 && !dept.empty(); ++depth) {
      if (dept == top) return true;
      const auto parent = parents_.find(dept);
      if (parent == parents_.end()) return false;
      dept = parent->second;
    }
    return false;
  }

  std::map<std::string, User> users_;  // by upper-cased id
  std::map<std::string, std::string> parents_;
};

class LoginFront : public e2e::LoginFront {
 public:
  // The directory's users are the real organisation server's users of the
  // tenant, logging in with their login names.
  LoginFront(uint16_t messageServerPort, const FakeDirectory& directory)
      : e2e::LoginFront(optionsFor(messageServerPort, directory)) {}

  // The directory's users as active rows of the tenant's hs_user.
  static void writeUsers(MessageServerRig& messages, const FakeDirectory& directory) {
    std::string rows;
    for (const auto& u : directory.users())
      rows += std::string(rows.empty() ? "" : ", ") + "(" + SqlQuoted(u.second.id) + ", " + SqlQuoted(u.second.login) +
              ", " + SqlQuoted(u.second.name) + ", 1, " + SqlQuoted(u.second.dept) + ")";
    if (!rows.empty())
      messages.tenant.exec("REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS, USER_DEPTID) VALUES " +
                           rows);
  }

  // 257 answered with the expanded list (compressed above 4,000 bytes).
  static void answerMassReceivers(FakePeer& org, const FakeDirectory& directory) {
    org.on(257, FakePeer::answer([directory](const nio::RequestBuffer& r) {
      const std::string list = directory.expand(r.params_.empty() ? "" : r.params_[0]);
      std::string zipped;
      if (list.size() > 4000 && TorvikServer::WexUtils::Utils::instance().Compress(list, zipped))
        return FakePeer::replyTo(r, {r.params_[0]}, {{"DataZip", "1"}}, zipped);
      return FakePeer::replyTo(r, {r.params_.empty() ? "" : r.params_[0]}, {}, list);
    }));
  }

  // A client logged in through the login server on the platform (device
  // type "1" pc, "4" or "5" mob, "6" web); throws when the login failed.
  std::unique_ptr<wextest::KeepingClient> client(const std::string& user, const std::string& platform = "1",
                                                 const std::string& tenant = kTenant) {
    return e2e::LoginFront::client(user, tenant, platform);
  }

 private:
  static e2e::LoginFrontOptions optionsFor(uint16_t messageServerPort, const FakeDirectory& directory) {
    e2e::LoginFrontOptions o;
    o.listed = {{"5", messageServerPort}};
    for (const auto& u : directory.users()) o.users.push_back({u.second.id, u.second.login, u.second.name});
    return o;
  }
};

}  // namespace msge2e
