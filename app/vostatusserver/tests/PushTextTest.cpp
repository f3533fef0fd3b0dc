/*
 * Checks the functions that build or clean push texts: percent-encoding, the JPush body, the
 * masking of secrets and the alert texts chosen by a notice's command. Each takes strings or a
 * small notice and returns a string, so the tests need no server and can run in any order.
 */
#include "PushText.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "HwPushAccessToken.h"
#include "JPushSender.h"
#include "NetMsgHandler.h"

using namespace TorvikServer::VOStatusServer;
namespace nio = TorvikServer::WexNetIO;

namespace {

// Letters, digits and *-._ stay as they are, while the tilde is encoded and a space becomes %20,
// not a plus. Encoding goes byte by byte, so one three-byte UTF-8 character yields three escapes.
TEST(UrlEncode, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a b", "a%20b"},       {"~", "%7E"},           {"*-._", "*-._"},
      {"AZaz09", "AZaz09"},   {"%&=+/", "%25%26%3D%2B%2F"}, {"\n", "%0A"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, HwPushAccessToken::UrlEncode(c.in)) << c.in;
}

// A JPush body stays JSON with quotes and control characters in the texts,
// and never grows past 2,047 bytes: a long alert is cut at a character
// boundary.
TEST(JPushBody, ValidJsonCutAtACharacterBoundary) {
  const std::string alert = "say \"hi\"\\\n\t\x01 now";
  const std::string body = jpushBody("reg\"1", alert);
  const auto json = nlohmann::json::parse(body);
  EXPECT_EQ("all", json["platform"]);
  EXPECT_EQ("reg\"1", json["audience"]["registration_id"][0]);
  EXPECT_EQ(alert, json["notification"]["android"]["alert"]);

  std::string chinese;
  for (int i = 0; i < 1000; ++i) chinese += "\xe4\xb8\xad";  // 3 bytes each
  // The three fillers cost different amounts in the body: 3 bytes per Chinese character, 2 per
  // escaped quote, 1 per letter. The limit must therefore count escaped bytes, not those of the
  // input.
  for (const std::string& longAlert : {chinese, std::string(3000, '"'), std::string(3000, 'a')}) {
    const std::string cut = jpushBody("reg", longAlert);
    ASSERT_LE(cut.size(), 2047u);
    EXPECT_GT(cut.size(), 2030u) << "as much of the alert as fits";
    // Parsing throws if the cut split a UTF-8 character or left half an escape.
    const auto parsed = nlohmann::json::parse(cut);
    const std::string kept = parsed["notification"]["android"]["alert"];
    EXPECT_EQ(0u, longAlert.find(kept)) << "a start of the alert";
  }
  // Only the alert may be shortened; a cut registration id would name another device or none.
  EXPECT_EQ("", jpushBody(std::string(3000, 'r'), "x")) << "no room even for the id";
}

TEST(MaskSecrets, TokensAndSecretsBecomeStars) {
  // The value contains an escaped quote, so masking has to run on to the real closing quote, or
  // def would stay readable.
  EXPECT_EQ("{\"access_token\" : \"***\",\"expires_in\":3600}",
            maskJsonMember("{\"access_token\" : \"abc\\\"def\",\"expires_in\":3600}", "access_token"));
  EXPECT_EQ("not json \"access_token\":\"***\" tail",
            maskJsonMember("not json \"access_token\":\"tok\" tail", "access_token"));
  // The empty secret must be skipped, as an empty string matches at every position.
  EXPECT_EQ("a=*** b=*** c", maskSecrets("a=s3cr3t b=s3cr3t c", {"s3cr3t", ""}));
}

nio::RequestBuffer notice(uint16_t command, std::vector<std::string> params) {
  nio::RequestBuffer r;
  r.command_ = command;
  r.params_ = std::move(params);
  return r;
}

// S stands for the default text. Parameters that are absent read as empty: 800 without any gives
// ":S", and 823 with four gives ":S" for the call, which uses the fifth.
TEST(PushAlerts, Table) {
  const std::vector<std::string> p = {"p0", "p1", "p2", "p3", "p4", "p5"};
  const struct {
    uint16_t command;
    std::vector<std::string> params;
    std::string message, call, sender;
  } cases[] = {
      {800, p, "p3:S", "S", "p1"},
      {800, {}, ":S", "S", ""},
      {804, p, "p1-p5:S", "S", "p3"},
      {821, p, "p3:S", "S", ""},
      {822, p, "p3:S", "p4:S", "p3"},
      {823, {"a", "b", "c", "d"}, "d:S", ":S", "d"},
      {824, p, "p3:S", "S", ""},
      {825, p, "p3:S", "S", ""},
  };
  for (const auto& c : cases) {
    const nio::RequestBuffer n = notice(c.command, c.params);
    EXPECT_EQ(c.message, messageAlert(n, "S")) << c.command;
    EXPECT_EQ(c.call, callAlert(n, "S")) << c.command;
    EXPECT_EQ(c.sender, noticeSender(n)) << c.command;
  }
  EXPECT_EQ(21u, std::string(kDefaultAlert).size()) << "the default alert in UTF-8 bytes";
}

}  // namespace
