// The administration's cache-change commands on the API server's link, and
// the notice 814 they send to every login server after a settings change.
#include <gtest/gtest.h>

#include "rig/OrgLoginRig.h"

namespace {

using namespace orgrig;

struct CacheCase {
  uint16_t command;
  std::vector<std::string> params;
  std::map<std::string, std::string> headers;
  int flag;
  std::vector<std::string> answer;
};

TEST(OrgCache, AnswersEachCommandWithItsResult) {
  OrgRigOptions o;
  o.orgLogLevel = "1";
  OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "pw"});
  rig.tenant.exec("INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME) VALUES ('D1', 'D1', 'Dept')");
  rig.start();
  rig.addUser({"U2", "bob", "pw"});
  auto api = rig.link("10");
  const CacheCase cases[] = {
      {1000, {}, {}, 0, {"0"}},
      {1001, {kTenantId}, {}, 0, {"0", kTenantId}},
      {1001, {""}, {}, 0, {"220", ""}},
      {1002, {"NOSUCH"}, {}, 0, {"220"}},
      {1003, {""}, {}, 0, {"220"}},
      {1004, {kTenantId}, {{"opdate", "1"}}, 0, {"0"}},
      {1027, {kTenantId, "U2"}, {}, 0, {"0", kTenantId, "U2"}},
      {1028, {kTenantId, "NOSUCH"}, {}, 0, {"220", kTenantId, "NOSUCH"}},
      {1033, {kTenantId, "2", "D1"}, {{"emtype", "1"}, {"emid", "U1,U2"}, {"opdate", "5"}}, 0, {kTenantId, "2", "D1"}},
      {1034, {kTenantId, "2", "D1"}, {{"emtype", "1"}, {"emid", "NOSUCH"}}, 0, {"0", kTenantId, "2", "D1"}},
      {0, {}, {}, 0, {}},  // the check of the cache below
      {1035, {kTenantId, "2,3", "D1"}, {}, 1, {"201"}},
      {1056, {kTenantId}, {}, 1, {"220"}},
      {1058, {}, {}, 0, {"0", ""}},
      {1060, {"system", "app-secret-value"}, {}, 0, {"0"}},
      {1063, {kTenantId, "NOSUCH"}, {}, 0, {"220"}},
      {1065, {kTenantId, "B1", "7"}, {}, 0, {}},
      {1069, {kTenantId, "L1", "0"}, {}, 0, {}},
      {1070, {kTenantId}, {}, 0, {}},
      {1070, {}, {}, 1, {"220"}},
  };
  uint32_t sequence = 100;
  for (const CacheCase& c : cases) {
    if (c.command == 0) {
      // The user added by 1027 logs in, a member of the department of 1033.
      auto client = rig.client();
      auto bob = rig.login(*client, "bob", "pw");
      ASSERT_TRUE(bob);
      ASSERT_EQ(0, bob->flag_);
      EXPECT_EQ("D1", header(*bob, "orgids"));
      continue;
    }
    SCOPED_TRACE(std::to_string(c.command) + " #" + std::to_string(sequence));
    auto answer = rig.ask(*api, c.command, c.params, c.headers, {}, ++sequence);
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.command, answer->command_);
    EXPECT_EQ(sequence, answer->sequence_);
    EXPECT_EQ(c.flag, answer->flag_);
    EXPECT_EQ(c.answer, answer->params_);
  }
  EXPECT_TRUE(rig.orgLogged("HandleUpdateSysTokenInfo"));
  EXPECT_EQ(std::string::npos, rig.orgLog().find("app-secret-value")) << "the secret stays out of the log";
}

TEST(OrgCache, SettingsChangesReachEveryLoginServerOnce) {
  OrgLoginRig rig;
  rig.startOrg();
  auto api = rig.link("10");
  // Two links of one login server and one of another.
  auto a1 = rig.link("2", "LoginA");
  auto a2 = rig.link("2", "LoginA");
  auto b = rig.link("2", "LoginB");
  auto noticesOn = [&](std::initializer_list<FrameClient*> links) {
    std::vector<RequestPtr> got;
    for (FrameClient* l : links)
      while (auto f = l->read(Millis(300))) got.push_back(f);
    return got;
  };

  auto answer = rig.ask(*api, 1000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::vector<std::string>{"0"}, answer->params_);
  const auto onA = noticesOn({a1.get(), a2.get()});
  const auto onB = noticesOn({b.get()});
  ASSERT_EQ(1u, onA.size());
  ASSERT_EQ(1u, onB.size());
  for (const auto& n : {onA[0], onB[0]}) {
    EXPECT_EQ(814, n->command_);
    EXPECT_EQ(0u, n->sequence_);
    EXPECT_EQ(std::vector<std::string>{"0"}, n->params_);
    EXPECT_FALSE(header(*n, "msgencryptkey").empty());
    EXPECT_NE(std::string::npos, header(*n, "saasflags").find("ssid=T1;sflag=")) << header(*n, "saasflags");
  }

  answer = rig.ask(*api, 1001, {kTenantId});
  ASSERT_TRUE(answer);
  EXPECT_EQ((std::vector<std::string>{"0", kTenantId}), answer->params_);
  EXPECT_EQ(1u, noticesOn({a1.get(), a2.get()}).size());
  EXPECT_EQ(1u, noticesOn({b.get()}).size());

  // A failed reload tells nobody.
  answer = rig.ask(*api, 1001, {"NOSUCH"});
  ASSERT_TRUE(answer);
  EXPECT_EQ("220", param(*answer, 0));
  EXPECT_TRUE(noticesOn({a1.get(), a2.get(), b.get()}).empty());
}

}  // namespace
