/*
 * Checks the XML reply each edge handle builds from a finished request. A small template wrapper
 * fills in a request buffer and calls the handle's own document method, so no connection is
 * needed. Each expectation pairs a command, flag, parameters and headers with the exact text,
 * which makes the result code rules of each handle visible.
 */
#include "EdgeReplyHandles.h"

#include <gtest/gtest.h>

#include "wexnetio/Frame.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer;
using namespace TorvikServer::VoApiServer;

// The document a handle builds for a reply, without sending anything.
template <typename Handle>
class Doc : public Handle {
 public:
  // Replaces the handle's request on every call, so one wrapper object can serve many cases in
  // turn.
  std::string of(uint16_t command, uint8_t flag, std::vector<std::string> params,
                 std::map<std::string, std::string> headers = {}, std::string content = {}) {
    auto r = std::make_shared<WexNetIO::RequestBuffer>();
    r->command_ = command;
    r->flag_ = flag;
    r->params_ = std::move(params);
    r->headers_ = std::move(headers);
    r->content_ = std::move(content);
    r->state_ = WexNetIO::kRequestStateComplete;
    this->request_buffer_ = r;
    return this->document();
  }
};

// Inserts body and desc as they are, so expected values must already be escaped.
std::string doc(const std::string& result, const std::string& body, const std::string& desc = "") {
  return "<response><head><result>" + result + "</result><resultdesc>" + desc +
         "</resultdesc></head><body>" + body + "</body></response>";
}

TEST(EdgeReplyHandles, Documents) {
  Doc<EdgeSendMsgHandle> send;
  EXPECT_EQ(doc("0", "<msgid>ABC</msgid>"), send.of(605, 0, {"ABC"}));
  EXPECT_EQ(doc("1", "<msgid></msgid>"), send.of(605, 1, {"ABC"}));
  EXPECT_EQ(doc("0", "<msgid></msgid>"), send.of(601, 0, {}));
  EXPECT_EQ(doc("0", "<msgid>a&lt;b&amp;</msgid>"), send.of(601, 0, {"a<b&"})) << "escaped";

  Doc<EdgeUpdateOrgCacheHandle> org;
  // With flag 1 the first parameter is the result code, and 220 stands in when there is none.
  EXPECT_EQ(doc("501", ""), org.of(1025, 1, {"501"}));
  EXPECT_EQ(doc("220", ""), org.of(1025, 1, {}));
  // For 1028 and 1063 the first parameter carries the outcome even with flag 0, unlike 1033 and
  // 209 below, where the same 220 is ignored.
  EXPECT_EQ(doc("0", ""), org.of(1028, 0, {"0", "T1", "U1"}));
  EXPECT_EQ(doc("220", ""), org.of(1028, 0, {"220", "T1", "U1"})) << "a change that failed";
  EXPECT_EQ(doc("220", ""), org.of(1063, 0, {"220"}));
  EXPECT_EQ(doc("0", ""), org.of(1033, 0, {"220", "2", "D"})) << "1033 carries no outcome first";
  EXPECT_EQ(doc("0", ""), org.of(209, 0, {"220"}));

  Doc<EdgeUpdateGroupCacheHandle> group;
  EXPECT_EQ(doc("0", ""), group.of(1040, 0, {"220"}));
  EXPECT_EQ(doc("201", ""), group.of(1040, 1, {"201"}));

  Doc<EdgeGetOnlineUserInfoCountHandle> online;
  // Parameters are joined with "|", and headers come out in name order because they sit in a
  // std::map: b was given first, yet a leads.
  EXPECT_EQ(doc("0", "<param>1|2</param><prop>a=1|b=2</prop><content><![CDATA[x]]></content>"),
            online.of(121, 0, {"1", "2"}, {{"b", "2"}, {"a", "1"}}, "x"));
  // The empty first parameter leaves no separator behind. Content holding "]]>" would end the
  // CDATA section early, so it is split over two sections.
  EXPECT_EQ(doc("0", "<param>x</param><prop></prop><content><![CDATA[a]]]]><![CDATA[>b]]></content>"),
            online.of(122, 0, {"", "x"}, {}, "a]]>b"));

  Doc<EdgeStatusDefaultHandle> status;
  EXPECT_EQ(doc("0", "<![CDATA[<l/>]]>"), status.of(772, 1, {}, {}, "<l/>"));
  std::string zipped;
  WexUtils::Utils::instance().Compress("<l><u s1='x'/></l>", zipped);
  // The datazip header marks compressed content, which must be expanded before it goes into the
  // document.
  EXPECT_EQ(doc("0", "<![CDATA[<l><u s1='x'/></l>]]>"), status.of(772, 0, {}, {{"datazip", "1"}}, zipped));
  EXPECT_EQ(doc("0", ""), status.of(774, 0, {}, {{"status", "0"}}));

  Doc<EdgePushDefaultHandle> push;
  EXPECT_EQ(doc("3", "", "no &amp; cert"), push.of(1222, 0, {}, {{"status", "3"}, {"resultdesc", "no & cert"}}));

  Doc<EdgeVerifyTokenHandle> token;
  // The first parameter is the result with flag 0; with flag 1 it is ignored and the result is 2.
  EXPECT_EQ(doc("7", ""), token.of(1221, 0, {"7"}));
  EXPECT_EQ(doc("2", ""), token.of(1221, 1, {"7"}));

  Doc<EdgeWatchDogServiceHandle> watchdog;
  // The status header is absent, so its label stays with an empty value.
  EXPECT_EQ(doc("0", "VoServerCode=VoLoginServer;ServerIP=127.0.0.1;ServerPort=6668;Status="),
            watchdog.of(944, 0, {}, {{"voservercode", "VoLoginServer"}, {"serverip", "127.0.0.1"},
                                    {"serverport", "6668"}}));

  Doc<EdgeAddUpdateDelAddinCacheHandle> addin;
  // This handle reports 0 even when the flag is 1 and a code is given.
  EXPECT_EQ(doc("0", ""), addin.of(1056, 1, {"201"}));
}

}  // namespace
