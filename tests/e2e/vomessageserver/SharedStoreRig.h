// The message server and the group server as ./run.sh runs them: one data
// folder and one tenant database for both, a real login server in front
// (its organisation server knows the users), each server's three links
// from it logged in before a test begins.
#pragma once

#ifdef VOGROUPSERVER_EXE

#include <memory>
#include <string>
#include <vector>

#include "BackendServerRig.h"
#include "FlowRig.h"
#include "db/SystemRows.h"

namespace msge2e {

struct SharedStoreOptions {
  MsgRigOptions messages;
  e2e::BackendRigOptions group;
  std::vector<std::string> users = {"alice", "bob", "carol"};
  // vologinserver.conf keys beside the rig's own.
  std::vector<std::pair<std::string, std::string>> loginSettings;
};

class SharedStoreRig {
 public:
  explicit SharedStoreRig(SharedStoreOptions o = {}) : messages(o.messages), group(groupProgram(), groupOptions(o, messages)) {
    messages.start();
    FakeDirectory directory;
    for (const std::string& u : o.users) directory.addUser(u);
    LoginFront::writeUsers(messages, directory);
    LoginFront::answerMassReceivers(*messages.org, directory);
    // The group server's tenant is the message server's database.
    group.system.exec("UPDATE sys_saas SET SAAS_DBNAME = " + SqlQuoted(messages.tenant.name()) +
                      " WHERE SAAS_ID = " + SqlQuoted(kTenant));
    group.start();
    e2e::LoginFrontOptions f;
    f.listed = {{"5", messages.port}, {"6", group.port}};
    for (const std::string& u : o.users) f.users.push_back({u});
    f.loginSettings = o.loginSettings;
    front = std::make_unique<e2e::LoginFront>(f);
    const std::string linked = "(type 2) logged in";
    if (!wextest::waitUntil([&] {
          return wextest::occurrences(messages.logText(), linked) >= 3 &&
                 wextest::occurrences(group.logText(), linked) >= 3;
        }, Millis(15000)))
      messages.fail("the login server's links did not log in");
  }

  std::unique_ptr<KeepingClient> client(const std::string& user, const std::string& platform = "1") {
    return front->client(user, kTenant, platform);
  }
  void addGroup(const std::string& id, const std::vector<std::string>& members) {
    wextest::addGroupRow(messages.tenant, id, "Team " + id);
    wextest::addGroupMembers(messages.tenant, id, members);
  }

  std::string noticePath(const std::string& user, const char* platform, const std::string& id) const {
    return TorvikServer::WexCommon::NoticeFolder(messages.dataPath(), kTenant, user, platform) + "/" + id + ".nte";
  }
  std::string messagePath(const std::string& id) const {
    return messages.dataPath() + "/" + TorvikServer::WexCommon::MessageFolderOfToday(kTenant) + "/" + id + ".msg";
  }

  MessageServerRig messages;
  e2e::BackendServerRig group;
  std::unique_ptr<e2e::LoginFront> front;

 private:
  static e2e::BackendProgram groupProgram() {
    return {"vogroupserver", VOGROUPSERVER_EXE, WEX_BACKEND_RUNTIME_LIBS, 6, "GroupE2E"};
  }
  static e2e::BackendRigOptions groupOptions(const SharedStoreOptions& o, const MessageServerRig& messages) {
    e2e::BackendRigOptions g = o.group;
    g.extraSettings.push_back({"DataPath", messages.dataPath()});
    return g;
  }
};

}  // namespace msge2e

#endif
