/*
 * Drives the push client against two local fake HTTP servers, a plain one for version two and a
 * TLS one for version three, and checks the requests that arrive. The client is one shared
 * instance, so the fixture saves its settings, points them at the fake servers and restores them
 * afterwards. A test calls through the fixture's wrappers, which keep replies out of the output,
 * then picks the recorded request apart. The helpers at the top undo the form encoding, recompute
 * the digest and unpack the Basic authorization, so expectations are written in plain text.
 */
#include "JPush.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/FakeHttp.h"
#include "core/TempDir.h"
#include "wexutils/Utils.h"

using TorvikServer::WexNetIO::JPush;
using TorvikServer::WexUtils::Utils;
using wextest::FakeHttp;
using Json = nlohmann::json;

namespace {

using Req = wextest::HttpRequest;
using Res = wextest::HttpResponse;
using Form = std::vector<std::pair<std::string, std::string>>;

// The fixture leaves the client's key, secret and alias settings as they were, so these constants
// must equal the ones the client starts with. A change there has to be repeated here.
const char* const kDefaultKey = "5e0c9d71b28a4f36c1d07e95";
const char* const kDefaultSecret = "9bf34d6bb03db68e94910e50";
const char* const kDefaultAlias = "6d2e8a0f4b71c93e05a8d6f1b2c47e90";

// Works byte by byte and is lenient: a percent sign without two hex digits after it is copied as
// it stands, so "%4" stays "%4" while "%41" becomes "A".
std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes first so that both digits exist before they are read. The casts matter
    // because isxdigit is undefined for negative char values, which bytes above 127 can be.
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Both characters are known to be hex digits, so stoi cannot throw. Each escape yields one
      // byte, and UTF-8 text comes back together from several of them.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits on the raw separators before decoding, so an escaped ampersand stays inside its value.
// Order and duplicates are kept, which lets the tests check the field sequence and notice added
// fields.
Form parseForm(const std::string& body) {
  Form form;
  std::size_t pos = 0;
  // The bound is inclusive, so an empty body gives one field with an empty name, and so does a
  // trailing ampersand.
  while (pos <= body.size()) {
    std::size_t end = body.find('&', pos);
    if (end == std::string::npos) end = body.size();
    const std::string field = body.substr(pos, end - pos);
    // Only the first equals sign splits: "a=b=c" gives "a" and "b=c". Without one, the whole field
    // is the name and the value is empty.
    const std::size_t eq = field.find('=');
    form.emplace_back(percentDecode(field.substr(0, eq)),
                      eq == std::string::npos ? "" : percentDecode(field.substr(eq + 1)));
    pos = end + 1;
  }
  return form;
}

// Returns the first match. The marker for a missing field keeps it distinct from a field sent with
// an empty value.
std::string value(const Form& form, const std::string& name) {
  for (const auto& f : form)
    if (f.first == name) return f.second;
  return "<absent>";
}

std::string md5Hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  std::string out;
  // Two digits and the terminating null. MD5 gives 16 bytes, so the result has 32 lowercase
  // characters.
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", d[i]);
    out += hex;
  }
  return out;
}

// The key and secret of a version-3 request's Basic authorization.
std::pair<std::string, std::string> basicCredentials(const Req& req) {
  const std::string h = req.header("Authorization");
  const std::string prefix = "Basic ";
  // A wrong scheme or undecodable text gives two empty strings, which match none of the pairs the
  // tests expect.
  if (h.compare(0, prefix.size(), prefix) != 0) return {};
  std::string plain;
  if (!Utils::instance().base64Decode(h.substr(prefix.size()), plain)) return {};
  // Splits at the first colon, so a secret may itself contain colons.
  const std::size_t colon = plain.find(':');
  return {plain.substr(0, colon), colon == std::string::npos ? "" : plain.substr(colon + 1)};
}

class JPushTest : public ::testing::Test {
 protected:
  // The settings are copied before the body changes them, and both servers are constructed by
  // then, so their hosts and ports can be read.
  JPushTest() : saved_(push().settings()), v3_(tlsOptions()) {
    // Starting from a copy keeps the settings not named below, among them the send number and the
    // default credentials.
    JPush::Settings s = saved_;
    s.v2 = {"http", v2_.host(), v2_.port()};
    s.v3 = {"https", v3_.host(), v3_.port()};
    // The client must trust the fake server's certificate, or the version-three transfers fail.
    s.caFile = v3_.caFile();
    s.transferTimeoutMs = 10000;  // a broken test fails instead of hanging
    push().setSettings(s);
    auto ok = [](const Req&, Res& res) { res.setContent("{\"sendno\":\"0\"}", "application/json"); };
    v2_.post("/v2/push", ok);
    v3_.post("/v3/push", ok);
  }
  // The destructor body runs before the members are destroyed, so the shared client no longer
  // points at the servers when they go away.
  ~JPushTest() override { push().setSettings(saved_); }

  static JPush& push() { return JPush::instance(); }
  static FakeHttp::Options tlsOptions() {
    FakeHttp::Options o;
    o.tls = true;
    return o;
  }

  // Replies go to the standard output; keep them out of the test's output.
  bool v2(const std::string& key, const std::string& secret, const std::string& alias,
          const std::string& text, uint64_t badge) {
    // Google Test allows one capture of standard output at a time, so each wrapper ends its
    // capture before returning.
    testing::internal::CaptureStdout();
    const bool ok = push().pushV2(key, secret, alias, text, badge);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return ok;
  }
  bool v3(const std::string& key, const std::string& secret, const std::string& alias,
          const std::string& alert, const std::string& badge) {
    testing::internal::CaptureStdout();
    const bool ok = push().pushV3(key, secret, alias, alert, badge);
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return ok;
  }

  JPush::Settings saved_;
  FakeHttp v2_;
  FakeHttp v3_;
};

TEST_F(JPushTest, VersionTwoPostsTheFormFieldsInOrder) {
  ASSERT_TRUE(v2("appkey1", "secret1", "alias1", "hello", 7));
  ASSERT_EQ(v2_.requestCount(), 1u);
  const Req req = v2_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v2/push");
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");

  const Form form = parseForm(req.body);
  std::vector<std::string> names;
  for (const auto& f : form) names.push_back(f.first);
  // Comparing the whole list catches a missing, added, repeated or moved field at once.
  EXPECT_EQ(names, (std::vector<std::string>{"sendno", "app_key", "receiver_type", "receiver_value",
                                             "verification_code", "msg_type", "msg_content",
                                             "send_description", "platform", "apns_production",
                                             "time_to_live"}));
  const std::string sendNo = push().settings().sendNo;
  EXPECT_EQ(sendNo.size(), 9u);
  EXPECT_EQ(value(form, "sendno"), sendNo);
  EXPECT_EQ(value(form, "app_key"), "appkey1");
  EXPECT_EQ(value(form, "receiver_type"), "3");
  EXPECT_EQ(value(form, "receiver_value"), "alias1");
  // The digest covers the send number, receiver type, alias and secret joined without separators,
  // here ending in "3alias1secret1".
  EXPECT_EQ(value(form, "verification_code"), md5Hex(sendNo + "3" + "alias1" + "secret1"));
  EXPECT_EQ(value(form, "msg_type"), "1");
  EXPECT_EQ(value(form, "send_description"), "CC");
  EXPECT_EQ(value(form, "platform"), "ios");
  EXPECT_EQ(value(form, "apns_production"), "1");
  EXPECT_EQ(value(form, "time_to_live"), "3600");
  // Both sides are parsed, so spacing and member order do not matter.
  EXPECT_EQ(Json::parse(value(form, "msg_content")), Json::parse(R"({
      "n_content": "hello",
      "n_extras": {"ios": {"badge": 7, "sound": "default", "content-available": 1},
                   "user_param_1": "value1", "user_param_2": "value2"}})"));
  // The secret itself never travels, only its digest.
  EXPECT_EQ(req.body.find("secret1"), std::string::npos);
}

// Quotes, ampersands, equals signs and the like reach the service as the
// very texts given, and cannot add fields or break the JSON.
const std::vector<std::string> kAwkwardTexts = {
    "say \"hi\"", "a&b=c", "x=1&app_key=evil", "100% + more", "back\\slash", "line\nbreak",
    "\xe4\xbd\xa0\xe5\xa5\xbd", "\"}, \"extra\": {\"",
};

TEST_F(JPushTest, VersionTwoEscapesAliasAndTextForTheFormAndTheJson) {
  for (const auto& text : kAwkwardTexts) {
    ASSERT_TRUE(v2("k", "s", text, text, 1)) << text;
    const Form form = parseForm(v2_.requests().back().body);
    // Raw, "x=1&app_key=evil" would split into an extra field; the count of eleven shows that it
    // did not.
    EXPECT_EQ(form.size(), 11u) << text;
    EXPECT_EQ(value(form, "receiver_value"), text);
    // The digest is taken over the alias as given, before it is escaped for the form.
    EXPECT_EQ(value(form, "verification_code"), md5Hex(push().settings().sendNo + "3" + text + "s"));
    const Json content = Json::parse(value(form, "msg_content"));
    EXPECT_EQ(content.at("n_content"), text);
    EXPECT_EQ(content.size(), 2u);
  }
}

TEST_F(JPushTest, VersionThreePostsJsonWithBasicAuthorization) {
  ASSERT_TRUE(v3("appkey1", "secret1", "alias1", "hello", "5"));
  ASSERT_EQ(v3_.requestCount(), 1u);
  const Req req = v3_.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v3/push");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // The length 15 is that of "appkey1:secret1": 7 + 1 + 7. It must change along with the text.
  EXPECT_EQ(req.header("Authorization"),
            "Basic " + Utils::instance().base64Encode(
                           reinterpret_cast<const unsigned char*>("appkey1:secret1"), 15, false));
  const Json expected = Json::parse(R"({
      "platform": ["ios"],
      "audience": {"alias": ["alias1"]},
      "notification": {"ios": {"alert": "hello", "sound": "default", "badge": "5"}},
      "options": {"time_to_live": 3600, "sendno": 0}})");
  Json body = Json::parse(req.body);
  // The send number travels as a JSON number here, not as text. It is checked by itself and then
  // set to 0, so the rest can be compared with a fixed document.
  EXPECT_EQ(body.at("options").at("sendno"), std::stoull(push().settings().sendNo));
  body["options"]["sendno"] = 0;
  EXPECT_EQ(body, expected);
  // The members come in the service's documented order.
  EXPECT_EQ(req.body.find("{\"platform\":[\"ios\"],\"audience\":"), 0u) << req.body;
}

TEST_F(JPushTest, VersionThreeEscapesAliasAlertAndBadge) {
  for (const auto& text : kAwkwardTexts) {
    ASSERT_TRUE(v3("k", "s", text, text, text)) << text;
    const Json body = Json::parse(v3_.requests().back().body);
    EXPECT_EQ(body.at("audience").at("alias"), Json::array({text}));
    EXPECT_EQ(body.at("notification").at("ios").at("alert"), text);
    EXPECT_EQ(body.at("notification").at("ios").at("badge"), text);
    EXPECT_EQ(body.size(), 4u);
  }
}

// The third call shows that an alias given once is not remembered for later calls.
TEST_F(JPushTest, VersionThreeTakesTheAliasSettingOnlyWhenNoneIsGiven) {
  ASSERT_TRUE(v3("k", "s", "", "a", "1"));
  ASSERT_TRUE(v3("k", "s", "given", "a", "1"));
  ASSERT_TRUE(v3("k", "s", "", "a", "1"));
  const auto reqs = v3_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const char* expected[] = {kDefaultAlias, "given", kDefaultAlias};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Json::parse(reqs[i].body).at("audience").at("alias"), Json::array({expected[i]}));
}

TEST_F(JPushTest, EachCallUsesItsOwnCredentialsAndTheDefaultsOnlyWhereEmpty) {
  struct Case {
    std::string key, secret;          // given
    std::string wantKey, wantSecret;  // used
  };
  // The order of the cases matters: empty values follow tenants' own ones, so credentials left
  // over from an earlier call would show up in place of the defaults.
  const std::vector<Case> cases = {
      {"", "", kDefaultKey, kDefaultSecret},
      {"tenantA-key", "tenantA-secret", "tenantA-key", "tenantA-secret"},
      {"tenantB-key", "tenantB-secret", "tenantB-key", "tenantB-secret"},
      {"tenantC-key", "", "tenantC-key", kDefaultSecret},
      {"", "tenantD-secret", kDefaultKey, "tenantD-secret"},
      {"", "", kDefaultKey, kDefaultSecret},
  };
  const std::string sendNo = push().settings().sendNo;
  for (const Case& c : cases) {
    ASSERT_TRUE(v2(c.key, c.secret, "al", "t", 1));
    ASSERT_TRUE(v3(c.key, c.secret, "al", "t", "1"));
    const Form form = parseForm(v2_.requests().back().body);
    EXPECT_EQ(value(form, "app_key"), c.wantKey) << c.key;
    EXPECT_EQ(value(form, "verification_code"), md5Hex(sendNo + "3" + "al" + c.wantSecret)) << c.key;
    EXPECT_EQ(basicCredentials(v3_.requests().back()), std::make_pair(c.wantKey, c.wantSecret))
        << c.key;
  }
}

// The result tells only whether the HTTP exchange finished, so a 401 still gives true and a caller
// cannot take true to mean that the push was accepted.
TEST_F(JPushTest, ARefusingReplyStillCountsAsACompletedTransfer) {
  auto refuse = [](const Req&, Res& res) {
    res.status = 401;
    res.setContent("{\"error\":{\"code\":1004,\"message\":\"authen failed\"}}", "application/json");
  };
  v2_.post("/v2/push", refuse);
  v3_.post("/v3/push", refuse);
  EXPECT_TRUE(v2("k", "s", "a", "t", 1));
  EXPECT_TRUE(v3("k", "s", "a", "t", "1"));
}

TEST_F(JPushTest, AFailedTransferIsFalseWithTheReasonOnStandardErrorOnly) {
  JPush::Settings s = push().settings();
  // The two calls fail for different reasons: version two finds no listener on its port, version
  // three rejects the server's certificate.
  s.v2.port = wextest::freePort();
  s.caFile.clear();  // the system's store does not know the test CA
  push().setSettings(s);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(v2("key-x", "secret-x", "a", "t", 1));
  EXPECT_FALSE(v3("key-x", "secret-x", "a", "t", "1"));
  const std::string err = testing::internal::GetCapturedStderr();
  // Position 0 means nothing was printed before the first reason. The search from 1 on then finds
  // the second call's.
  EXPECT_EQ(err.find("curl_easy_perform() failed: "), 0u) << err;
  EXPECT_NE(err.find("curl_easy_perform() failed: ", 1), std::string::npos) << err;
  EXPECT_EQ(err.find("secret-x"), std::string::npos);
  // The certificate is checked during the TLS handshake, before any HTTP request is sent, so the
  // server records none.
  EXPECT_EQ(v3_.requestCount(), 0u);

  // With a CA file that trusts the server, the same call goes through.
  s.caFile = v3_.caFile();
  push().setSettings(s);
  EXPECT_TRUE(v3("key-x", "secret-x", "a", "t", "1"));
}

TEST_F(JPushTest, LongMessagesAreSentWhole) {
  // The letter needs no escaping in either format, so a difference can only come from the length.
  const std::string text(5000, 'm');
  ASSERT_TRUE(v2("k", "s", "a", text, 1));
  ASSERT_TRUE(v3("k", "s", "a", text, "1"));
  EXPECT_EQ(Json::parse(value(parseForm(v2_.requests().back().body), "msg_content")).at("n_content"),
            text);
  EXPECT_EQ(Json::parse(v3_.requests().back().body).at("notification").at("ios").at("alert"), text);
}

}  // namespace
