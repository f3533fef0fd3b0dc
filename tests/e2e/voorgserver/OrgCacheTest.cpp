// The administration's cache-change commands on the API server's link, and
// the notice 814 they send to every login server after a settings change;
// each command of the directory once, with what it changed as a client's
// query shows it.
#include <functional>

#include <gtest/gtest.h>

#include "OrgClientSupport.h"
#include "core/FakeHttp.h"

namespace {

using namespace orgrig;

// One exchange on the API server's link: what is sent, then the flag and the complete parameter
// list expected back. The flag and the code are checked apart because they don't follow each
// other: 1002 for an unknown tenant answers 220 with flag 0, while 1056 without an add-in answers
// 220 with flag 1.
struct CacheCase {
  uint16_t command;
  std::vector<std::string> params;
  std::map<std::string, std::string> headers;
  int flag;
  std::vector<std::string> answer;
};

// The rows run in order against one server and build on each other: 1027 brings bob into the
// cache, 1033 puts him in D1, and the login between the later rows sees both. The log is read only
// after the last row.
TEST(OrgCache, AnswersEachCommandWithItsResult) {
  OrgRigOptions o;
  o.orgLogLevel = "1";
  OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "pw"});
  rig.tenant.exec("INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME) VALUES ('D1', 'D1', 'Dept')");
  rig.start();
  // Bob's row is written after the start, so the server has not read him with the others and the
  // 1027 row has something to add.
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
    // Command 0 is a marker in the table and is never sent. Its place matters: after 1033, which
    // makes bob a member, and after 1034, which names an unknown user and so must leave bob's
    // membership alone.
    if (c.command == 0) {
      // The user added by 1027 logs in, a member of the department of 1033.
      auto client = rig.client();
      auto bob = rig.login(*client, "bob", "pw");
      ASSERT_TRUE(bob);
      ASSERT_EQ(0, bob->flag_);
      EXPECT_EQ("D1", header(*bob, "orgids"));
      continue;
    }
    // The number shown is the one before the request's own, as it is raised in the call below: the
    // first row is traced as #100 and sent as 101. It tells apart rows with the same command, such
    // as the two of 1070.
    SCOPED_TRACE(std::to_string(c.command) + " #" + std::to_string(sequence));
    auto answer = rig.ask(*api, c.command, c.params, c.headers, {}, ++sequence);
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.command, answer->command_);
    EXPECT_EQ(sequence, answer->sequence_);
    EXPECT_EQ(c.flag, answer->flag_);
    // The whole list is compared, so an empty one in the table demands an answer with no
    // parameters at all, as for 1065 and 1069.
    EXPECT_EQ(c.answer, answer->params_);
  }
  // This line must come with the next one: an empty log would also be free of the secret, so the
  // log has to show first that the command was written about.
  EXPECT_TRUE(rig.orgLogged("HandleUpdateSysTokenInfo"));
  EXPECT_EQ(std::string::npos, rig.orgLog().find("app-secret-value")) << "the secret stays out of the log";
}

// The test plays the login servers itself and counts notices per server name, not per link. LoginA
// has two links to show that a second link brings no second notice.
TEST(OrgCache, SettingsChangesReachEveryLoginServerOnce) {
  OrgLoginRig rig;
  rig.startOrg();
  auto api = rig.link("10");
  // Two links of one login server and one of another.
  auto a1 = rig.link("2", "LoginA");
  auto a2 = rig.link("2", "LoginA");
  auto b = rig.link("2", "LoginB");
  // Reads each link until it has been silent for 300 ms, so late duplicates are counted too and
  // nothing is left over for the next step. With no notice at all it still waits 300 ms for each
  // link.
  auto noticesOn = [&](std::initializer_list<FrameClient*> links) {
    std::vector<RequestPtr> got;
    for (FrameClient* l : links)
      while (auto f = l->read(Millis(300))) got.push_back(f);
    return got;
  };

  auto answer = rig.ask(*api, 1000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::vector<std::string>{"0"}, answer->params_);
  // The two links of LoginA are counted together, since the notice may arrive on either of them.
  const auto onA = noticesOn({a1.get(), a2.get()});
  const auto onB = noticesOn({b.get()});
  ASSERT_EQ(1u, onA.size());
  ASSERT_EQ(1u, onB.size());
  for (const auto& n : {onA[0], onB[0]}) {
    EXPECT_EQ(814, n->command_);
    // Sequence 0 marks a notice that answers no request. It carries the settings themselves, the
    // key and the tenants' flags, in its headers.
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

// The directory an administration changes: departments D1 (alice), D2
// (bob) and D3 (carol) under D1; alice in role R1, which holds a client
// function and may use the add-in A3; an app, a position and the client
// package of "pc-app".
class OrgCacheCommands : public ::testing::Test {
 protected:
  // The directory is written before the start, so the server holds it from the beginning and each
  // later change in the tables needs a command to be seen. Alice logs in last, and her link stays
  // open for the queries of the whole test.
  void SetUp() override {
    tasks.post("/tick", [](const wextest::HttpRequest&, wextest::HttpResponse& res) { res.setContent("ok", "text/plain"); });
    // One session per platform: alice's fresh logins on the web leave her
    // pc client, which makes the queries, logged in.
    OrgRigOptions o = perPlatformSessions();
    // The shortened minute lets the scheduled task of the last row run within the 10 seconds that
    // row waits for it.
    o.orgEnv = {"WEX_TEST_TIMETASK_MINUTE_MS=20"};
    rig = std::make_unique<OrgLoginRig>(o);
    rig->addUser({"U1", "alice", "pw"});
    rig->addUser({"U2", "bob", "pw"});
    rig->addUser({"U3", "carol", "pw"});
    exec("INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_ORDER_ID, DEPT_PARENT_ID) VALUES "
         "('D1', 'D1', 'Head', 1, ''), ('D2', 'D1', 'Sales', 2, 'D1'), ('D3', 'D1', 'Lab', 3, 'D1')");
    exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, USER_ORDER_ID) VALUES "
         "('D1', 'U1', 'Name alice', 1), ('D2', 'U2', 'Name bob', 2), ('D3', 'U3', 'Name carol', 3)");
    exec("INSERT INTO hs_role (ROLE_ID, ROLE_NAME, ROLE_STATUS) VALUES ('R1', 'staff', 1)");
    exec("INSERT INTO hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE) VALUES ('M1', 'R1', 'U1', 1)");
    exec("INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE, POWER_VALUE_TYPE) VALUES "
         "('P1', 'R1', 3, 'send', 'client', '1', 0)");
    exec("INSERT INTO im_app (APP_ID, APP_NAME) VALUES ('APP1', 'Mail')");
    // A3 is not public and no role holds it yet, so it can appear in alice's lists only after the
    // row that grants it to R1.
    exec("INSERT INTO im_app_addin (ADDIN_ID, ADDIN_NAME, ADDIN_APP_ID, ADDIN_PLATFORM, ADDIN_IS_PUBLIC, "
         "ADDIN_STATUS) VALUES ('A3', 'Granted', 'APP1', 1, 0, 1)");
    exec("INSERT INTO hs_position (POSITION_ID, POSITION_NAME, LEVEL_ID) VALUES ('P1', 'Lead', 1)");
    exec("INSERT INTO im_pack (app_type, app_ver, app_is_current) VALUES ('pc-app', '1.0', '1')");
    rig->start();
    api = rig->link("10");
    alice = rig->loggedIn("alice", "pw");
  }

  void exec(const std::string& sql) { rig->tenant.exec(sql); }
  // A query of alice's and its answer.
  RequestPtr query(uint16_t command, std::vector<std::string> params, std::map<std::string, std::string> headers = {},
                   std::string body = {}) {
    alice->send(frame(command, std::move(params), std::move(headers), std::move(body), ++sequence));
    return readCommand(*alice, command);
  }
  // A fresh login of alice's on the web: her roles, permissions and versions.
  RequestPtr aliceLogin() { return rig->login(*rig->client(), "alice", "pw", 0, {}, "6"); }
  // The id is searched with its quotes, so A2 is not found inside a longer id. False stands both
  // for an id not listed and for no answer.
  bool lists(uint16_t command, const std::string& id, std::map<std::string, std::string> headers = {}) {
    auto r = query(command, {}, std::move(headers));
    return r && bodyOf(*r).find("\"" + id + "\"") != std::string::npos;
  }
  // The department as 202 answers it: its name, or the refusal's code.
  std::string department(const std::string& id) {
    auto r = query(202, {id});
    if (!r) return "no answer";
    // A refusal carries its code as the last parameter, a success the name as the second. Every
    // outcome becomes a different text, so a failed comparison cannot pass for another: a removed
    // department gives "refused 201".
    return r->flag_ == 0 ? param(*r, 1) : "refused " + r->params_.back();
  }
  // The tree alice gets, full (empty sync id) or what changed since.
  RequestPtr tree(const std::string& syncId, const std::string& held) {
    // The server answers twice: 200 under its own number, then the tree as 815, so both must be
    // read in this order. An empty sync id sends "1" for a full tree, any other sends "0". The
    // body names the departments the client already holds, ";" between them.
    alice->send(frame(200, {syncId.empty() ? "1" : "0"}, {{"syncid", syncId}}, held, ++sequence));
    if (!readCommand(*alice, 200)) return nullptr;
    return readCommand(*alice, 815);
  }
  RequestPtr ask(uint16_t command, std::vector<std::string> params, std::map<std::string, std::string> headers = {}) {
    return rig->ask(*api, command, std::move(params), std::move(headers), {}, ++sequence);
  }

  // Members are destroyed in reverse order: the links first, then the rig, and last this HTTP
  // server, which the scheduled task calls.
  wextest::FakeHttp tasks;
  std::unique_ptr<OrgLoginRig> rig;
  std::unique_ptr<FrameClient> api, alice;
  // Shared by alice's link and the API link and raised before each use, so the two never send the
  // same number here.
  uint32_t sequence = 100;
};

// Each row writes to the tables as an administration would, sends the command that tells the
// server, checks the answer and then looks through a client's eyes. The rows share one directory
// and depend on their order: R2 is added, switched off and removed in three of them, and the name
// given to D2 is looked for again later. The incremental tree at the end collects what the early
// rows filed in the change log.
TEST_F(OrgCacheCommands, EachCommandOnceWithWhatAClientSeesOfIt) {
  // The sync id of a full tree: the change-log entries filed after it come
  // in the next incremental tree.
  auto full = tree("", "");
  ASSERT_TRUE(full);
  const std::string syncId = param(*full, 1);
  // The third part of the sync id is taken as its time and raised by one: a sync id ending in
  // _1000 as that part gives 1001. Entries filed under it are then later than the full tree, and
  // the incremental one must include them.
  const std::string opdate =
      std::to_string(std::stoll(TorvikServer::WexUtils::Utils::instance().splitString(syncId, "_").at(2)) + 1);
  const auto roles = [&] { auto r = aliceLogin(); return r ? header(*r, "roleids") : std::string("<refused>"); };

  struct Row {
    const char* what;
    // Null where the command needs no write: 1057 and 1068 drop an entry whose row still stands in
    // its table, and 1061 carries the new version in its own parameters.
    std::function<void()> before;  // the administration's own write
    uint16_t command;
    std::vector<std::string> params;
    std::map<std::string, std::string> headers;
    std::vector<std::string> answer;
    std::function<bool()> seen;  // what a client's query shows after it
  };
  const std::vector<Row> rows = {
      {"a department added", [&] { exec("INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_PARENT_ID) "
                                        "VALUES ('D4', 'D1', 'New', 'D1')"); },
       1024, {kTenantId, "D4"}, {}, {"0", kTenantId, "D4"}, [&] { return department("D4") == "New"; }},
      {"a department renamed", [&] { exec("UPDATE hs_dept SET DEPT_NAME = 'Sales two' WHERE DEPT_ID = 'D2'"); },
       1025, {kTenantId, "D2"}, {{"opdate", opdate}}, {"0", kTenantId, "D2"},
       [&] { return department("D2") == "Sales two"; }},
      {"a department removed", [&] { exec("DELETE FROM hs_dept WHERE DEPT_ID = 'D3'"); },
       1026, {kTenantId, "D3"}, {{"opdate", opdate}}, {"0", kTenantId, "D3"},
       [&] { return department("D3") == "refused 201"; }},
      {"a user removed", [&] { exec("DELETE FROM hs_user WHERE USER_ID = 'U2'"); },
       1029, {kTenantId, "U2"}, {{"opdate", opdate}}, {"0", kTenantId, "U2"},
       [&] { auto r = rig->login(*rig->client(), "bob", "pw"); return r && r->flag_ == 1 && r->params_.back() == "205"; }},
      {"a member's order", [&] { exec("UPDATE hs_user_tree SET USER_ORDER_ID = 7 WHERE USER_ID = 'U1'"); },
       1059, {kTenantId, "D1", "U1"}, {{"opdate", opdate}}, {"0", kTenantId},
       [&] { auto r = query(201, {"D1", "0"}); return r && r->content_.find("s3=\"7\"") != std::string::npos; }},
      {"a role added, then alice in it",
       [&] { exec("INSERT INTO hs_role (ROLE_ID, ROLE_NAME, ROLE_STATUS) VALUES ('R2', 'leads', 1)"); },
       1030, {kTenantId, "R2"}, {}, {"0", kTenantId, "R2"},
       [&] {
         // 1030 brings in the role but no members, so alice is added by 1033, where type 3 means a
         // role and emtype 1 a user. The answer is not looked at; her next login shows the result.
         ask(1033, {kTenantId, "3", "R2"}, {{"emtype", "1"}, {"emid", "U1"}});
         return roles() == "R1;R2";
       }},
      {"a role switched off", [&] { exec("UPDATE hs_role SET ROLE_STATUS = 0 WHERE ROLE_ID = 'R2'"); },
       1031, {kTenantId, "R2"}, {}, {"0", kTenantId, "R2"}, [&] { return roles() == "R1"; }},
      {"a role removed",
       [&] {
         // The row before left R2 switched off. It is switched on and re-read first, because
         // otherwise alice would have only R1 already and the check after 1032 would hold even if
         // nothing had been removed.
         exec("UPDATE hs_role SET ROLE_STATUS = 1 WHERE ROLE_ID = 'R2'");
         ask(1031, {kTenantId, "R2"});
         ASSERT_EQ("R1;R2", roles());
       },
       1032, {kTenantId, "R2"}, {}, {"0", kTenantId, "R2"}, [&] { return roles() == "R1"; }},
      {"a role's client functions", [&] { exec("UPDATE hs_power SET POWER_VALUE = '9' WHERE GID = 'P1'"); },
       1036, {kTenantId, "R1"}, {}, {"0", kTenantId, "R1"},
       [&] { auto r = aliceLogin(); return r && header(*r, "roleacexml").find("s2='9'") != std::string::npos; }},
      {"the departments a role sees",
       [&] {
         // R1 is allowed to see D2 alone, then the tenant setting is changed and re-read with
         // 1001. Only then can 1037 show its effect: D2 is answered and D1, though alice works
         // there, is refused.
         exec("INSERT INTO hs_role_ace (GID, ROLE_ID, EMP_ID, EMP_TYPE, ACE_POWER) VALUES ('V1', 'R1', 'D2', '2', 1)");
         rig->setTenantSetting("server_config", "20");
         ask(1001, {kTenantId});
       },
       1037, {kTenantId, "R1"}, {}, {"0", kTenantId, "R1"},
       [&] {
         // The result is taken before the setting is changed again. Left at 20, it would keep
         // alice to D2 in the rows that follow and in the final tree, which must show her changes
         // under D1.
         const bool seen = department("D2") == "Sales two" && department("D1") == "refused 201";
         rig->setTenantSetting("server_config", "4");
         ask(1001, {kTenantId});
         return seen;
       }},
      {"an add-in added", [&] { exec("INSERT INTO im_app_addin (ADDIN_ID, ADDIN_NAME, ADDIN_APP_ID, ADDIN_PLATFORM, "
                                     "ADDIN_IS_PUBLIC, ADDIN_STATUS) VALUES ('A2', 'Public', 'APP1', 1, 1, 1)"); },
       1056, {kTenantId, "A2"}, {}, {kTenantId, "A2"}, [&] { return lists(259, "A2"); }},
      {"an add-in removed", nullptr, 1057, {kTenantId, "A2"}, {}, {kTenantId, "A2"}, [&] { return !lists(259, "A2"); }},
      {"an add-in granted to a role",
       [&] { exec("INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE) VALUES ('P2', 'R1', 3, 'A3', 'addin')"); },
       1064, {kTenantId, "A3"}, {}, {"0"}, [&] { return lists(258, "A3", {{"RoleIDS", "R1"}}) && lists(259, "A3"); }},
      {"the client package", nullptr, 1061, {kTenantId, "pc-app", "1", "9.9"}, {}, {"0"},
       [&] { auto r = aliceLogin(); return r && header(*r, "packver") == "9.9"; }},
      // Positions are kept for no client query: what the caller sees is the
      // answer, which tells a row re-read from one that is not there and a
      // removal from an operation the server does not know.
      {"a position re-read", [&] { exec("UPDATE hs_position SET POSITION_NAME = 'Head' WHERE POSITION_ID = 'P1'"); },
       1062, {kTenantId, "P1", "0"}, {}, {"0"},
       [&] {
         const auto answer = [&](std::vector<std::string> params) {
           auto r = ask(1062, std::move(params));
           return r && r->flag_ == 0 && !r->params_.empty() ? r->params_[0] : std::string("<none>");
         };
         // The calls run from left to right and stop at the first wrong answer. The removal,
         // operation 2, comes after the re-reads because it takes P1 away. Code 220 answers an
         // unknown position, operation and tenant alike.
         return answer({kTenantId, "P1", "1"}) == "0" && answer({kTenantId, "P9", "0"}) == "220" &&
                answer({kTenantId, "P1", "7"}) == "220" && answer({kTenantId, "P1", "2"}) == "0" &&
                answer({"T9", "P1", "0"}) == "220";
       }},
      {"an app added", [&] { exec("INSERT INTO im_app (APP_ID, APP_NAME) VALUES ('APP2', 'Chat')"); },
       1067, {kTenantId, "APP2"}, {}, {kTenantId, "APP2"}, [&] { return lists(264, "APP2"); }},
      {"an app removed", nullptr, 1068, {kTenantId, "APP2"}, {}, {kTenantId, "APP2"},
       [&] { return !lists(264, "APP2") && lists(264, "APP1"); }},
      {"a scheduled task added",
       [&] {
         // Scheduled tasks are kept in the system database, not the tenant's. The proof that 1066
         // took the task in is a request arriving at its target.
         rig->system.exec("INSERT INTO sys_time_task (Task_ID, Task_Name, Task_Period, Task_Target, SAAS_ID) VALUES "
                          "('TT2', 'tick', 3, " + SqlQuoted(tasks.url("/tick")) + ", 'T1')");
       },
       1066, {"0", "TT2"}, {}, {"0"}, [&] { return tasks.waitForRequests(1, Millis(10000)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.before) row.before();
    auto answer = ask(row.command, row.params, row.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(row.command, answer->command_);
    EXPECT_EQ(0, answer->flag_);
    // The lists differ in form: 1024 answers 0, the tenant and the id, while 1056, 1057, 1067 and
    // 1068 answer the tenant and the id without a code in front.
    EXPECT_EQ(row.answer, answer->params_);
    if (row.seen) {
      EXPECT_TRUE(row.seen());
    }
  }

  // The change-log entries of 1025, 1026, 1029 and 1059 in the tree since
  // the full one: D2 renamed, D3 gone, bob out of D2, alice's new order in
  // D1; and the department 1024 added, new to the client.
  auto changed = tree(syncId, "D1;D2;D3");
  ASSERT_TRUE(changed);
  EXPECT_EQ("0", param(*changed, 0)) << "incremental";
  const std::string xml = bodyOf(*changed);
  // D4 is not among the departments named as held, so it must come as added, while D3 is named and
  // must come as deleted. The pieces are searched one by one, so their order in the tree is not
  // checked.
  for (const char* piece : {"<ao><o s1=\"D1\" s2=\"D4\"", "<uo><o s1=\"D1\" s2=\"D2\" s3=\"Sales two\"",
                            "<do><o s1=\"D1\" s2=\"D3\"", "<ro>", "<u s1=\"U2\"></u>", "<ui>", "<u s1=\"U1\" s2=\"7\""})
    EXPECT_NE(std::string::npos, xml.find(piece)) << piece << " in " << xml;
}

}  // namespace
