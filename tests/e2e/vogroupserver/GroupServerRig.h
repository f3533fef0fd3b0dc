// The group server as a process from a runtime tree (BackendServerRig.h),
// with the group tables of its tenant filled by the tests, frame clients
// standing in for the API server ("10") and for login servers ("2"), and
// GroupFront: a real login server in front of it (LoginFront.h), with its
// clients logged in on pc and mob as users of the real organisation server.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "BackendServerRig.h"
#include "LoginFront.h"
#include "db/SystemRows.h"

namespace groupe2e {

namespace nio = TorvikServer::WexNetIO;
using e2e::BackendRigOptions;
using e2e::brokenFrame;
using e2e::frame;
using e2e::header;
using e2e::kEdgeKey;
using Millis = std::chrono::milliseconds;
using RequestPtr = nio::RequestBufferPtr;
using TorvikServer::WexCommon::SqlQuoted;
using wextest::FrameClient;

constexpr const char* kServerName = "GroupE2E";
constexpr const char* kTenant = "T1";

// The next frame of the command, others read past; null when none came.
inline RequestPtr next(FrameClient& c, uint16_t command, Millis limit = Millis(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    RequestPtr r = c.read(left);
    if (!r || r->command_ == command) return r;
  }
}

// True when no frame of the command arrives within the time.
inline bool none(FrameClient& c, uint16_t command, Millis time = Millis(300)) {
  return next(c, command, time) == nullptr;
}

class GroupServerRig : public e2e::BackendServerRig {
 public:
  explicit GroupServerRig(BackendRigOptions options = {})
      : BackendServerRig({"vogroupserver", VOGROUPSERVER_EXE, WEX_BACKEND_RUNTIME_LIBS, 6, kServerName},
                         std::move(options)) {}

  // The API server's link.
  std::unique_ptr<FrameClient> api(const std::string& name = "ApiE2E") { return link("10", name); }

  // A statement on the tenant database whose values may hold backslashes,
  // read as plain bytes as the server's sessions read them.
  void execPlain(const std::string& sql) const {
    tenant.exec("SET SESSION sql_mode='NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES'; " + sql);
  }

  // A group row; status "1" is a live group.
  void addGroup(const std::string& id, const std::string& name, const std::string& status = "1",
                const std::string& owner = "owner") {
    wextest::addGroupRow(tenant, id, name, status, owner);
  }
  // Rows of a query on the tenant database, each row's values joined by "|".
  std::vector<std::string> rows(const std::string& sql) const {
    std::vector<std::string> out;
    for (const auto& r : tenant.query(sql)) {
      std::string line;
      for (std::size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r[i];
      out.push_back(line);
    }
    return out;
  }
  // Everything of the group tables, to see that a refused request changed
  // nothing.
  std::vector<std::string> groupTables() const {
    auto out = rows("SELECT GROUP_ID, GROUP_NAME, GROUP_DESC, GROUP_TYPE, GROUP_CREATE_ID, GROUP_PHOTO, "
                    "GROUP_NOTICEID, GROUP_VISITER_ACE, GROUP_ORDER_ID FROM hs_group ORDER BY GROUP_ID");
    for (const auto& r : rows("SELECT GROUP_ID, USER_ID, USER_NICK, JOIN_ROLE, MSG_NOTIFY_FLAG FROM hs_group_member "
                              "ORDER BY GROUP_ID, USER_ID"))
      out.push_back(r);
    for (const auto& r : rows("SELECT NOTICE_ID FROM hs_group_notice")) out.push_back(r);
    return out;
  }
  void setRole(const std::string& group, const std::string& user, const std::string& role) {
    execPlain("UPDATE hs_group_member SET JOIN_ROLE = " + SqlQuoted(role) + " WHERE GROUP_ID = " +
              SqlQuoted(group) + " AND USER_ID = " + SqlQuoted(user));
  }

  void addMembers(const std::string& group, const std::vector<std::string>& users) {
    wextest::addGroupMembers(tenant, group, users);
  }
};

using Headers = std::map<std::string, std::string>;
using Params = std::vector<std::string>;

// A login server's link as the clients' commands arrive on it: each request
// carries the identity headers the login server sets. Frames that are not
// the answer waited for (notices) are kept in arrival order.
class GroupLink {
 public:
  explicit GroupLink(std::unique_ptr<FrameClient> link) : link_(std::move(link)) {}

  // The answer (the request's command and sequence) to a request of user on
  // a device type; null when none came.
  RequestPtr ask(uint16_t command, Params params, Headers headers, const std::string& user,
                 const std::string& platform = "1", const std::string& body = std::string()) {
    headers.emplace("_ssid_", kTenant);
    headers.emplace("_userid_", user);
    headers.emplace("_platform_", platform);
    headers.emplace("_username_", "Name " + user);
    const uint32_t sequence = ++sequence_;
    link_->send(frame(command, std::move(params), std::move(headers), body, sequence));
    for (;;) {
      RequestPtr r = link_->read(answerLimit);
      if (!r) return nullptr;
      if (r->command_ == command && r->sequence_ == sequence) return r;
      frames.push_back(r);
    }
  }

  // Reads past everything sent before (a keep-alive's answer comes after
  // it on the link) and forgets it.
  void sync() {
    ask(113, {}, {}, "sync");
    frames.clear();
  }

  // Waits until n frames of the command have arrived (kept or new); they
  // are taken out of the kept ones.
  std::vector<RequestPtr> take(uint16_t command, std::size_t n, Millis limit = Millis(5000)) {
    std::vector<RequestPtr> out;
    auto pick = [&] {
      for (auto it = frames.begin(); it != frames.end() && out.size() < n;) {
        if ((*it)->command_ == command) {
          out.push_back(*it);
          it = frames.erase(it);
        } else {
          ++it;
        }
      }
    };
    pick();
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      RequestPtr r = link_->read(left);
      if (!r) break;
      frames.push_back(r);
      pick();
    }
    return out;
  }

  // Receiver and mask of each frame, in order.
  static std::vector<std::string> receivers(const std::vector<RequestPtr>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(header(*f, "_userid_") + ":" + header(*f, "_resource_type_"));
    return out;
  }

  std::vector<RequestPtr> frames;
  // How long ask waits for each frame.
  Millis answerLimit{5000};
  FrameClient& client() { return *link_; }

 private:
  std::unique_ptr<FrameClient> link_;
  uint32_t sequence_ = 100;
};

// The error code of an answer, or "0" for a success.
inline std::string codeOf(const RequestPtr& r) {
  if (!r) return "no answer";
  if (r->flag_ == 0) return "0";
  return r->params_.empty() ? "?" : r->params_.back();
}

// Starts the rig, failing the test with the server's output when it does not
// come up (use with ASSERT_NO_FATAL_FAILURE).
inline void startOrFail(e2e::BackendServerRig& rig) {
  try {
    rig.start();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

// The group server behind a real login server (three links of type "2"),
// whose clients log in as the users of the tenant.
class GroupFront {
 public:
  explicit GroupFront(BackendRigOptions options = {}, bool realStatus = true,
                      const std::vector<std::string>& users = {"alice", "bob", "carol"})
      : group(std::move(options)) {
    group.start();
    e2e::LoginFrontOptions o;
    o.listed = {{"6", group.port}};
    o.realStatus = realStatus;
    o.users.assign(users.begin(), users.end());
    front = std::make_unique<e2e::LoginFront>(o);
    // The login server's three links have logged in before it is used.
    const std::string loggedIn = "EdgeLoginHandle: " + orgrig::OrgLoginRig::loginName(0) + " (type 2) logged in";
    if (!wextest::waitUntil([&] { return wextest::occurrences(group.logText(), loggedIn) == 3; }))
      group.fail("the login server's links did not log in");
  }

  // A client of the login server on a device type ("1" pc, "5" mob).
  std::unique_ptr<FrameClient> client(const std::string& user, const std::string& platform = "1") {
    return front->client(user, kTenant, platform);
  }

  GroupServerRig group;
  std::unique_ptr<e2e::LoginFront> front;
};

}  // namespace groupe2e
