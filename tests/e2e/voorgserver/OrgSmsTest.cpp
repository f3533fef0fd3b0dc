// SMS codes: a first login that the tenant makes wait for a code (0x80),
// the code sent through the template gateway (32) and checked at the
// login, its tries and its expiry; the signed gateway of the login code (35).
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/FakeHttp.h"
#include "OrgClientSupport.h"
#include "rig/OrgLoginRig.h"
#include "wexutils/Utils.h"

namespace {

using namespace orgrig;

TorvikServer::WexUtils::Utils& utils() { return TorvikServer::WexUtils::Utils::instance(); }

// The value of a query field "a=1&b=2".
std::string queryField(const std::string& query, const std::string& name) {
  // The leading "&" lets the first field match like the others and keeps a name from matching the
  // end of a longer one. For "to=5&text=1" the key "&to=" is found at 0 and the value runs from 4
  // to the next "&", giving "5".
  const std::string q = "&" + query;
  const std::string key = "&" + name + "=";
  const std::size_t at = q.find(key);
  if (at == std::string::npos) return std::string();
  const std::size_t from = at + key.size();
  // Without a later separator the count is huge and substr stops at the end of the text. The value
  // stays percent-encoded, so callers compare with "%2B139001", not "+139001".
  return q.substr(from, q.find_first_of("&?", from) - from);
}

// Each test gets its own server and a gateway whose answer depends on the number asked for. The
// helpers go through a login server as a client would, while the codes are read from the requests
// the gateway received.
class OrgSms : public ::testing::Test {
 protected:
  // This also bounds the tests themselves: codes asked for through askCode count towards one
  // address, so a test can have only five of them.
  static constexpr int kPerAddress = 5;

  void SetUp() override {
    gateway.get("/send", [](const wextest::HttpRequest& req, wextest::HttpResponse& res) {
      const std::string to = queryField(req.query, "to");
      if (to == "666") res.status = 400;  // a refusal whose body says "sent"
      // 444 gets an error code in the body, 555 a body without the comma and text, and other
      // numbers the normal success. 666 gets that same success body, but under status 400.
      res.setContent(to == "444" ? "5,refused" : to == "555" ? "0" : "0,sent", "text/plain");
    });
    OrgRigOptions o;
    o.tenantSettings = {{"server_config", std::to_string(0x80)}};
    // {mobile} stands in the template twice, so the test can see that each occurrence is replaced
    // and not just the first.
    o.systemSettings = {{"sms_url", gateway.url("/send") + "?to={mobile}&text={content}&again={mobile}"}};
    // A code lives for two seconds here, so a test that means to log in with one has to do so
    // without delay.
    o.orgEnv = {"WEX_TEST_SMS_VALIDITY_S=2"};
    o.orgSettings = {{"SmsRequestsPerAddress", std::to_string(kPerAddress)}};
    rig = std::make_unique<OrgLoginRig>(o);
    // One user per number with status 0, not yet activated, so that their first login needs a
    // code. Ids are "N-" and logins "new-" followed by the number.
    for (const char* m : {"+139001", "222", "333", "444", "555", "666"})
      rig->addUser(User(std::string("N-") + m, std::string("new-") + m, "pw", 0, 0)
                       .with("USER_MOBILE", SqlQuoted(m)));
    rig->start();
  }

  // Asks for a code through the login server; the reply.
  RequestPtr askCode(const std::string& mobile) {
    auto c = rig->client();
    return rig->ask(*c, 32, {"TENANT ONE", mobile}, {}, {}, 21);
  }
  // The code the gateway was given for the number last.
  std::string sentCode(const std::string& encodedMobile) {
    // The loop runs over all requests and keeps the last match, so a newer code replaces an older
    // one. The result is empty if the number was never sent anything.
    std::string code;
    for (const auto& r : gateway.requests())
      if (queryField(r.query, "to") == encodedMobile) code = queryField(r.query, "text");
    return code;
  }
  RequestPtr loginWith(const std::string& login, const std::string& smscode) {
    auto c = rig->client();
    std::map<std::string, std::string> h;
    // With an empty smscode the header is left out altogether, which is how a first login looks
    // before the user has a code.
    if (!smscode.empty()) h["smscode"] = smscode;
    return rig->login(*c, login, "pw", 0, h);
  }
  std::string status(const std::string& id) {
    return rig->tenant.query("SELECT USER_STATUS FROM hs_user WHERE USER_ID = " + SqlQuoted(id)).at(0).at(0);
  }

  // Members are destroyed in reverse order, so the rig goes first, while the gateway it was
  // configured with still exists.
  wextest::FakeHttp gateway;
  std::unique_ptr<OrgLoginRig> rig;
};

TEST_F(OrgSms, AFirstLoginWaitsForTheCodeTheGatewaySent) {
  auto waiting = loginWith("new-+139001", "");
  ASSERT_TRUE(waiting);
  EXPECT_EQ(1, waiting->flag_);
  // 29 tells the client that a code is needed, and the mobile header names the number it will go
  // to.
  EXPECT_EQ("29", waiting->params_.back());
  EXPECT_EQ("+139001", header(*waiting, "mobile"));

  auto issued = askCode("+139001");
  ASSERT_TRUE(issued);
  ASSERT_EQ(0, issued->flag_) << param(*issued, 0);
  // The request named the tenant by its name, but the reply carries its id. The third parameter is
  // empty: the client is not told the code.
  EXPECT_EQ((std::vector<std::string>{kTenantId, "+139001", ""}), issued->params_)
      << "the code goes by SMS only";
  const auto sent = gateway.requests().back();
  // A bare "+" in a query is commonly read as a space, so the number has to be encoded in both
  // places of the template.
  EXPECT_EQ("%2B139001", queryField(sent.query, "to")) << sent.query;
  EXPECT_EQ("%2B139001", queryField(sent.query, "again"));
  const std::string code = queryField(sent.query, "text");
  ASSERT_EQ(6u, code.size());

  // Picked so that it differs from the real code even if that happens to be 000000.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  auto refused = loginWith("new-+139001", smsHeader("+139001", wrong));
  ASSERT_TRUE(refused);
  // A wrong code neither activates the user nor uses up the right one, which still logs in below.
  EXPECT_EQ("930", refused->params_.back());
  EXPECT_EQ("0", status("N-+139001"));
  // Counted before the login, so that the wait below is met only by an 806 that arrives after this
  // point.
  const std::size_t before = rig->status->count(806);
  auto in = loginWith("new-+139001", smsHeader("+139001", code));
  ASSERT_TRUE(in);
  EXPECT_EQ(0, in->flag_) << param(*in, 0);
  EXPECT_EQ("1", status("N-+139001"));
  EXPECT_TRUE(rig->status->waitCount(806, before + 1, Millis(5000)));
}

TEST_F(OrgSms, ACodeIsDroppedAfterFiveWrongTriesAndExpires) {
  ASSERT_EQ(0, askCode("222")->flag_);
  const std::string code = sentCode("222");
  const std::string wrong = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ("930", loginWith("new-222", smsHeader("222", wrong))->params_.back());
  // The right code, tried sixth, gets the same 930 as a wrong one, so the reply does not tell that
  // the code was dropped.
  EXPECT_EQ("930", loginWith("new-222", smsHeader("222", code))->params_.back()) << "dropped after five";
  EXPECT_EQ("930", loginWith("new-222", smsHeader("999", code))->params_.back()) << "another number";

  ASSERT_EQ(0, askCode("333")->flag_);
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));  // past the 2 s of the test's seam
  // An expired code answers 32, not the 930 of a wrong one. The user and number are new to this
  // test, so the wrong tries above play no part.
  EXPECT_EQ("32", loginWith("new-333", smsHeader("333", sentCode("333")))->params_.back());
  EXPECT_EQ("0", status("N-333"));
}

TEST_F(OrgSms, GatewayRefusalsAndBadRequests) {
  EXPECT_EQ("33", askCode("444")->params_.back());
  // The body for 555 is a plain "0" with nothing after it. That does not count as sent, and it is
  // told apart from the 33 of a clear refusal.
  EXPECT_EQ("201", askCode("555")->params_.back());
  auto c = rig->client();
  EXPECT_EQ("262", rig->ask(*c, 32, {"No tenant", "1"})->params_.back());
  EXPECT_EQ("201", rig->ask(*c, 32, {"TENANT ONE", ""})->params_.back());
  // A missing number is 220, while one that is present but empty is 201.
  EXPECT_EQ("220", rig->ask(*c, 32, {"TENANT ONE"})->params_.back());
}

// Numbers no gateway takes are refused before any is asked.
TEST_F(OrgSms, ANumberThatIsNoNumberReachesNoGateway) {
  // As long as a frame before login may be (64 KiB with its header).
  const std::string digits64k(64 * 1024 - 512, '7');
  // The long number has 65536 - 512 = 65024 digits, leaving 512 bytes of the frame for the rest.
  // The 21 digits are one more than the 20 accepted at the end of the test.
  const struct {
    const char* what;
    std::string mobile;
  } cases[] = {
      {"64 KiB of digits", digits64k},
      {"a plus and 64 KiB of digits", "+" + digits64k},
      {"letters", "13900a0001"},
      {"a query of its own", "139&x=1"},
      {"empty", ""},
      {"a sign alone", "+"},
      {"a sign inside", "139+0001"},
      {"21 digits", std::string(21, '1')},
  };
  auto c = rig->client();
  for (const auto& k : cases) {
    for (uint16_t command : {32, 35}) {
      auto r = rig->ask(*c, command, {kTenantName, k.mobile});
      ASSERT_TRUE(r) << k.what << ", " << command;
      EXPECT_EQ(201, codeOf(r)) << k.what << ", " << command;
    }
  }
  EXPECT_EQ(0u, gateway.requestCount()) << "no gateway was asked";
  // The sixteen refusals above, eight numbers with two commands each, are well past the limit of
  // five per address. This request is still served, so a refused number does not count towards it.
  auto r = rig->ask(*c, 32, {kTenantName, "+" + std::string(20, '1')});
  EXPECT_EQ(0, codeOf(r)) << "a sign and 20 digits is a number";
  EXPECT_EQ(1u, gateway.requestCount());
}

// A code the gateway did not take is not kept: its login is refused.
TEST_F(OrgSms, ACodeTheGatewayRefusedIsNotKept) {
  // The first case fails by its status alone and the second by its body alone, so the server has
  // to look at both.
  const struct {
    const char* what;
    const char* mobile;
  } cases[] = {{"status 400 with a body that says sent", "666"}, {"an error in the body", "444"}};
  for (const auto& k : cases) {
    EXPECT_EQ(33, codeOf(askCode(k.mobile))) << k.what;
    const std::string code = sentCode(k.mobile);
    // Without this check an empty code would also be refused at the login, and the test would pass
    // without showing anything.
    ASSERT_EQ(6u, code.size()) << k.what << ": the gateway was given a code";
    EXPECT_EQ(930, codeOf(loginWith(std::string("new-") + k.mobile, smsHeader(k.mobile, code)))) << k.what;
    EXPECT_EQ("0", status(std::string("N-") + k.mobile)) << k.what;
  }
}

// Each address the login servers saw may ask for so many codes per window;
// past that it is answered 720 and no gateway is asked, while other
// addresses still are served.
TEST_F(OrgSms, AnAddressAsksForOnlySoManyCodes) {
  auto link = rig->link("2", "LoginX");
  // Speaking as a login server lets the test choose the address in _ip_. Every call uses a new
  // number, so a limit kept per number could not explain the 720.
  const auto ask = [&](uint16_t command, const std::string& address, int n) {
    return rig->ask(*link, command, {kTenantName, std::to_string(5000 + n)}, {{"_ip_", address}}, {},
                    static_cast<uint32_t>(100 + n));
  };
  int n = 0;
  // The commands alternate, three times 35 and twice 32, and together use up the five: both draw
  // on one count. Each is then refused in its turn.
  for (int i = 0; i < kPerAddress; ++i) EXPECT_EQ(0, codeOf(ask(i % 2 ? 32 : 35, "10.0.0.1", ++n))) << i;
  const std::size_t sent = gateway.requestCount();
  EXPECT_EQ(720, codeOf(ask(32, "10.0.0.1", ++n)));
  EXPECT_EQ(720, codeOf(ask(35, "10.0.0.1", ++n)));
  EXPECT_EQ(sent, gateway.requestCount()) << "no gateway asked past the limit";
  EXPECT_EQ(0, codeOf(ask(32, "10.0.0.2", ++n))) << "another address";
  // Clients through a login server count by the address it saw.
  for (int i = 0; i < kPerAddress; ++i) EXPECT_EQ(0, codeOf(askCode(std::to_string(7000 + i)))) << i;
  EXPECT_EQ(720, codeOf(askCode("7100")));
}

TEST(OrgSmsLogin, TheSignedGatewayGetsItsSignatureAndAFailedFetchIsReported) {
  // Held by pointer so that the test can take the gateway down halfway through.
  auto gateway = std::make_unique<wextest::FakeHttp>();
  gateway->get("/sms.php", [](const wextest::HttpRequest&, wextest::HttpResponse& res) {
    res.setContent("ok", "text/plain");
  });
  OrgRigOptions o;
  o.orgSettings = {{"SmsSignUrl", gateway->url("/sms.php")}, {"SmsSignSecret", "abc123"}};
  OrgLoginRig rig(o);
  rig.start();
  auto c = rig.client();
  auto r = rig.ask(*c, 35, {kTenantName, "+139"});
  ASSERT_TRUE(r);
  EXPECT_EQ(0, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"+139"}, r->params_);
  ASSERT_EQ(1u, gateway->requestCount());
  const std::string query = gateway->requests()[0].query;
  EXPECT_EQ("duanxin", queryField(query, "appid"));
  EXPECT_EQ("%2B139", queryField(query, "phone"));
  // The signature is the SHA-1 of the timestamp followed by the secret. It is worked out again
  // from the timestamp in the query, so the test does not depend on the clock.
  EXPECT_EQ(utils().SHA1Encrypt(queryField(query, "timestamp") + "abc123"), queryField(query, "signature"));
  EXPECT_EQ(6u, queryField(query, "msg").size());
  // The secret goes into the hash only and must not turn up in the server's log.
  EXPECT_EQ(std::string::npos, rig.orgLog().find("abc123"));

  // The configured address now has nobody answering, so the fetch itself fails, which is reported
  // as 30.
  gateway.reset();
  r = rig.ask(*c, 35, {kTenantName, "139"});
  ASSERT_TRUE(r);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ("30", r->params_.back()) << "a code that did not go out is no success";
}

}  // namespace

namespace {

using namespace orgrig;

// A flood of login codes (35) for ever new numbers, from many addresses,
// each under its own limit: the tenant's store of them stays within its
// bytes, the oldest going first, while every request is answered.
TEST(OrgSmsFlood, ALoginCodeFloodKeepsTheStoreWithinItsBytes) {
  wextest::FakeHttp gateway;
  gateway.get("/sms.php", [](const wextest::HttpRequest&, wextest::HttpResponse& res) {
    res.setContent("ok", "text/plain");
  });
  // 600 numbers are far below the 10000 the store may hold, so only the limit on bytes can make it
  // full.
  constexpr int kStoreBytes = 16384;
  constexpr int kFlood = 600;
  OrgRigOptions o;
  o.orgSettings = {{"SmsSignUrl", gateway.url("/sms.php")},
                   {"SmsCodeStoreBytes", std::to_string(kStoreBytes)},
                   {"SmsRequestsPerAddress", "3"}};
  OrgLoginRig rig(o);
  rig.start();
  auto link = rig.link("2", "LoginX");
  const long before = rig.org->residentKb();
  for (int i = 0; i < kFlood; ++i) {
    // Ten to the 19th plus i has 20 digits, which with the sign is the longest number accepted,
    // and it still fits an unsigned 64-bit integer.
    const std::string mobile = "+" + std::to_string(10000000000000000000ull + static_cast<uint64_t>(i));
    link->send(frame(35, {kTenantName, mobile}, {{"_ip_", "10.1." + std::to_string(i / 2) + ".9"}}, {},
                     static_cast<uint32_t>(1000 + i)));
  }
  // Replies are counted and not matched by sequence, so they may come in any order.
  for (int i = 0; i < kFlood; ++i) {
    auto r = readCommand(*link, 35, Millis(20000));
    ASSERT_TRUE(r) << i << " answered";
    EXPECT_EQ(0, r->flag_) << i;
  }
  // A full store turns no request away: a code for every number still went to the gateway.
  EXPECT_EQ(static_cast<std::size_t>(kFlood), gateway.requestCount());
  EXPECT_TRUE(rig.orgLogged("SMS login codes of tenant T1 full (10000 numbers or " + std::to_string(kStoreBytes) +
                            " bytes): the oldest dropped"))
      << "the bytes bound the store long before its numbers do";
  // The starting figure was taken after the server was up, so this is the growth during the flood,
  // which must stay under 32 MiB.
  EXPECT_LT(rig.org->residentKb() - before, 32 * 1024) << "KiB grown";
}

}  // namespace
