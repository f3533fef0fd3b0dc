// The message flows' rig: the message server on the private MariaDB with a
// real login server in front (MsgLoginFront.h, whose organisation server
// knows the directory below as its users), started once per test program,
// and the checks the flow tests share: notice files, message files and rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "MsgLoginFront.h"
#include "MessageServerRig.h"
#include "common/MsgCodec.h"
#include "common/StorePaths.h"
#include "core/Wait.h"

namespace msge2e {

using wextest::KeepingClient;

struct FlowOptions {
  MsgRigOptions messages;
  // Users of the tenant (in department "D0") beside alice, bob and carol.
  std::vector<std::string> moreUsers;
  // Also start the login server in front.
  bool loginServer = true;
};

class FlowRig {
 public:
  explicit FlowRig(FlowOptions options = {}) : options_(std::move(options)) {
    for (const char* u : {"alice", "bob", "carol"}) directory.addUser(u);
    for (const auto& u : options_.moreUsers) directory.addUser(u);
  }

  // Starts both servers; throws with their output when they do not come up.
  void start() {
    messages = std::make_unique<MessageServerRig>(options_.messages);
    messages->start();
    LoginFront::writeUsers(*messages, directory);
    LoginFront::answerMassReceivers(*messages->org, directory);
    if (options_.loginServer) front = std::make_unique<LoginFront>(messages->port, directory);
  }

  std::unique_ptr<KeepingClient> client(const std::string& user, const std::string& platform = "1") {
    return front->client(user, platform);
  }

  // A link logged in at the message server as a login server ("2"): the
  // notices of a rig without a login server in front all arrive on it.
  std::unique_ptr<KeepingClient> loginLink() {
    auto c = std::make_unique<KeepingClient>(messages->port);
    c->send(wextest::makeEdgeLogin("LoginDirect", "2", "{DIRECT-" + std::to_string(++links_) + "}", kEdgeKey));
    auto answer = c->next(16);
    if (!answer || answer->flag_ != 0) messages->fail("the direct login link was refused");
    return c;
  }

  // ---- the store ---------------------------------------------------------------
  std::string noticePath(const std::string& user, const std::string& platform, const std::string& name) const {
    return TorvikServer::WexCommon::NoticeFolder(messages->dataPath(), kTenant, user, platform) + "/" + name +
           ".nte";
  }
  bool hasNotice(const std::string& user, const std::string& platform, const std::string& name) const {
    return boost::filesystem::exists(noticePath(user, platform, name));
  }
  // Waits until the notice file is there (or, with present false, gone).
  bool waitNotice(const std::string& user, const std::string& platform, const std::string& name,
                  bool present = true) const {
    return wextest::waitUntil([&] { return hasNotice(user, platform, name) == present; }, Millis(5000));
  }
  std::string noticeText(const std::string& user, const std::string& platform, const std::string& name) const {
    return wextest::readFile(noticePath(user, platform, name));
  }
  // The message file of a message folder ("T1/message/<date>").
  std::string messagePath(const std::string& folder, const std::string& msgId) const {
    return messages->dataPath() + "/" + folder + "/" + msgId + ".msg";
  }

  // Whether any file of the store is named after the message (its message
  // file, a notice of it).
  bool anyFileOf(const std::string& msgId) const {
    const boost::filesystem::path data(messages->dataPath());
    if (!boost::filesystem::exists(data)) return false;
    for (boost::filesystem::recursive_directory_iterator it(data), end; it != end; ++it)
      if (it->path().filename().string().find(msgId) != std::string::npos) return true;
    return false;
  }

  // ---- the tables --------------------------------------------------------------
  static std::string monthOf(const std::string& sendDate) {
    return TorvikServer::WexUtils::Utils::instance().GetAllDateTimeFromMicroSeconds(std::stoll(sendDate));
  }
  static std::string thisMonth() {
    return monthOf(std::to_string(TorvikServer::WexUtils::Utils::instance().DateTimeMsecs()));
  }
  // The rows of a query on the tenant's database once it has some.
  std::vector<std::vector<std::string>> rowsOnceThere(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    wextest::waitUntil(
        [&] {
          try {
            rows = messages->tenant.query(sql);
          } catch (const std::exception&) {
            rows.clear();  // the month's tables may not exist yet
          }
          return !rows.empty();
        },
        Millis(5000));
    return rows;
  }

  FakeDirectory directory;
  std::unique_ptr<MessageServerRig> messages;
  std::unique_ptr<LoginFront> front;

 private:
  FlowOptions options_;
  int links_ = 0;
};

// A test program's one rig, started by its suite's SetUpTestSuite
// (startRig) and stopped by its TearDownTestSuite (stopRig).
class FlowSuite : public ::testing::Test {
 protected:
  static void startRig(FlowOptions options = {}) {
    rig = new FlowRig(std::move(options));
    try {
      rig->start();
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  static void stopRig() {
    delete rig;
    rig = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }

  inline static FlowRig* rig = nullptr;
  inline static std::string startError;
};

// The identity headers a login server adds for a user (those in more
// stay as they are).
inline std::map<std::string, std::string> identity(const std::string& user, const std::string& platform = "1",
                                                   std::map<std::string, std::string> more = {}) {
  more.emplace("_ssid_", kTenant);
  more.emplace("_userid_", user);
  more.emplace("_platform_", platform);
  more.emplace("_username_", e2e::displayName(user));
  return more;
}

// A command a client sends with its parameters and headers, as the tables
// of refused instructions list them.
struct Instruction {
  uint16_t command;
  std::vector<std::string> params;
  std::map<std::string, std::string> headers;
};

// Sends each instruction in turn, the next once the last is answered, and
// hands each answer to check.
template <class Check>
void sendEach(KeepingClient& client, const std::vector<Instruction>& instructions, uint32_t& sequence,
              Check check) {
  for (const auto& c : instructions) {
    SCOPED_TRACE(c.command);
    client.send(frame(c.command, c.params, c.headers, "x", ++sequence));
    auto answer = client.next(c.command);
    ASSERT_TRUE(answer);
    check(*answer);
  }
}

}  // namespace msge2e
