// The service shell: the tenant database, the change-record id fallbacks,
// routing, the cross-origin filter, the client key, the limits, the log
// and the command line.
#include <ctime>

#include <gtest/gtest.h>

#include "WexBizRig.h"

namespace e2e {
namespace biz {
namespace {

// Cuts the id out of the raw reply text: from "sync_id":"77" it returns 77. Without the field it
// returns a marker holding the whole body, so a failed comparison shows what the service answered.
std::string syncIdOf(const wextest::CurlReply& reply) {
  const std::string key = "\"sync_id\":\"";
  const std::size_t at = reply.body.find(key);
  if (at == std::string::npos) return "<none in " + reply.body + ">";
  return reply.body.substr(at + key.size(), reply.body.find('"', at + key.size()) - at - key.size());
}

TEST(BizShell, TenantDatabaseIsNamedFromTheFirstTenantWhenNotSet) {
  WexBizRig rig;
  // Process id and time keep the names of parallel or repeated runs apart on the shared database
  // server.
  const std::string saasName = "e2e" + std::to_string(::getpid()) + "_" + std::to_string(std::time(nullptr));
  const std::string db = "wexdbms_" + saasName;
  auto& fixture = wextest::MariaDbFixture::instance();
  fixture.exec("CREATE DATABASE `" + db + "` CHARACTER SET utf8mb4");
  fixture.loadSqlFile(std::string(WEX_SOURCE_DIR) + "/sql/tenant.sql", db);
  // Drops the extra database on every way out from here on, also when startOrThrow throws.
  struct Drop {
    std::string name;
    ~Drop() { wextest::MariaDbFixture::instance().dropDatabase(name); }
  } drop{db};
  // The test writes 77 only into the new database, so finding it in the reply shows which database
  // the service opened.
  fixture.exec("INSERT INTO im_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE) VALUES ('s', 'sync_list_id', '77', "
               "'system')",
               db);
  rig.system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME) VALUES ('T1', " + q(saasName) + ")");
  // With the name left empty, the service has to build it from the sys_saas row: "wexdbms_"
  // followed by SAAS_NAME.
  rig.conf["mysql"]["mysqldb_pro"] = "";
  rig.startOrThrow();
  EXPECT_EQ("77", syncIdOf(rig.get("/imapp/depts?uid=u1"))) << rig.report();
  EXPECT_NE(std::string::npos, rig.logText().find(" 初始化的 db name为 : " + db)) << rig.logText();
}

// Three unusable names: no row at all (the empty string skips the insert), a name whose backquote
// would end a quoted identifier, and one with a space. The process must end by itself and say why,
// with one message for the missing name and another for the invalid ones.
TEST(BizShell, RefusesToStartWithoutAUsableTenantName) {
  for (const std::string& saasName : {std::string(), std::string("bad-name`; DROP"), std::string("a b")}) {
    WexBizRig rig;
    if (!saasName.empty())
      rig.system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME) VALUES ('T1', " + q(saasName) + ")");
    rig.conf["mysql"]["mysqldb_pro"] = "";
    // The start is done by hand because the process is expected to exit. The port has to be in the
    // settings before writeConf, and writeConf has to run before the process is created.
    rig.port = wextest::freePort();
    rig.conf["wexbiz"]["port"] = std::to_string(rig.port);
    rig.writeConf();
    rig.server = std::make_unique<wextest::ServerProcess>(
        std::vector<std::string>{rig.tree.file("bin/wexbiz"), "-console"}, rig.tree.file("refused"));
    ASSERT_TRUE(wextest::waitUntil([&] { return !rig.server->running(); }, std::chrono::seconds(30)))
        << rig.report();
    EXPECT_FALSE(wextest::portAnswers("127.0.0.1", rig.port));
    const std::string text = saasName.empty() ? "sys_saas 中 saas_name 不存在" : "租户数据库名称无效";
    EXPECT_NE(std::string::npos, rig.server->out().find(text)) << saasName << "\n" << rig.report();
    rig.server.reset();
  }
}

// The order of precedence is the sync_list_id setting, then the highest record id, then 0. All
// steps run against one running service, so each change must show without a restart.
TEST(BizShell, ChangeRecordIdFallsBackToTheRecordsThenZero) {
  WexBizRig rig;
  rig.startOrThrow();
  EXPECT_EQ("0", syncIdOf(rig.get("/imapp/depts?uid=u1"))) << rig.report();
  rig.addRecord(5, "dept_op", "1", "{}");
  // Ids go in as 5, 9, 7, so the expected 9 is the highest one and neither the first nor the last
  // inserted.
  rig.addRecord(9, "dept_op", "1", "{}");
  rig.addRecord(7, "dept_op", "1", "{}");
  EXPECT_EQ("9", syncIdOf(rig.get("/imapp/depts?uid=u1")));
  rig.setConfig("sync_list_id", "12");
  EXPECT_EQ("12", syncIdOf(rig.get("/imapp/depts?uid=u1")));
  // An empty setting counts as none.
  rig.setConfig("sync_list_id", "");
  EXPECT_EQ("9", syncIdOf(rig.get("/imapp/depts?uid=u1")));
}

TEST(BizShell, OnlyGetAndPostAreRouted) {
  WexBizRig rig;
  rig.startOrThrow();
  // The request carries the admin token and a form operation, so the 404 comes from the method and
  // not from a missing credential.
  EXPECT_EQ(404, rig.client->request("PUT", rig.url("/goapi"), {{"X-Admin-Token", WexBizRig::kAdminToken},
                                                                {"Content-Type", "application/x-www-form-urlencoded"}},
                                     "op=clear_file")
                     .status);
  EXPECT_EQ(404, rig.client->request("DELETE", rig.url("/imapp/depts?uid=u1")).status);
  // A longer path below a known route must not match it as a prefix.
  EXPECT_EQ(404, rig.get("/imapp/depts/more?uid=u1").status);
  // Parameters come from the query or the form.
  const auto viaForm = rig.post("/imapp/depts", "uid=u1");
  EXPECT_EQ(200, viaForm.status);
  EXPECT_NE(std::string::npos, viaForm.body.find("\"method\":\"dept_info\"")) << viaForm.body;
  const auto noUid = rig.get("/imapp/depts");
  // The missing-uid reply is bare text, although its content type still says JSON.
  EXPECT_EQ("uid 为空", noUid.body);
  EXPECT_EQ("application/json", noUid.header("content-type"));
}

TEST(BizShell, CrossOriginHeadersOnlyForListedOrigins) {
  WexBizRig rig;
  // The blank after the comma is deliberate: the second origin must match without it.
  rig.conf["cors"]["allow_origins"] = "https://admin.example, https://other.example";
  rig.startOrThrow();
  struct Case {
    const char* method;
    const char* origin;
    bool allowed;
  } cases[] = {
      {"GET", "https://admin.example", true},   {"GET", "https://other.example", true},
      {"GET", "https://evil.example", false},   {"GET", "", false},
      {"OPTIONS", "https://admin.example", true}, {"OPTIONS", "https://evil.example", false},
  };
  for (const auto& c : cases) {
    Headers h;
    // An empty origin stands for a request without the header, as a client that is not a browser
    // sends it.
    if (*c.origin) h.push_back({"Origin", c.origin});
    const bool preflight = std::string(c.method) == "OPTIONS";
    if (preflight) h.push_back({"Access-Control-Request-Method", "GET"});
    const auto reply = rig.client->request(c.method, rig.url("/imapp/depts?uid=u1"), h);
    SCOPED_TRACE(std::string(c.method) + " " + c.origin);
    // An unlisted origin still gets 200. The browser enforces the rule, by withholding a reply
    // that lacks the allow headers from the page.
    EXPECT_EQ(200, reply.status);
    // Vary is expected in every case, refused ones too, because the reply depends on Origin and a
    // shared cache must not hand one origin's copy to another.
    EXPECT_EQ("Origin", reply.header("vary"));
    // The reply names the one matching origin, not the list or "*"; browsers reject "*" when
    // credentials are allowed.
    EXPECT_EQ(c.allowed ? c.origin : "", reply.header("access-control-allow-origin"));
    EXPECT_EQ(c.allowed ? "true" : "", reply.header("access-control-allow-credentials"));
    if (preflight) {
      EXPECT_TRUE(reply.body.empty()) << "a preflight is answered by the filter";
      EXPECT_EQ(c.allowed ? "GET, DELETE, PUT, PATCH, OPTIONS" : "", reply.header("access-control-allow-methods"));
      if (c.allowed) {
        const std::string allowed = reply.header("access-control-allow-headers");
        for (const char* name : {"Origin", "X-Admin-Token", "X-Client-Key"})
          EXPECT_NE(std::string::npos, allowed.find(name)) << allowed;
      }
    } else {
      EXPECT_NE(std::string::npos, reply.body.find("dept_info"));
    }
  }
}

TEST(BizShell, NoOriginIsListedByDefault) {
  WexBizRig rig;
  rig.startOrThrow();
  const auto reply = rig.get("/imapp/depts?uid=u1", {{"Origin", "https://admin.example"}});
  // Counting the headers also catches one that is sent with an empty value.
  EXPECT_EQ(0u, reply.headerCount("access-control-allow-origin"));
  EXPECT_EQ(0u, reply.headerCount("access-control-allow-credentials"));
}

TEST(BizShell, ClientKeyWhenSetGuardsTheClientEndpoints) {
  WexBizRig rig;
  rig.conf["auth"]["client_key"] = "client-key-1";
  rig.startOrThrow();
  for (const char* target : {"/imapp/depts?uid=u1", "/api/dept/op_record?uid=u1", "/file_server_address?sender_id=a",
                             "/choose_file_server_address?file_server_address=a"}) {
    SCOPED_TRACE(target);
    // No header, a wrong key of the right length, and the right key with one character more, which
    // a comparison of only the first characters would let through.
    for (const char* key : {"", "client-key-2", "client-key-1x"}) {
      Headers h;
      if (*key) h.push_back({"X-Client-Key", key});
      const auto refused = rig.get(target, h);
      EXPECT_EQ(403, refused.status);
      EXPECT_EQ("{\"status\":0,\"data\":null,\"msg\":\"未授权\"}", refused.body);
    }
    EXPECT_EQ(200, rig.get(target, {{"X-Client-Key", "client-key-1"}}).status);
  }
  // The clean-up answers to the admin token alone.
  EXPECT_EQ(200, rig.goapi("").status);
}

TEST(BizShell, LongParametersAndLargeBodiesAreRefused) {
  WexBizRig rig;
  rig.startOrThrow();
  // The limit is tested from both sides: 257 characters are refused and 256 pass.
  const auto longParam = rig.get("/imapp/depts?uid=" + std::string(257, 'u'));
  EXPECT_EQ(400, longParam.status);
  EXPECT_EQ("{\"status\":0,\"data\":null,\"msg\":\"参数过长\"}", longParam.body);
  EXPECT_EQ(200, rig.get("/imapp/depts?uid=" + std::string(256, 'u')).status);
  // The body is 11 bytes of "uid=u1&pad=" plus 1048592 of padding, just over 1 MiB.
  EXPECT_EQ(413, rig.post("/imapp/depts", "uid=u1&pad=" + std::string((1 << 20) + 16, 'p')).status);
  EXPECT_EQ(200, rig.get("/imapp/depts?uid=u1").status) << "the service goes on";
}

TEST(BizShell, LogsUnderTheProgramFolderWithoutThePassword) {
  WexBizRig rig;
  rig.startOrThrow();
  rig.get("/imapp/depts?uid=u1");
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  // Month and day carry no leading zero, so 5 March 2024 gives 2024/3/2024-3-5.log. tm_year counts
  // from 1900 and tm_mon from 0.
  const std::string y = std::to_string(local.tm_year + 1900), m = std::to_string(local.tm_mon + 1),
                    d = std::to_string(local.tm_mday);
  const std::string file = rig.tree.file("bin/log/vowexbiz/" + y + "/" + m + "/" + y + "-" + m + "-" + d + ".log");
  // The line may reach the file after the reply has arrived, so the test polls for it.
  ASSERT_TRUE(wextest::waitUntil([&] { return wextest::readFile(file).find("uid u1") != std::string::npos; }))
      << rig.report();
  // Stopping first lets the search below cover what the service logs on its way down as well.
  rig.stop();
  const std::string password = wextest::MariaDbFixture::instance().password();
  // An empty string is found at position 0 of any text, so the search below means something only
  // with a real password.
  ASSERT_FALSE(password.empty());
  EXPECT_EQ(std::string::npos, rig.logText().find(password));
}

TEST(BizShell, PlainWordsInstallAndUninstallTheService) {
  WexBizRig rig;
  const std::string state = rig.tree.file("var/services");
  // Keeps the service records inside the rig's own tree, where they can be read back and touch no
  // other installation.
  const std::vector<std::string> env = {"WEX_SERVICE_STATE_DIR=" + state};
  const std::string exe = rig.tree.file("bin/wexbiz");
  std::string out;
  ASSERT_EQ(0, runToEnd({exe, "install"}, rig.tree.file("install"), env, &out)) << out;
  const std::string records = wextest::readFilesBelow(state, std::string::npos);
  // Finding the name here gives the check after the uninstall its meaning: the same search must
  // then fail.
  EXPECT_NE(std::string::npos, records.find("Name=s:VoWexBiz")) << records;
  ASSERT_EQ(0, runToEnd({exe, "uninstall"}, rig.tree.file("uninstall"), env, &out)) << out;
  EXPECT_EQ(std::string::npos, wextest::readFilesBelow(state, std::string::npos).find("Name=s:VoWexBiz"));
}

}  // namespace
}  // namespace biz
}  // namespace e2e
