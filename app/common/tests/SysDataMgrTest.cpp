/*
 * Exercises the manager that loads tenants, servers, settings and the system application from the
 * system database, caches them, and answers lookups and configuration requests. The fixture opens
 * the system database; a test then adds rows, calls InitData or a single load step, and reads the
 * result back. Tenant settings live in the tenants' own databases, so InitData and
 * InitSaasDBManager must both have run before they can be read. Loading servers also writes ports
 * into the process-wide ServerConfig, which outlives a test. Cases that drop a table or need other
 * load options mostly build a rig of their own.
 */
#include "common/SysDataMgr.h"

#include <gtest/gtest.h>

#include "common/ServerConfig.h"
#include "core/IoPools.h"
#include "support/BackendRig.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexCommon;
using backendtest::BackendRig;
using backendtest::execPlain;
using backendtest::LogCapture;
using TorvikServer::WexUtils::Utils;

namespace {

// Initialising this constant registers the environment before main runs the tests; GoogleTest owns
// the object and deletes it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

std::string enciphered(const std::string& plain) {
  std::string text = plain;
  // encrypt works in place, so it gets the copy. The manager deciphers msg_encrypt_key with the
  // same default key.
  Utils::instance().encrypt(text, Utils::instance().defaultMsgEncryptKey().c_str());
  return text;
}

std::string deciphered(const std::string& text) {
  std::string plain = text;
  // An EXPECT is used because ASSERT returns without a value and does not compile in a function
  // that returns a string. After a failure the helper still returns whatever decrypt left.
  EXPECT_TRUE(Utils::instance().decrypt(plain, Utils::instance().defaultMsgEncryptKey().c_str()));
  return plain;
}

// A rig whose system database holds a little of everything.
class SysDataMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig& c = ServerConfig::instance();
    c.setIdentity(ServerIdentity{"voorgserver", "VoOrgServer", "OrgServer", 6663, "4"});
    // ServerConfig is one object for the whole process, and ListeningPortChoice leaves another
    // name in it, so the name is set again before each test.
    c.ServerName = "org1";
    ASSERT_TRUE(rig.db.InitDBManager());
  }

  // Two tenants with databases, servers of several types, their relations
  // and login servers, settings and the system application.
  void fill(BackendRig& r) {
    // Ids come in both cases, while the cache holds them in upper case: "ten1" is kept as TEN1.
    // TEN3 and off1 carry status 0 and must not show up after a load. The rig is a parameter so
    // that tests can fill their own.
    r.addTenant("ten1", "Acme");
    r.addTenant("TEN2", "Beta");
    r.addSaasRow("TEN3", "Gone", "nodb", 0);
    r.addServerRow("org1", "org1", 4, 7000);
    r.addServerRow("LOGIN1", "login1", 2, 6661);
    r.addServerRow("msg1", "msg1", 5, 6664);
    r.addServerRow("off1", "off1", 5, 6670, 0);
    r.system.exec(
        "INSERT INTO sys_saas_server VALUES ('TEN1','login1',1),('nobody','login1',0);"
        "INSERT INTO sys_server_relation VALUES ('MSG1',5,'ORG1',4,1),('x',5,'nobody',4,0);"
        "INSERT INTO oauth_client VALUES ('app1','app-secret-1',1,1),('app2','s2',0,1)");
    // Setting names match in either case, so WEBSERVER supplies the web server. The later "custom"
    // row and the inactive server_map row repeat names already used; a load that ignored the kind
    // or the status could return their values instead.
    r.addSysConfig("WEBSERVER", "http://web");
    r.addSysConfig("webserver_inner", "http://inner");
    r.addSysConfig("SMS_URL", "http://sms?{mobile}");
    r.addSysConfig("server_map", "{\"a\":1}");
    r.addSysConfig("webserver", "http://other-type", "custom");
    r.addSysConfig("server_map", "inactive", "system", 0);
  }

  BackendRig rig;
};

TEST_F(SysDataMgrTest, InitDataLoadsEveryTable) {
  fill(rig);
  ASSERT_TRUE(rig.sys.InitData());
  EXPECT_EQ(2u, rig.sys.GetSaasCount()) << "inactive tenants are not loaded";
  ASSERT_TRUE(rig.sys.GetSysSaasItem("TEN1"));
  EXPECT_EQ((SysSaasItem::TextMap{{"LOGIN1", "1"}}), rig.sys.GetSysSaasItem("ten1")->GetLoginServers());
  EXPECT_TRUE(rig.sys.GetSysServerItem("ORG1"));
  EXPECT_FALSE(rig.sys.GetSysServerItem("off1")) << "inactive servers are not loaded";
  // The outer key is the type of the related server and the inner map holds its id with the row's
  // last value: the row ('MSG1',5,'ORG1',4,1) gives 5, then MSG1 with 1, under ORG1.
  const SysServerItem::Relations relations{{"5", {{"MSG1", "1"}}}};
  EXPECT_EQ(relations, rig.sys.GetSysServerItem("org1")->GetRelations());
  EXPECT_EQ("http://web", rig.sys.GetWebServer());
  EXPECT_EQ("http://inner", rig.sys.GetWebServerInner());
  EXPECT_EQ("http://sms?{mobile}", rig.sys.GetSmsUrl());
  EXPECT_EQ("{\"a\":1}", rig.sys.GetServerMap());
  EXPECT_EQ("app1", rig.sys.GetSysAppId());
  EXPECT_EQ("app-secret-1", rig.sys.GetSysAppSecret());
  // The map starts with an entry that must vanish: GetSaasDBNames replaces the content instead of
  // adding to it.
  SysDataMgr::TextMap names{{"stale", "x"}};
  rig.sys.GetSaasDBNames(names);
  EXPECT_EQ((SysDataMgr::TextMap{{"TEN1", rig.tenants[0]->name()}, {"TEN2", rig.tenants[1]->name()}}), names);
  // And the tenant databases open from it.
  EXPECT_TRUE(rig.db.InitSaasDBManager());
  EXPECT_TRUE(rig.db.GetSaasDBIO("ten2"));
}

// InitData leaves in the cache what it read before a failure. Without sys_server, for example, it
// returns false, but settings and tenants can already be looked up. The relations come last, so
// when they fail the tenants, servers and login servers are there although the result is false.
TEST_F(SysDataMgrTest, InitDataStopsAtTheFirstFailedTable) {
  // Each table in load order: what is loaded when it is missing.
  const struct {
    const char* dropped;
    bool ok;
    bool config, tenants, servers, loginServers;
  } cases[] = {
      {"sys_config", false, false, false, false, false},
      {"oauth_client", true, true, true, true, true},  // only logged
      {"sys_saas", false, true, false, false, false},
      {"sys_server", false, true, true, false, false},
      {"sys_saas_server", false, true, true, true, false},
      {"sys_server_relation", false, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped);
    LogCapture log;
    // Each case needs a fresh rig: the dropped table would be missing for the next one, and data
    // cached by an earlier InitData would hide what this one failed to load.
    BackendRig r;
    ASSERT_TRUE(r.db.InitDBManager());
    fill(r);
    r.system.exec(std::string("DROP TABLE ") + c.dropped);
    EXPECT_EQ(c.ok, r.sys.InitData());
    EXPECT_EQ(c.config, r.sys.GetWebServer() == "http://web");
    EXPECT_EQ(c.tenants, r.sys.GetSysSaasItem("TEN1") != nullptr);
    EXPECT_EQ(c.servers, r.sys.GetSysServerItem("ORG1") != nullptr);
    EXPECT_EQ(c.loginServers, r.sys.GetSysSaasItem("TEN1") && !r.sys.GetSysSaasItem("TEN1")->GetLoginServers().empty());
    if (std::string(c.dropped) == "oauth_client") {
      EXPECT_TRUE(log.contains("SysDataMgr::LoadSysTokenAppInfo() Error"));
    }
  }
}

TEST_F(SysDataMgrTest, LoadStepsOfTheOtherServers) {
  // The options decide which tables InitData reads. A server must start without a table it has no
  // use for; message and API servers, for instance, load although sys_config is gone.
  const struct {
    const char* server;
    SysDataOptions options;
    const char* dropped;  // a table the server does not read
  } cases[] = {{"message", SysDataOptions::message(), "sys_config"},
               {"group", SysDataOptions::group(), "sys_server_relation"},
               {"file", SysDataOptions::file(), "sys_saas_server"},
               {"push", SysDataOptions::push(), "oauth_client"},
               {"api", SysDataOptions::api(), "sys_config"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    BackendRig r(c.options);
    ASSERT_TRUE(r.db.InitDBManager());
    fill(r);
    execPlain(r.system, "INSERT INTO sys_admin VALUES ('a1','Admin','Ad','admin-pw')");
    r.system.exec(std::string("DROP TABLE ") + c.dropped);
    EXPECT_TRUE(r.sys.InitData());
    EXPECT_TRUE(r.sys.GetSysSaasItem("ten1"));
    EXPECT_TRUE(r.sys.GetSysServerItem("org1"));
    EXPECT_EQ("", r.sys.GetSysAppId()) << "only the organisation server reads oauth_client";
    const bool api = std::string(c.server) == "api";
    EXPECT_EQ(api, r.sys.GetSysAdminItem("Admin") != nullptr);
    EXPECT_FALSE(r.sys.GetSysAdminItem("admin")) << "logins compare exactly";
  }
  // The push server needs sys_config; the API server needs sys_admin.
  BackendRig push(SysDataOptions::push());
  ASSERT_TRUE(push.db.InitDBManager());
  push.system.exec("DROP TABLE sys_config");
  EXPECT_FALSE(push.sys.InitData());
  BackendRig api(SysDataOptions::api());
  ASSERT_TRUE(api.db.InitDBManager());
  api.system.exec("DROP TABLE sys_admin");
  EXPECT_FALSE(api.sys.InitData());
}

TEST_F(SysDataMgrTest, LookupsByIdAndName) {
  // Ta and TB bear the same name apart from case, and names are looked up without regard to case.
  // The smaller id decides, so TA is the answer.
  rig.addSaasRow("Ta", "Shared", "dba");
  rig.addSaasRow("TB", "SHARED", "dbb");
  rig.addSaasRow("tc", "Unique", "dbc", 1, "Shown C");
  ASSERT_TRUE(rig.sys.LoadSysSaasItems());
  for (const char* id : {"tc", "TC", "tC"}) {
    ASSERT_TRUE(rig.sys.GetSysSaasItem(id)) << id;
    EXPECT_EQ("TC", rig.sys.GetSysSaasItem(id)->GetSaasID());
  }
  EXPECT_EQ("Shown C", rig.sys.GetSysSaasItem("tc")->GetShowName()) << "eleven columns";
  for (const char* name : {"shared", "SHARED", "sHaReD"}) {
    EXPECT_EQ("TA", rig.sys.GetSysSaasIDByName(name)) << "the smaller id of the two: " << name;
  }
  EXPECT_EQ("TC", rig.sys.GetSysSaasIDByName("UNIQUE"));
  EXPECT_EQ("", rig.sys.GetSysSaasIDByName("none"));
  EXPECT_FALSE(rig.sys.GetSysSaasItemByName(""));

  // The name index follows single changes.
  rig.sys.RemoveCacheSaasItem("ta");
  // Removing TA must uncover TB, which has the same name; dropping the name together with its
  // first owner would leave TB unreachable by name.
  EXPECT_EQ("TB", rig.sys.GetSysSaasIDByName("shared"));
  auto renamed = std::make_shared<SysSaasItem>();
  renamed->SetSaasID("tb");
  renamed->SetSaasName("Renamed");
  // Adding a record whose id is already cached replaces the old one. TB now answers to "renamed",
  // and "shared" finds nothing because its last owner has lost that name.
  rig.sys.AddCacheSaasItem(renamed);
  EXPECT_EQ("", rig.sys.GetSysSaasIDByName("shared"));
  EXPECT_EQ("TB", rig.sys.GetSysSaasIDByName("renamed"));
  rig.sys.AddCacheSaasItem(nullptr);
  EXPECT_EQ(2u, rig.sys.GetSaasCount());
}

TEST_F(SysDataMgrTest, QuotesAndBackslashesInIds) {
  // Ids arrive from commands; they are values, never statement text.
  const std::string ids[] = {"a'b", "c\\'d", "e\\", "' OR '1'='1"};
  int port = 7100;
  for (const auto& id : ids) {
    rig.addSaasRow(id, "n" + id, "db");
    rig.addServerRow(id, "s" + id, 5, port++);
    execPlain(rig.system, "INSERT INTO sys_server_relation VALUES ('rel', 6, " + SqlQuoted(id) + ", 5, 1)");
  }
  // Pasted into a statement unescaped, the last id would make its condition true for any row, and
  // the comparison with GetSaasID below would then meet another tenant.
  rig.addSaasRow("victim", "v", "db");
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const SysSaasItemPtr t = rig.sys.GetSysSaasItemDB(id);
    ASSERT_TRUE(t);
    std::string upperId = id;
    ToUpperInPlace(upperId);
    EXPECT_EQ(upperId, t->GetSaasID());
    const SysServerItemPtr s = rig.sys.GetSysServerItemDB(id);
    ASSERT_TRUE(s);
    EXPECT_EQ("s" + id, s->GetServerName());
    EXPECT_EQ((SysServerItem::Relations{{"6", {{"REL", "1"}}}}), s->GetRelations());
  }
  EXPECT_FALSE(rig.sys.GetSysSaasItemDB("a'"));
  ASSERT_TRUE(rig.sys.LoadSysSaasItems());
  for (const auto& id : ids) EXPECT_TRUE(rig.sys.GetSysSaasItem(id)) << id;
  EXPECT_TRUE(rig.sys.UpdateCacheServerItem("e\\"));
  EXPECT_TRUE(rig.sys.GetSysServerItem("E\\"));
}

TEST_F(SysDataMgrTest, SingleTenantReadAndStatus) {
  rig.addSaasRow("act", "Active", "db1");
  rig.addSaasRow("off", "Off", "db2", 0);
  EXPECT_TRUE(rig.sys.GetSysSaasItemDB("ACT"));
  EXPECT_FALSE(rig.sys.GetSysSaasItemDB("off")) << "the organisation server reads active tenants only";
  EXPECT_FALSE(rig.sys.GetSysSaasItemDB("none"));
  EXPECT_FALSE(rig.sys.GetSysSaasItem("act")) << "not cached by the read";
  for (const SysDataOptions& o : {SysDataOptions::message(), SysDataOptions::file(), SysDataOptions::push()}) {
    // Only the options change; no reload is needed, since GetSysSaasItemDB reads the database
    // itself and applies the status rule of the current options.
    rig.sys.SetOptions(o);
    EXPECT_FALSE(rig.sys.GetSysSaasItemDB("off")) << "so does server type " << o.ownServerType;
  }
  for (const SysDataOptions& o : {SysDataOptions::group(), SysDataOptions::api()}) {
    rig.sys.SetOptions(o);
    EXPECT_TRUE(rig.sys.GetSysSaasItemDB("off")) << "the other servers read any tenant " << o.ownServerType;
  }
  rig.sys.SetOptions(SysDataOptions::message());
  EXPECT_TRUE(rig.sys.GetSysSaasItemDB("off", false)) << "asked for whatever its status";
}

TEST_F(SysDataMgrTest, ServerListSelectors) {
  const struct {
    const char* id;
    int type;
  } rows[] = {{"s2", 2}, {"s3", 3}, {"s4", 4}, {"s5", 5}, {"s6", 6}, {"s7", 7}, {"s8", 8}, {"s9", 9}, {"s10", 10}};
  int port = 7000;
  for (const auto& r : rows) rig.addServerRow(r.id, std::string("n&") + r.id, r.type, port++);
  ASSERT_TRUE(rig.sys.LoadSysServerItems());
  auto cached = std::make_shared<SysServerItem>();
  cached->SetServerID("s04");
  cached->SetServerName("zero-four");
  cached->SetServerLocalIP("10.0.0.9");
  cached->SetServerLocalPort("7777");
  // The type text "04" has the value 4 but is not the text "4". Selector 4 finds this server,
  // while selector 0 leaves it out, so the two must not share one way of comparing.
  cached->SetServerType("04");
  rig.sys.AddCacheServerItem(cached);

  auto ids = [&](int32_t selector) {
    std::string xml;
    rig.sys.GetServerListXml(selector, xml);
    std::vector<std::string> found;
    // at points to s1=' and the id begins four characters later. In the list for selector 2, at is
    // 6, the id starts at 10 and its closing quote is at 12, so 12 - 6 - 4 gives the two
    // characters of S2.
    for (std::size_t at = xml.find("s1='"); at != std::string::npos; at = xml.find("s1='", at + 1))
      found.push_back(xml.substr(at + 4, xml.find('\'', at + 4) - at - 4));
    EXPECT_EQ(0u, xml.rfind("<l>", 0));
    EXPECT_EQ(xml.size() - 4, xml.rfind("</l>"));
    return found;
  };
  using V = std::vector<std::string>;
  // Ids come in text order, not numeric order: S04 and S10 stand before S2. Selector -1 returns
  // the whole cache.
  EXPECT_EQ((V{"S04", "S10", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9"}), ids(-1));
  EXPECT_EQ((V{"S3", "S4", "S5", "S6", "S7", "S8"}), ids(0)) << "no login, watchdog, API, nor \"04\"";
  EXPECT_EQ((V{"S04", "S4"}), ids(4));
  EXPECT_EQ((V{"S2"}), ids(2));
  EXPECT_EQ(V{}, ids(11));
  std::string xml;
  rig.sys.GetServerListXml(2, xml);
  EXPECT_EQ("<l><s s1='S2' s2='n&amp;s2' s3='127.0.0.1' d4='7000' d5='2'/></l>", xml);

  // A server refreshed on its own is cached whatever its status; the next
  // full load leaves the inactive one out again.
  rig.addServerRow("off", "off", 4, 7999, 0);
  EXPECT_TRUE(rig.sys.UpdateCacheServerItem("OFF"));
  EXPECT_TRUE(rig.sys.GetSysServerItem("off"));
  EXPECT_FALSE(rig.sys.UpdateCacheServerItem("none"));
  ASSERT_TRUE(rig.sys.LoadSysServerItems());
  EXPECT_FALSE(rig.sys.GetSysServerItem("off"));
  EXPECT_TRUE(rig.sys.RemoveCacheServerItem("s2"));
  EXPECT_FALSE(rig.sys.GetSysServerItem("S2"));
}

TEST_F(SysDataMgrTest, ListeningPortChoice) {
  struct Row {
    const char* name;
    int type;
    int port;
  };
  // Loading the servers also picks the listening port. Among the rows of the server's own type the
  // one with its name wins, otherwise the smallest name; with no such row the configured 6663
  // stays. The organisation server also takes a file port, from the smallest name of type 8: f1
  // with 8001, though f2 was added first. API servers differ: without a matching name, only a
  // single row is accepted.
  const struct {
    const char* title;
    SysDataOptions options;
    std::vector<Row> rows;
    const char* serverName;
    // The ports are 16 bits wide but the table can hold more. A row with 70000 must be refused
    // before it is narrowed, or the server would get 70000 - 65536 = 4464; port 0 is refused as
    // well.
    uint16_t port, filePort;
    bool logged;
  } cases[] = {
      {"own name", SysDataOptions::organisation(), {{"org1", 4, 7000}, {"org2", 4, 7001}}, "org2", 7001, 0, false},
      {"smallest name", SysDataOptions::organisation(), {{"org2", 4, 7001}, {"org1", 4, 7000}}, "other", 7000, 0, false},
      {"names compare exactly", SysDataOptions::organisation(), {{"ORG2", 4, 7001}, {"org1", 4, 7000}}, "org2", 7001, 0, false},
      {"no organisation server", SysDataOptions::organisation(), {{"msg1", 5, 7100}}, "org1", 6663, 0, false},
      {"file servers", SysDataOptions::organisation(), {{"f2", 8, 8002}, {"f1", 8, 8001}}, "org1", 6663, 8001, false},
      {"port 0 keeps the configured one", SysDataOptions::organisation(), {{"org1", 4, 0}}, "org1", 6663, 0, true},
      {"port above 65535 too", SysDataOptions::organisation(), {{"org1", 4, 70000}}, "org1", 6663, 0, true},
      {"file port 70000", SysDataOptions::organisation(), {{"f1", 8, 70000}}, "org1", 6663, 0, true},
      {"message server", SysDataOptions::message(), {{"m2", 5, 7202}, {"m1", 5, 7201}, {"org1", 4, 7000}}, "m2", 7202, 0, false},
      {"file server", SysDataOptions::file(), {{"f1", 8, 8001}}, "FileServer", 8001, 0, false},
      // Another API server's port would clash with it: the configured one stays.
      {"API servers, none named so", SysDataOptions::api(), {{"b", 10, 7302}, {"c", 10, 7303}}, "a", 6663, 0, false},
      {"API server named so", SysDataOptions::api(), {{"b", 10, 7302}, {"a", 10, 7303}}, "a", 7303, 0, false},
      {"the one API server", SysDataOptions::api(), {{"b", 10, 7302}}, "a", 7302, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    LogCapture log;
    BackendRig r(c.options);
    ASSERT_TRUE(r.db.InitDBManager());
    int n = 0;
    for (const Row& row : c.rows) r.addServerRow("id" + std::to_string(++n), row.name, row.type, row.port);
    ServerConfig& config = ServerConfig::instance();
    config.ServerName = c.serverName;
    // Loading overwrites these fields only when it finds a usable row, so they are reset here;
    // otherwise a port chosen for one case would pass for the configured port of the next.
    config.ServerPort = 6663;
    config.FileServerPort = 0;
    ASSERT_TRUE(r.sys.LoadSysServerItems());
    EXPECT_EQ(c.port, config.ServerPort);
    EXPECT_EQ(c.filePort, config.FileServerPort);
    EXPECT_EQ(c.logged, log.contains("is not a port")) << log.text();
  }
}

TEST_F(SysDataMgrTest, TenantSettingsFromImConfig) {
  fill(rig);
  ASSERT_TRUE(rig.sys.InitData());
  ASSERT_TRUE(rig.db.InitSaasDBManager());
  const auto& ten1 = *rig.tenants[0];
  EXPECT_TRUE(rig.sys.LoadSysSaasConfig("ten1")) << "no rows";
  EXPECT_EQ(0, rig.sys.GetSysSaasItem("TEN1")->GetServerConfig());

  BackendRig::addImConfig(ten1, "server_config", "34");
  BackendRig::addImConfig(ten1, "msg_encrypt", "2");
  BackendRig::addImConfig(ten1, "client_config", "9", "system", 0);  // inactive
  ASSERT_TRUE(rig.sys.LoadSysSaasConfig("Ten1"));
  // t is fetched once and checked after later loads as well, which works because loading settings
  // changes the cached record in place. InitData, by contrast, makes new records.
  const SysSaasItemPtr t = rig.sys.GetSysSaasItem("TEN1");
  EXPECT_EQ(34, t->GetServerConfig());
  EXPECT_EQ(2, t->GetMsgEncrypt());
  EXPECT_EQ(0, t->GetClientConfig());

  // Rows gone: the settings stay as they were.
  ten1.exec("DELETE FROM im_config");
  ASSERT_TRUE(rig.sys.LoadSysSaasConfig("ten1"));
  EXPECT_EQ(34, t->GetServerConfig());
  // One row: every other setting returns to its default.
  BackendRig::addImConfig(ten1, "msglife", "3");
  ASSERT_TRUE(rig.sys.UpdateCacheSaasConfig("ten1"));
  EXPECT_EQ(0, t->GetServerConfig());
  EXPECT_EQ(3, t->GetSaasConfig().GetMsgLife());

  // Failures: an unknown tenant, a tenant without a database, a lost table.
  LogCapture log;
  EXPECT_FALSE(rig.sys.LoadSysSaasConfig("nobody"));
  // This tenant is cached after InitSaasDBManager ran, so no database was opened for it and its
  // settings cannot be read.
  auto orphan = std::make_shared<SysSaasItem>();
  orphan->SetSaasID("orphan");
  rig.sys.AddCacheSaasItem(orphan);
  EXPECT_FALSE(rig.sys.UpdateCacheSaasConfig("orphan"));
  EXPECT_FALSE(rig.sys.UpdateCacheSaasConfig(""));
  ten1.exec("DROP TABLE im_config");
  EXPECT_FALSE(rig.sys.LoadSysSaasConfig("ten1"));
  EXPECT_EQ(3, t->GetSaasConfig().GetMsgLife());
  const std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find("UpdateCacheSaasConfig, ssid=orphan"));
  EXPECT_NE(std::string::npos, text.find("HandleUpdateSaasConfig, ssid="));

  // The push server loads every tenant's settings at start.
  BackendRig::addImConfig(*rig.tenants[1], "server_config", "5");
  // The result is true and ten2 gets its settings even though ten1 has just lost its table and
  // orphan has no database: a tenant that fails does not hold up the others.
  EXPECT_TRUE(rig.sys.LoadSaasConfigs());
  EXPECT_EQ(5, rig.sys.GetSysSaasItem("ten2")->GetServerConfig());
}

TEST_F(SysDataMgrTest, ReloadKeepsEveryTenantsSettings) {
  fill(rig);
  ASSERT_TRUE(rig.sys.InitData());
  ASSERT_TRUE(rig.db.InitSaasDBManager());
  BackendRig::addImConfig(*rig.tenants[0], "server_config", "290");
  BackendRig::addImConfig(*rig.tenants[0], "pwdcheck", "1");
  BackendRig::addImConfig(*rig.tenants[1], "msg_encrypt", "1");
  ASSERT_TRUE(rig.sys.LoadSaasConfigs());
  const SysSaasItemPtr before = rig.sys.GetSysSaasItem("ten1");

  // The reload makes new records; they start with the settings in force.
  ASSERT_TRUE(rig.sys.InitData());
  const SysSaasItemPtr after = rig.sys.GetSysSaasItem("ten1");
  EXPECT_NE(before, after);
  EXPECT_EQ(290, after->GetServerConfig());
  EXPECT_EQ(1, after->GetSaasConfig().GetPwdCheck());
  EXPECT_EQ(1, rig.sys.GetSysSaasItem("ten2")->GetMsgEncrypt());
  EXPECT_EQ(290, before->GetServerConfig()) << "the old record is unchanged for its holders";

  // And so they stay when the reload fails after the tenants were read.
  rig.addSaasRow("TEN4", "New", "db4");
  // InitData reads sys_saas before sys_server, so it fails with new tenant records already in the
  // cache. The settings therefore have to be carried over while the tenants are loaded, not at the
  // end of a complete load.
  rig.system.exec("DROP TABLE sys_server");
  EXPECT_FALSE(rig.sys.InitData());
  EXPECT_EQ(290, rig.sys.GetSysSaasItem("ten1")->GetServerConfig());
  EXPECT_EQ(0, rig.sys.GetSysSaasItem("ten4")->GetServerConfig()) << "a new tenant starts at the defaults";
}

TEST_F(SysDataMgrTest, SystemSettingsAndTheMessageKey) {
  EXPECT_EQ(Utils::instance().defaultMsgEncryptKey(), rig.sys.GetMsgEncryptKey()) << "none configured";
  const std::string key = "0123456789abcdef0123456789ABCDEF";
  rig.addSysConfig("Msg_Encrypt_Key", enciphered(key));
  ASSERT_TRUE(rig.sys.UpdateCacheSysConfig());
  EXPECT_EQ(key, rig.sys.GetMsgEncryptKey());

  // A value that does not decipher keeps the key in force; a name that left
  // the table keeps its value.
  LogCapture log;
  rig.system.exec("DELETE FROM sys_config");
  rig.addSysConfig("msg_encrypt_key", "not base64 at all!");
  // The load itself succeeds although the key is unusable; the manager must not fall back to the
  // default key here, since the configured one was already in force.
  ASSERT_TRUE(rig.sys.LoadSysConfig());
  EXPECT_EQ(key, rig.sys.GetMsgEncryptKey());
  EXPECT_TRUE(log.contains("msg_encrypt_key does not decipher; key kept"));
  rig.sys.SetSysConfigValue("webserver", "http://w", "SYSTEM");
  rig.sys.SetSysConfigValue("webserver", "http://ignored", "client_ext");
  EXPECT_EQ("http://w", rig.sys.GetWebServer());

  // The application: none of the system kind keeps what was there.
  rig.system.exec("INSERT INTO oauth_client VALUES ('app9','s9',0,1),('app8','s8',1,0)");
  // app9 has 0 in the third column and app8 in the fourth; a row needs 1 in both to be taken.
  // Finding none is still a success.
  EXPECT_TRUE(rig.sys.UpdateCacheSysTokenAppInfo());
  EXPECT_EQ("", rig.sys.GetSysAppId());
  rig.system.exec("INSERT INTO oauth_client VALUES ('app1','s1',1,1)");
  EXPECT_TRUE(rig.sys.UpdateCacheSysTokenAppInfo());
  EXPECT_EQ("app1", rig.sys.GetSysAppId());
  rig.system.exec("DELETE FROM oauth_client WHERE app_id = 'app1'");
  EXPECT_TRUE(rig.sys.UpdateCacheSysTokenAppInfo());
  EXPECT_EQ("s1", rig.sys.GetSysAppSecret());
  rig.system.exec("DROP TABLE oauth_client");
  rig.system.exec("DROP TABLE sys_config");
  EXPECT_FALSE(rig.sys.UpdateCacheSysTokenAppInfo());
  EXPECT_FALSE(rig.sys.UpdateCacheSysConfig());
  EXPECT_FALSE(rig.sys.RemoveCacheServerItem(""));
  const std::string text = log.text();
  for (const char* line : {"UpdateCacheSysTokenAppInfo", "UpdateCacheSysConfig", "RemoveCacheServerItem: strServerID empty"})
    EXPECT_NE(std::string::npos, text.find(line)) << line;
}

TEST_F(SysDataMgrTest, SystemConfigAndTenantFlagReplies) {
  fill(rig);
  DbSettings s = rig.sys.GetDbSettings();
  s.dbdsn = "dsn1";
  rig.sys.SetDbSettings(s);
  ASSERT_TRUE(rig.sys.InitData());
  ASSERT_TRUE(rig.db.InitSaasDBManager());
  BackendRig::addImConfig(*rig.tenants[0], "server_config", "2");
  BackendRig::addImConfig(*rig.tenants[0], "client_config", "3");
  BackendRig::addImConfig(*rig.tenants[0], "msg_encrypt", "1");
  ASSERT_TRUE(rig.sys.LoadSysSaasConfig("ten1"));

  SysDataMgr::TextMap reply;
  rig.sys.GetSystemConfig(reply);
  EXPECT_EQ(0u, reply.count("dbpassword")) << "the database password never travels";
  // The search needs a rig with a non-empty password: looking for an empty string finds it at
  // position 0 in any value, and the check would fail.
  for (const auto& entry : reply) EXPECT_EQ(std::string::npos, entry.second.find(s.dbpassword)) << entry.first;
  EXPECT_EQ("mariadb", reply["dbtype"]);
  EXPECT_EQ(s.dbserver, reply["dbserver"]);
  EXPECT_EQ(s.dbname, reply["dbname"]);
  EXPECT_EQ(s.dbuser, reply["dbuser"]);
  EXPECT_EQ("dsn1", reply["dbdsn"]);
  EXPECT_EQ(std::to_string(s.dbconnpool), reply["dbconnpool"]);
  // The message key travels enciphered under the default key, so the reply has to be deciphered
  // before comparing; with none configured the key inside is the default key itself.
  EXPECT_EQ(Utils::instance().defaultMsgEncryptKey(), deciphered(reply["msgencryptkey"]));
  EXPECT_EQ("ssid=TEN1;sflag=2;cflag=3;msgencrypt=1|ssid=TEN2;sflag=0;cflag=0;msgencrypt=0", reply["saasflags"]);

  // Notice 814 in its three forms.
  SysDataMgr::TextMap all, one, unknown;
  rig.sys.GetSaasFlagsConfig("", all);
  // The tenants are joined by a bar in both replies, but here a semicolon also closes each
  // tenant's part. The system configuration above and the single-tenant reply below have no such
  // ending.
  EXPECT_EQ("ssid=TEN1;sflag=2;cflag=3;msgencrypt=1;|ssid=TEN2;sflag=0;cflag=0;msgencrypt=0;", all["saasflags"]);
  rig.sys.GetSaasFlagsConfig("ten1", one);
  EXPECT_EQ("ssid=TEN1;sflag=2;cflag=3;msgencrypt=1", one["saasflags"]);
  rig.sys.GetSaasFlagsConfig("nobody", unknown);
  EXPECT_EQ(1u, unknown.size());
  EXPECT_EQ(Utils::instance().defaultMsgEncryptKey(), deciphered(unknown["msgencryptkey"]));

  // No tenant at all: empty flags.
  BackendRig empty;
  SysDataMgr::TextMap none;
  empty.sys.GetSystemConfig(none);
  EXPECT_EQ("", none["saasflags"]);
  none.clear();
  empty.sys.GetSaasFlagsConfig("", none);
  EXPECT_EQ("", none["saasflags"]);
}

TEST_F(SysDataMgrTest, SecretsNeverReachTheLog) {
  LogCapture log;
  const std::string msgKey = "MsgKeySecret0123456789abcdefABCD";
  const std::string basePwd = "BasePwdSecret-77";
  fill(rig);
  rig.addSysConfig("msg_encrypt_key", enciphered(msgKey));
  ASSERT_TRUE(rig.sys.InitData());
  ASSERT_TRUE(rig.db.InitSaasDBManager());
  BackendRig::addImConfig(*rig.tenants[0], "pwdcheck_basepwd", enciphered(basePwd));
  ASSERT_TRUE(rig.sys.UpdateCacheSaasConfig("ten1"));
  // This confirms that the password was really loaded and deciphered; otherwise its absence from
  // the log would prove nothing.
  EXPECT_EQ(basePwd, rig.sys.GetSysSaasItem("ten1")->GetSaasConfig().GetPwdCheckBasePwd());
  SysDataMgr::TextMap reply;
  rig.sys.GetSystemConfig(reply);
  rig.sys.GetSaasFlagsConfig("", reply);
  // Failures log too, and must not say more than they should.
  rig.addSysConfig("msg_encrypt_key", "broken " + msgKey);
  // The value cannot be deciphered and contains the key in plain text, so a message that quoted
  // the rejected value would be caught.
  rig.sys.LoadSysConfig();
  rig.system.exec("DROP TABLE oauth_client");
  rig.sys.InitData();
  rig.sys.UpdateCacheSysTokenAppInfo();
  const std::string text = log.text();
  for (const std::string& secret : {msgKey, basePwd, std::string("app-secret-1"), rig.sys.GetDbSettings().dbpassword})
    EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
}

}  // namespace
