// The edge-login digest and the reading of the login answer.
#include <gtest/gtest.h>

#include "wexnetio/EdgeLogin.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO;

TEST(EdgeLogin, HmacMd5MatchesTheRfcVectors) {
  // RFC 2202, test cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(hmacMd5Hex(std::string(16, '\x0b'), "Hi There"), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(hmacMd5Hex("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hmacMd5Hex(std::string(80, '\xaa'),
                       "Test Using Larger Than Block-Size Key - Hash Key First"),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
}

TEST(EdgeLogin, DigestIsKeyedOverNameThenLinkIdAndPlainMd5WithoutKey) {
  EXPECT_EQ(edgeLoginDigest("k", "LoginServer", "{id}"), hmacMd5Hex("k", "LoginServer{id}"));
  std::string plain = "LoginServer{id}";
  TorvikServer::WexUtils::Utils::instance().MD5Encrypt(plain);
  EXPECT_EQ(edgeLoginDigest("", "LoginServer", "{id}"), plain);
  EXPECT_EQ(plain.size(), 32u);
}

TEST(EdgeLogin, VerificationNeedsTheSameKeyNameIdAndLowerCaseDigest) {
  const std::string digest = edgeLoginDigest("key", "LoginServer", "{id}");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* key;
    const char* name;
    const char* id;
    std::string digest;
    bool ok;
  } cases[] = {
      {"key", "LoginServer", "{id}", digest, true},
      {"other", "LoginServer", "{id}", digest, false},
      {"", "LoginServer", "{id}", digest, false},
      {"key", "LoginServer", "{id2}", digest, false},
      {"key", "loginserver", "{id}", digest, false},
      {"key", "LoginServer", "{id}", upper, false},
      {"key", "LoginServer", "{id}", digest.substr(1), false},
      {"key", "LoginServer", "{id}", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verifyEdgeLoginDigest(c.key, c.name, c.id, c.digest), c.ok)
        << c.key << " " << c.name << " " << c.id << " " << c.digest;
}

TEST(EdgeLogin, OnlyAPlainAnswerToTheLoginAcceptsTheLink) {
  RequestBuffer answer;
  answer.command_ = 16;
  answer.state_ = kRequestStateComplete;
  answer.params_ = {"StatusServer", "3", "{id}"};
  EXPECT_TRUE(edgeLoginAccepted(answer));

  RequestBuffer refused = answer;
  refused.flag_ = 1;
  refused.params_ = {"912"};
  EXPECT_FALSE(edgeLoginAccepted(refused));

  RequestBuffer other = answer;
  other.command_ = 113;
  EXPECT_FALSE(edgeLoginAccepted(other));

  RequestBuffer broken = answer;
  broken.state_ = kRequestStateError;
  EXPECT_FALSE(edgeLoginAccepted(broken));
}

}  // namespace
