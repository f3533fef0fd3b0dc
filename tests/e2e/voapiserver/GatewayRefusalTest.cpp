// What the gateway refuses, and how: the HTTP status number with an empty
// body, the connection kept; over the layout's bounds, 220 and a close.
#include "ApiRig.h"

namespace apie2e {
namespace {

// The refusal form: the code where the status goes, lower-cased names, no body.
void expectRefusal(const std::optional<TextReply>& r, const std::string& code, const char* why) {
  ASSERT_TRUE(r) << why;
  EXPECT_EQ("HTTP/1.1 " + code, r->firstLine) << why;
  EXPECT_EQ("VoApiServer", r->header("server")) << why;
  EXPECT_EQ("0", r->header("content-length")) << why;
  EXPECT_TRUE(r->body.empty()) << why;
}

TEST_F(ApiTest, RefusedCalls) {
  START_API(listing({"4"}));
  auto c = rig().connect();
  std::string upper = Call("1028").document();
  {
    Call call("1028");
    const std::string digest = TorvikServer::WexUtils::Utils::instance().SHA256Encrypt(
        call.timestamp + call.method + call.login + call.password);
    std::string shout = digest;
    for (char& ch : shout) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    call.authen = shout;
    upper = call.document();
  }
  Call stale("1028");
  stale.timestamp = std::to_string(std::time(nullptr) - 3600);
  Call staleText("1028");
  staleText.timestamp = "2001-01-01 00:00:00";
  Call unknown("1028");
  unknown.login = "nobody";
  Call wrong("1028");
  wrong.password = "guess";
  struct Row {
    const char* why;
    std::string request;
    const char* code;
  };
  const Row rows[] = {
      {"a header line without a colon", "POST / HTTP/1.1\nno colon\n\n", "220"},
      {"a GET with an empty body", "GET / HTTP/1.1\nHost: a\n\n", "220"},
      {"a body that is no XML", wextest::httpPost("not xml"), "220"},
      {"authen in upper case", wextest::httpPost(upper), "220"},
      {"a stale timestamp", wextest::httpPost(stale.document()), "220"},
      {"a stale timestamp as a date", wextest::httpPost(staleText.document()), "220"},
      {"an unknown login", wextest::httpPost(unknown.document()), "912"},
      {"a wrong password", wextest::httpPost(wrong.document()), "912"},
      {"method 12abc", wextest::httpPost(Call("12abc").document()), "407"},
      {"1221 is not served", wextest::httpPost(Call("1221", {{"param", "tok"}}).document()), "407"},
  };
  for (const Row& row : rows) {
    c->send(row.request);
    expectRefusal(c->read(), row.code, row.why);
  }
  // 1000 more than 65536 is 1000.
  auto wrapped = post(*c, Call("66536"));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ("200", status(wrapped));
  EXPECT_TRUE(wextest::waitUntil([&] { return rig().logOf("voorgserver").find("nMethod=1000") != std::string::npos; }));
  // A name nobody serves, by TCP, gets no answer.
  c->send("PUT / HTTP/1.1\nHost: a\n\n");
  EXPECT_FALSE(c->read(Millis(300)));
  // The connection served all of these.
  EXPECT_EQ("200", status(post(*c, Call("1028"))));
}

TEST_F(ApiTest, OverTheBoundsIs220AndTheConnectionCloses) {
  START_API(listing({"4"}));
  struct Row {
    const char* why;
    std::string request;
  };
  std::string manyHeaders = "POST / HTTP/1.1\r\n";
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  const Row rows[] = {
      {"a line over 8 KiB", "POST /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
      {"over 100 header lines", manyHeaders + "\r\n"},
      {"a body over 1 MiB", "POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n"},
      {"a negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"an aenmap that is no Base64", "POST / HTTP/1.1\r\naenflag: 1\r\naenmap: a*b\r\n\r\n"},
  };
  for (const Row& row : rows) {
    auto c = rig().connect();
    c->send(row.request);
    expectRefusal(c->read(), "220", row.why);
    EXPECT_TRUE(c->waitClosed()) << row.why;
  }
  // The server goes on serving.
  auto c = rig().connect();
  EXPECT_EQ("200", status(post(*c, Call("1028"))));
}

TEST_F(ApiTest, ObfuscatedCallsAreRead) {
  START_API(listing({"4"}));
  auto c = rig().connect();
  // The body XORed with the protocol's default key (aenflag 1, no aenmap).
  const std::string key = "QWRF#BNZdu";
  std::string body = Call("1028", {{"param", "T1|U1"}}).document();
  for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % key.size()];
  c->send("POST / HTTP/1.1\r\naenflag: 1\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body);
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ("200", status(r));
  EXPECT_EQ("0", r->header("aenflag")) << "replies are never enciphered";
  // The organisation server knows the tenant and the user the call named.
  EXPECT_EQ("0", element(r->body, "result")) << r->body;
}

}  // namespace
}  // namespace apie2e
