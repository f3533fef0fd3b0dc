// The group server as a process from a runtime tree (BackendServerRig.h),
// with the group tables of its tenant filled by the tests, frame clients
// standing in for the API server ("10") and for login servers ("2"), and
// GroupFront: a real login server in front of it (LoginFront.h), with its
// clients logged in on pc and mob.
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
    execPlain("INSERT INTO hs_group (GROUP_ID, GROUP_NAME, GROUP_DESC, GROUP_TYPE, GROUP_CREATE_ID, "
                "GROUP_CREATE_NAME, GROUP_CREATE_DATE, GROUP_PHOTO, GROUP_USERCOUNT, GROUP_STATUS) VALUES (" +
                SqlQuoted(id) + ", " + SqlQuoted(name) + ", 'about', 1, " + SqlQuoted(owner) +
                ", 'Owner Name', 1700000000000000, 'pic.png', '200', " + status + ")");
  }
  void addMembers(const std::string& group, const std::vector<std::string>& users) {
    for (const auto& u : users)
      execPlain("INSERT INTO hs_group_member (MEMBER_ID, GROUP_ID, USER_ID, USER_NICK) VALUES (" +
                  SqlQuoted(group + "-" + u) + ", " + SqlQuoted(group) + ", " + SqlQuoted(u) + ", " +
                  SqlQuoted("Nick " + u) + ")");
  }
};

// Starts the rig, failing the test with the server's output when it does not
// come up (use with ASSERT_NO_FATAL_FAILURE).
inline void startOrFail(e2e::BackendServerRig& rig) {
  try {
    rig.start();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

// The group server behind a real login server (three links of type "2").
class GroupFront {
 public:
  explicit GroupFront(BackendRigOptions options = {}, bool realStatus = true) : group(std::move(options)) {
    group.start();
    e2e::LoginFrontOptions o;
    o.listed = {{"6", group.port}};
    o.realStatus = realStatus;
    front = std::make_unique<e2e::LoginFront>(o);
    // The login server's three links have logged in before it is used.
    const std::string loggedIn = "EdgeLoginHandle: " + std::string(e2e::kServerName) + " (type 2) logged in";
    if (!wextest::waitUntil([&] { return count(group.logText(), loggedIn) == 3; }))
      group.fail("the login server's links did not log in");
  }

  static std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }

  // A client of the login server on a device type ("1" pc, "5" mob).
  std::unique_ptr<FrameClient> client(const std::string& user, const std::string& platform = "1") {
    return front->client(user, kTenant, platform);
  }

  GroupServerRig group;
  std::unique_ptr<e2e::LoginFront> front;
};

}  // namespace groupe2e
