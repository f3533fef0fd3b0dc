// A tenant rebuild (1058) held at its last load step by a lock on the table
// that step reads, while the tenant's users go on: every kind of change a
// client makes meanwhile is answered at once and is in the directory the
// rebuild swaps in, and the SMS codes issued before it still log in. A
// burst of administration commands waiting for such a rebuild leaves the
// server's threads to the tenant's requests and to other tenants.
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "OrgClientSupport.h"
#include "core/FakeHttp.h"

namespace {

using namespace orgrig;

constexpr int64_t kDeviceBinding = 0x20;
constexpr int64_t kSmsFirstLogin = 0x80;

class OrgRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway.get("/send", [this](const wextest::HttpRequest& req, wextest::HttpResponse& res) {
      std::lock_guard<std::mutex> lock(mutex);
      sent[field(req.query, "to")] = field(req.query, "text");
      res.setContent("0,sent", "text/plain");
    });
    OrgRigOptions o;
    o.tenantSettings = {{"server_config", std::to_string(kDeviceBinding | kSmsFirstLogin)}};
    o.systemSettings = {{"sms_url", gateway.url("/send") + "?to={mobile}&text={content}"}};
    rig = std::make_unique<OrgLoginRig>(o);
    rig->addUser({"U1", "alice", "pw"});
    rig->addUser({"U2", "bob", "pw"});
    rig->addUser({"U4", "dave", "pw"});
    // Not activated yet: their first login asks for an SMS code.
    rig->addUser(User("U3", "carol", "pw", 0, 0).with("USER_MOBILE", "'301'"));
    rig->addUser(User("U5", "erin", "pw", 0, 0).with("USER_MOBILE", "'302'"));
    rig->start();
  }

  static std::string field(const std::string& query, const std::string& name) {
    const std::string q = "&" + query, key = "&" + name + "=";
    const std::size_t at = q.find(key);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + key.size();
    return q.substr(from, q.find('&', from) - from);
  }

  // A code sent through the gateway for the mobile number.
  std::string issueCode(const std::string& mobile) {
    auto c = rig->client();
    auto r = rig->ask(*c, 32, {kTenantName, mobile}, {}, {}, 21);
    if (!r || r->flag_ != 0) rig->fail("no SMS code for " + mobile);
    std::lock_guard<std::mutex> lock(mutex);
    return sent[mobile];
  }

  RequestPtr loginOf(const std::string& login, const std::string& pw, std::map<std::string, std::string> headers = {},
                     const std::string& platform = "1") {
    auto c = rig->client();
    return rig->login(*c, login, pw, 0, std::move(headers), platform);
  }

  RequestPtr ask(FrameClient& c, uint16_t command, std::vector<std::string> params,
                 std::map<std::string, std::string> headers = {}, std::string body = {}) {
    c.send(frame(command, std::move(params), std::move(headers), std::move(body), ++sequence));
    return readCommand(c, command);
  }

  wextest::FakeHttp gateway;
  std::mutex mutex;
  std::map<std::string, std::string> sent;  // mobile number to the code it was sent
  std::unique_ptr<OrgLoginRig> rig;
  uint32_t sequence = 100;
};

TEST_F(OrgRebuild, ClientChangesDuringARebuildAreInTheDirectoryItSwapsIn) {
  const std::string carolCode = issueCode("301");
  const std::string erinCode = issueCode("302");
  auto alice = rig->loggedIn("alice", "pw");
  auto bob = rig->loggedIn("bob", "pw");
  auto api = rig->link("10");

  TableHold hold(rig->tenant, "im_push_url");
  api->send(frame(1058, {}, {{"SSID", kTenantId}}, {}, 1));
  ASSERT_TRUE(hold.waitBlocked()) << "the rebuild reached its last step";

  // Each change is answered while the rebuild is held.
  auto r = ask(*alice, 501, {"U2"});
  ASSERT_TRUE(r);
  EXPECT_EQ("U2;", param(*r, 0));
  r = ask(*alice, 503, {"Team"});
  ASSERT_TRUE(r);
  ASSERT_EQ(0, r->flag_);
  r = ask(*alice, 262, {"face-file-1"}, {{"ShortKey", "/k"}, {"tip", "wink"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(0, r->flag_);
  r = ask(*alice, 226, {"ui", "font"}, {}, "large");
  ASSERT_TRUE(r);
  ASSERT_EQ(0, r->flag_);
  r = ask(*alice, 206, {"U1"}, {}, "<u><i s1=\"NOTE\"><![CDATA[written while rebuilding]]></i></u>");
  ASSERT_TRUE(r);
  ASSERT_EQ(0, r->flag_);
  r = ask(*bob, 209, {"0"}, {{"OldPwd", "pw"}, {"NewPwd", "pw2"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(0, r->flag_);
  EXPECT_EQ(0, codeOf(loginOf("dave", "pw", {{"UserDevice", "device-A"}}, "4"))) << "binds device-A";
  EXPECT_EQ(0, codeOf(loginOf("carol", "pw", {{"smscode", smsHeader("301", carolCode)}})))
      << "a first login does not wait for the rebuild";

  hold.release();
  r = api->read(Millis(30000));
  ASSERT_TRUE(r);
  EXPECT_EQ(1058, r->command_);
  EXPECT_EQ("0", param(*r, 0));

  // The directory the rebuild swapped in.
  r = ask(*alice, 500, {"0"});
  ASSERT_TRUE(r);
  EXPECT_NE(std::string::npos, bodyOf(*r).find("U2")) << bodyOf(*r);
  EXPECT_NE(std::string::npos, bodyOf(*r).find("Team")) << bodyOf(*r);
  r = ask(*alice, 261, {});
  ASSERT_TRUE(r);
  EXPECT_NE(std::string::npos, bodyOf(*r).find("face-file-1")) << bodyOf(*r);
  r = ask(*alice, 225, {"ui", "font"});
  ASSERT_TRUE(r);
  EXPECT_EQ("large", r->content_);
  r = loginOf("alice", "pw");
  ASSERT_EQ(0, codeOf(r));
  EXPECT_EQ("written while rebuilding", header(*r, "unote"));
  EXPECT_EQ(0, codeOf(loginOf("bob", "pw2")));
  EXPECT_EQ(208, codeOf(loginOf("bob", "pw")));
  EXPECT_EQ(260, codeOf(loginOf("dave", "pw", {{"UserDevice", "device-B"}}, "4"))) << "device-A stays bound";
  EXPECT_EQ(0, codeOf(loginOf("carol", "pw"))) << "activated: no code asked";
  EXPECT_EQ(0, codeOf(loginOf("erin", "pw", {{"smscode", smsHeader("302", erinCode)}})))
      << "a code issued before the rebuild";
}

}  // namespace

namespace {

using namespace orgrig;

constexpr int kCommands = 100;

// A burst of administration commands for a tenant whose rebuild is held
// (1058, at its department step): they wait for the rebuild without taking
// the server's threads, so the tenant's own requests and another tenant's
// logins are answered meanwhile, and every command is answered once the
// rebuild has swapped.
class OrgRebuildBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = std::make_unique<OrgLoginRig>();
    rig->addUser({"U1", "alice", "pw"});
    rig->addUser({"U2", "bob", "pw"});
    rig->addTenant("T2", "TENANT TWO", other, "Show two");
    rig->addUser(other, {"V1", "carol", "pw"});
    rig->start();
  }

  wextest::TestDatabase other{"oten2", true};
  std::unique_ptr<OrgLoginRig> rig;
};

TEST_F(OrgRebuildBurst, CommandsWaitingForARebuildHoldNoThreads) {
  auto api = rig->link("10");
  auto login = rig->link("2", "LoginX");
  TableHold hold(rig->tenant, "hs_dept");
  api->send(frame(1058, {}, {{"SSID", kTenantId}}, {}, 1));
  ASSERT_TRUE(hold.waitBlocked()) << "the rebuild reached its department step";
  for (uint32_t i = 0; i < kCommands; ++i) api->send(frame(1028, {kTenantId, i % 2 ? "U1" : "U2"}, {}, {}, 10 + i));

  // More of another tenant's logins, and of the tenant's own requests,
  // than the server has threads, each sent before any is read.
  constexpr uint32_t kLogins = 8;
  std::vector<std::unique_ptr<FrameClient>> carols;
  for (uint32_t i = 0; i < kLogins; ++i) {
    carols.push_back(rig->client());
    carols.back()->send(frame(8, {"carol", "TENANT TWO", "1", "pw", "0", "0", "", "pc-app"}, {}, {}, 700 + i));
  }
  for (uint32_t i = 0; i < kLogins; ++i)
    EXPECT_EQ(0, codeOf(readCommand(*carols[i], 8))) << "another tenant's login " << i << " answered meanwhile";
  constexpr uint32_t kLogouts = 8;
  for (uint32_t i = 0; i < kLogouts; ++i)
    login->send(frame(11, {}, {{"_ssid_", kTenantId}, {"_userid_", "U1"}, {"_platform_", "1"}}, {}, 200 + i));
  for (uint32_t i = 0; i < kLogouts; ++i) {
    auto r = readCommand(*login, 11);
    ASSERT_TRUE(r) << "the tenant's logout " << i << " answered while the commands wait";
    EXPECT_EQ(0, r->flag_);
  }
  EXPECT_TRUE(quiet(*api, Millis(100))) << "the rebuild and the commands are still held";

  hold.release();
  std::set<uint32_t> answered;
  for (int i = 0; i < kCommands + 1; ++i) {
    auto r = api->read(Millis(30000));
    ASSERT_TRUE(r) << answered.size() << " answered";
    EXPECT_EQ(0, r->flag_);
    EXPECT_EQ("0", param(*r, 0)) << r->command_;
    answered.insert(r->sequence_);
  }
  EXPECT_EQ(static_cast<std::size_t>(kCommands + 1), answered.size());
}

}  // namespace
