/*
 * Checks how a Huawei access token is obtained, kept and used, and when a push goes to JPush
 * instead. The first two tests call the static helpers for lifetimes and request texts with plain
 * values. The others call sendJPush against two local HTTPS fakes and read the outcome from its
 * result, the token state, the recorded requests and the captured log. Token holder, push settings
 * and logger are process-wide, so the fixture sets them up before each test and resets them
 * afterwards.
 */
#include "HwPushAccessToken.h"

#include <gtest/gtest.h>

#include <sstream>

#include "JPushSender.h"
#include "PushSettings.h"
#include "core/FakeHttp.h"
#include "core/Wait.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::VOStatusServer;
using wextest::FakeHttp;

namespace {

using Req = wextest::HttpRequest;
using Res = wextest::HttpResponse;

// The expected lifetimes fit the larger of expiresIn - 300 and expiresIn / 2: 3600 gives 3300,
// while 400 gives 200 because 400 - 300 would leave only 100. At 600 both rules meet at 300.
TEST(HwPushToken, LifetimeIsInSeconds) {
  const struct {
    int64_t expiresIn;
    int32_t lifetime;
  } cases[] = {{3600, 3300}, {604800, 604500}, {400, 200}, {600, 300}, {0, 0}, {-10, -5}};
  for (const auto& c : cases) EXPECT_EQ(c.lifetime, HwPushAccessToken::lifetimeOf(c.expiresIn)) << c.expiresIn;
  // The arguments are state, time obtained, lifetime and current time. 1000 + 100 is 1100, yet the
  // token is accepted through 1109 and refused from 1110. The other two states are refused even at
  // the moment the token was obtained.
  EXPECT_TRUE(HwPushAccessToken::tokenValid(2, 1000, 100, 1109));
  EXPECT_FALSE(HwPushAccessToken::tokenValid(2, 1000, 100, 1110));
  EXPECT_FALSE(HwPushAccessToken::tokenValid(3, 1000, 100, 1000));
  EXPECT_FALSE(HwPushAccessToken::tokenValid(0, 1000, 100, 1000));
}

TEST(HwPushToken, RequestsAreFormEncoded) {
  EXPECT_EQ("grant_type=client_credentials&client_secret=a%20b%26c%3D%25&client_id=10086",
            HwPushAccessToken::tokenRequestBody("a b&c=%", "10086"));
  // The texts are escaped twice, first as JSON and then for the form: the quote in the device id
  // becomes \" and then %5C%22. The plus in the token has to become %2B, since a form decoder
  // reads a bare plus as a space.
  const std::string body =
      HwPushAccessToken::pushBody("dev\"1", "hi \"you\"", "to+k", "com.app", "http://i/x.png", 77);
  EXPECT_EQ(0u, body.find("access_token=to%2Bk&nsp_svc=openpush.message.api.send&nsp_ts=77&"
                          "device_token_list=%5B%20%22dev%5C%221%22%5D&payload="));
  EXPECT_NE(std::string::npos, body.find(HwPushAccessToken::UrlEncode("\"content\" : \"hi \\\"you\\\"\"")));
  EXPECT_EQ("https://h/pushsend.do?nsp_ctx=%7B%22ver%22%3A%221%22%2C%22appId%22%3A%2210086%22%7D",
            HwPushAccessToken::pushUrl("https://h/pushsend.do", "10086"));
}

// The token endpoint and the two push services as HTTPS fakes, the log in
// a string.
class PushServices : public ::testing::Test {
 protected:
  // The second fake takes the CA of the first, so the single caFile in the settings verifies both
  // servers. This needs huawei_ declared before jpush_, as members are initialized in declaration
  // order.
  PushServices() : huawei_(tls()), jpush_(tls(huawei_.ca())) {
    TorvikServer::WexUtils::Utils::instance().initLogger(TorvikServer::WexUtils::TRACE, &log_);
    huawei_.post("/oauth2/token", [this](const Req&, Res& res) { res.body = tokenReply_; });
    huawei_.post("/pushsend.do", [](const Req&, Res& res) { res.body = "{\"code\":\"80000000\"}"; });
    jpush_.post("/v3/push", [](const Req&, Res& res) { res.body = "{\"sendno\":\"0\"}"; });
    PushSettings s;
    s.hwClientId = "10086";
    s.hwClientSecret = "hw-client-secret";
    s.hwTokenUrl = huawei_.url("/oauth2/token");
    s.hwPushUrl = huawei_.url("/pushsend.do");
    s.hwAppPkgName = "com.app";
    s.jpushAppKey = "app-key";
    s.jpushMasterSecret = "jpush-master-secret";
    s.jpushUrl = jpush_.url("/v3/push");
    s.caFile = huawei_.caFile();
    s.connectMs = 2000;
    s.transferMs = 2000;
    // Short enough for several retries to happen while a test waits.
    s.tokenRetryMs = 50;
    setPushSettings(s);
    HwPushAccessToken::instance().resetForTest();
  }
  // The logger holds a pointer to log_, so it must be detached here, before the members are
  // destroyed. Empty settings keep later tests from using the addresses of these fakes.
  ~PushServices() override {
    HwPushAccessToken::instance().resetForTest();
    setPushSettings(PushSettings());
    TorvikServer::WexUtils::Utils::instance().initLogger(TorvikServer::WexUtils::TRACE, nullptr);
  }

  static FakeHttp::Options tls(std::shared_ptr<const wextest::TestCa> ca = nullptr) {
    FakeHttp::Options o;
    o.tls = true;
    o.ca = std::move(ca);
    return o;
  }
  // Compares the path without the query, so pushes count although their URL carries nsp_ctx.
  std::size_t calls(const FakeHttp& server, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
  void expectNoSecretLogged() {
    const std::string text = log_.str();
    for (const char* secret : {"hw-client-secret", "jpush-master-secret", "tok-123", "tok-456"})
      EXPECT_EQ(std::string::npos, text.find(secret)) << secret << " in\n" << text;
  }

  std::string tokenReply_ = "{\"access_token\":\"tok-123\",\"expires_in\":3600}";
  std::ostringstream log_;
  FakeHttp huawei_;
  FakeHttp jpush_;
};

TEST_F(PushServices, AValidTokenPushesThroughHuaweiOnly) {
  HwPushAccessToken& hw = HwPushAccessToken::instance();
  EXPECT_TRUE(sendJPush("reg-1", "hello"));
  EXPECT_EQ(HwPushAccessToken::kTokenSet, hw.state());
  EXPECT_TRUE(sendJPush("reg-2", "again"));
  EXPECT_EQ(1u, calls(huawei_, "/oauth2/token")) << "the token is kept for its lifetime";
  EXPECT_EQ(2u, calls(huawei_, "/pushsend.do"));
  EXPECT_EQ(0u, jpush_.requestCount());
  // Requests are recorded in order of arrival: the token is fetched first, then used by the push.
  const auto token = huawei_.requests()[0];
  EXPECT_EQ("grant_type=client_credentials&client_secret=hw-client-secret&client_id=10086", token.body);
  const auto push = huawei_.requests()[1];
  EXPECT_NE(std::string::npos, push.body.find("access_token=tok-123&"));
  EXPECT_NE(std::string::npos, push.query.find("nsp_ctx="));
  expectNoSecretLogged();
}

// While no token can be had, pushes go to JPush, and the token is asked
// for again on a timer until a good reply stops the retries.
TEST_F(PushServices, WithoutATokenJPushServesAndTheRetryRecovers) {
  HwPushAccessToken& hw = HwPushAccessToken::instance();
  // The reply looks like it holds a token but is not JSON, so a mere text search for the member
  // would wrongly accept it. Its tok-456 must not reach the log either.
  tokenReply_ = "no json \"access_token\":\"tok-456\"";
  EXPECT_TRUE(sendJPush("reg-1", "say \"hi\""));
  EXPECT_EQ(HwPushAccessToken::kRetrying, hw.state());
  ASSERT_EQ(1u, jpush_.requestCount());
  const auto j = jpush_.requests()[0];
  EXPECT_EQ("Basic YXBwLWtleTpqcHVzaC1tYXN0ZXItc2VjcmV0", j.header("Authorization").substr(0));
  EXPECT_EQ("application/json", j.header("Content-Type"));
  EXPECT_NE(std::string::npos, j.body.find("\"alert\" : \"say \\\"hi\\\"\""));
  // Only one push has been sent so far, so a third token request shows that the timer runs again
  // after a retry that failed too.
  ASSERT_TRUE(wextest::waitUntil([&] { return calls(huawei_, "/oauth2/token") >= 3; }))
      << "the retry timer asks again";
  EXPECT_TRUE(sendJPush("reg-2", "x")) << "still no token: JPush";
  EXPECT_EQ(2u, jpush_.requestCount());
  tokenReply_ = "{\"access_token\":\"tok-123\",\"expires_in\":604800}";
  // No push is sent while waiting: the timer alone has to fetch the token.
  ASSERT_TRUE(wextest::waitUntil([&] { return hw.state() == HwPushAccessToken::kTokenSet; }));
  const std::size_t asked = calls(huawei_, "/oauth2/token");
  EXPECT_TRUE(sendJPush("reg-3", "y"));
  EXPECT_EQ(2u, jpush_.requestCount());
  EXPECT_EQ(1u, calls(huawei_, "/pushsend.do"));
  EXPECT_EQ(asked, calls(huawei_, "/oauth2/token")) << "the retries stopped";
  expectNoSecretLogged();
  // Shows that the log was really captured; the search for secrets would also pass on an empty
  // log.
  EXPECT_NE(std::string::npos, log_.str().find("HwPushAccessToken::SetToken"));
}

TEST_F(PushServices, ASenderWithoutCredentialsIsOff) {
  // Starts from the fixture's settings, so a missing secret is the only reason a sender is off.
  // The empty Huawei secret stays in s for the second half.
  PushSettings s = pushSettings();
  s.hwClientSecret.clear();
  setPushSettings(s);
  EXPECT_TRUE(sendJPush("reg", "a")) << "Huawei off: JPush";
  EXPECT_EQ(0u, huawei_.requestCount());
  s.jpushMasterSecret.clear();
  setPushSettings(s);
  EXPECT_FALSE(sendJPush("reg", "b")) << "both off: nothing";
  // Still the one request from the first push.
  EXPECT_EQ(1u, jpush_.requestCount());
}

TEST_F(PushServices, AFailedTransferIsNoPush) {
  // With Huawei off, JPush is the only route left, so its failed certificate check decides the
  // result.
  PushSettings s = pushSettings();
  s.hwClientSecret.clear();
  s.caFile.clear();  // the system store does not know the test CA
  setPushSettings(s);
  EXPECT_FALSE(sendJPush("reg", "a"));
}

}  // namespace
