/*
 * Tests the HTTP gateway's request document from XML to checked fields. Two helpers build
 * documents signed with a SHA-256 digest, and the cases cover name matching, refusals, the
 * timestamp window and the masking done for the log. The last test covers the static text rules of
 * POSTHandler, which turn method, parameter, content and property text into protocol values.
 */
#include "PostRequest.h"

#include <gtest/gtest.h>

#include "POSTHandler.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::VoApiServer;
using TorvikServer::WexUtils::Utils;

// The order of the four parts is part of the rule: timestamp, method, login, password, joined
// without separators.
std::string digest(const std::string& ts, const std::string& method, const std::string& login,
                   const std::string& password) {
  return Utils::instance().SHA256Encrypt(ts + method + login + password);
}

// Login and password are fixed as admin and pw, so a digest passed in matches only if it was made
// from those, the same method and the same ts.
std::string call(const std::string& headTag, const std::string& methodTag, const std::string& method,
                 const std::string& authen, const std::string& body, const std::string& ts = "1") {
  return "<request><" + headTag + "><" + methodTag + ">" + method + "</" + methodTag +
         "><user-login>admin</user-login><password>pw</password><timestamp>" + ts +
         "</timestamp><authen>" + authen + "</authen></" + headTag + "><body>" + body +
         "</body></request>";
}

TEST(PostRequest, HeadAndBodyNames) {
  PostRequest p(Utils::instance());
  // Head names match in any case, as HEAD and Method show, while Param and param in the body are
  // two separate names.
  ASSERT_TRUE(p.Parse(call("HEAD", "Method", "1028", digest("1", "1028", "admin", "pw"),
                           "<Param>x</Param><param>a|b</param><param>a||b</param><empty/>")));
  EXPECT_EQ("1028", p.method_);
  EXPECT_EQ("admin", p.userLogin_);
  EXPECT_EQ("a||b", p.GetParam("param")) << "the last occurrence wins";
  EXPECT_EQ("x", p.GetParam("Param")) << "body names are exact";
  EXPECT_EQ("", p.GetParam("empty"));
}

TEST(PostRequest, RefusedDocuments) {
  const std::string good = digest("1", "1028", "admin", "pw");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    const char* name;
    std::string text;
  };
  // The digest is compared in lower-case hex only, and it is bound to its method: one made for
  // 1028 does not open 1029.
  const Row rows[] = {
      {"empty", ""},
      {"not XML", "hello"},
      {"upper-case authen", call("head", "method", "1028", upper, "")},
      {"no authen", call("head", "method", "1028", "", "")},
      {"a digest of another method", call("head", "method", "1029", good, "")},
      {"nested too deep", std::string(200, '<') + ">"},
  };
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (const Row& r : rows) EXPECT_FALSE(PostRequest(Utils::instance()).Parse(r.text)) << r.name;
  EXPECT_FALSE(PostRequest(Utils::instance()).Parse("<r>" + deep + "</r>")) << "deep nesting";
}

TEST(PostRequest, TheLastHeadCountsAndAnEmptyMethodIsDigestedEmpty) {
  // The first head's method 1 must not survive: the second head's empty method replaces it, and
  // the digest is computed over that empty text.
  const std::string doc = "<r><head><method>1</method></head><head><method></method>"
                          "<user-login>u</user-login><password>p</password><timestamp>t</timestamp>"
                          "<authen>" + digest("t", "", "u", "p") + "</authen></head></r>";
  PostRequest p(Utils::instance());
  EXPECT_TRUE(p.Parse(doc));
  EXPECT_EQ("", p.method_);
}

TEST(PostRequest, TimestampWindow) {
  int64_t s = 0;
  // The number of digits picks the unit: 10 for seconds, 13 for milliseconds, 16 for microseconds,
  // each reduced to 1700000000. Seventeen digits are refused.
  ASSERT_TRUE(PostRequest::timestampSeconds("1700000000", s));
  EXPECT_EQ(1700000000, s);
  ASSERT_TRUE(PostRequest::timestampSeconds("1700000000123", s));
  EXPECT_EQ(1700000000, s);
  ASSERT_TRUE(PostRequest::timestampSeconds("1700000000123456", s));
  EXPECT_EQ(1700000000, s);
  EXPECT_FALSE(PostRequest::timestampSeconds("17000000001234567", s));
  EXPECT_FALSE(PostRequest::timestampSeconds("yesterday", s));
  EXPECT_FALSE(PostRequest::timestampSeconds("", s));
  ASSERT_TRUE(PostRequest::timestampSeconds("2023-11-14 22:13:20", s));

  // The stamp is 100 seconds ahead of the first clock, inside the window of 300, and 400 seconds
  // behind the second, outside it.
  const std::string fresh = "1700000100";
  const std::string doc = call("head", "method", "601", digest(fresh, "601", "admin", "pw"), "", fresh);
  PostRequest inside(Utils::instance());
  inside.setAuthenWindow(300);
  inside.setNow(1700000000);
  EXPECT_TRUE(inside.Parse(doc));
  PostRequest stale(Utils::instance());
  stale.setAuthenWindow(300);
  stale.setNow(1700000500);
  EXPECT_FALSE(stale.Parse(doc));
  PostRequest off(Utils::instance());
  off.setNow(1);
  EXPECT_TRUE(off.Parse(doc)) << "a window of 0 checks no time";
}

TEST(PostRequest, TheLogShowsNoSecret) {
  const std::string body =
      "<r><head><method>601</method><PassWord>s3cret</PassWord><authen>abc</authen></head>"
      "<body><key>k1</key><endata>e1</endata><prop>a=1|user_pwd=p2|Token=t3</prop>"
      "<param>open</param></body></r>";
  const std::string masked = PostRequest::maskedForLog(body);
  for (const char* secret : {"s3cret", "abc<", "k1", "e1", "p2", "t3"})
    EXPECT_EQ(std::string::npos, masked.find(secret)) << secret << " in " << masked;
  // Pairs within prop are masked one by one according to their names, in any case, so a=1 stays
  // readable.
  EXPECT_NE(std::string::npos, masked.find("a=1|user_pwd=***|Token=***"));
  EXPECT_NE(std::string::npos, masked.find("<param>open</param>"));
  // Masking of param depends on the method: 601 above shows it, 209 hides it.
  const std::string change = PostRequest::maskedForLog(
      "<r><head><method>209</method></head><body><param>old|new</param></body></r>");
  EXPECT_EQ(std::string::npos, change.find("old|new")) << change;
  // A body with an element that never closes is still shown, and fast.
  const std::string open(200000, 'x');
  EXPECT_FALSE(PostRequest::maskedForLog("<key>" + open).empty());
}

TEST(PostRequest, GatewayTextRules) {
  // Numbers wrap to 16 bits: 66536 - 65536 = 1000. The very long number gives 65535 and not the
  // 59391 a plain wrap would leave.
  EXPECT_EQ(1000, POSTHandler::methodNumber("66536"));
  EXPECT_EQ(12, POSTHandler::methodNumber("12abc"));
  EXPECT_EQ(65535, POSTHandler::methodNumber("-1"));
  EXPECT_EQ(65535, POSTHandler::methodNumber("99999999999"));
  EXPECT_EQ(0, POSTHandler::methodNumber(""));

  // Empty fields between separators are kept, but empty text gives no fields at all instead of one
  // empty field.
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), POSTHandler::splitParam("a||b"));
  EXPECT_TRUE(POSTHandler::splitParam("").empty());

  // The wrapper is removed only when both its opening and its double closing bracket are present;
  // otherwise the text is returned unchanged.
  EXPECT_EQ("abc", POSTHandler::normaliseContent("![CDATA[abc]]"));
  EXPECT_EQ("![CDATA[abc]", POSTHandler::normaliseContent("![CDATA[abc]"));
  EXPECT_EQ("![CDATA[]", POSTHandler::normaliseContent("![CDATA[]"));
  EXPECT_EQ("", POSTHandler::normaliseContent("![CDATA[]]"));

  for (const char* ok : {"voservercode", "serverip", "status", "a-b.c_d", "Opdate"})
    EXPECT_TRUE(POSTHandler::propNameAllowed(ok)) << ok;
  // Underscores, dots and dashes are fine inside a name, but a leading underscore, reserved names
  // in any case, password-like names, blanks, colons and line breaks are refused.
  for (const char* bad : {"_ssid_", "_", "content-length", "Content-Length", "user-login", "PASSWORD",
                          "pwdtype", "a b", "a:b", "", "x\ny"})
    EXPECT_FALSE(POSTHandler::propNameAllowed(bad)) << bad;
}

}  // namespace
