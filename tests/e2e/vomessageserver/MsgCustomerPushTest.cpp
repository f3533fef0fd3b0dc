// The customer platform's push (CustomerPushUrl): one JSON document per
// one-to-one message, per mass message entry, per meeting and audio/video
// invitation, posted in order by a worker of its own; the local HTTP
// server stands in for the customer's platform. The test's link is the
// login server.
#include <gtest/gtest.h>

#include <algorithm>

#include "FlowRig.h"
#include "core/FakeHttp.h"
#include "core/Gate.h"

namespace msge2e {
namespace {

using wextest::FakeHttp;

// The fake server's handlers and the URL given to the message server are built from this one path,
// so a post counts only when it arrives under the path that was configured.
const char* const kPushPath = "/BrimaxMobilePlatform6/rest/push/msg";

// Builds the whole body as text because the tests compare it byte for byte: indentation, key order
// and the last newline all count. The values go in as they are, so the caller passes the content
// already percent-encoded.
std::string document(const std::string& sender, const std::string& receiver, const std::string& content) {
  return "{\n    \"sender\": \"" + sender + "\",\n    \"receiver\": \"" + receiver + "\",\n    \"content\": \"" +
         content + "\"\n}\n";
}

// Each test starts a rig of its own, since the push settings are written before the server is
// launched. The FakeHttp comes first in each test: its URL is needed for those settings, and being
// declared earlier it outlives the rig.
class MsgCustomerPushTest : public ::testing::Test {
 protected:
  // An empty url leaves both push settings out of the conf, so the server runs on its defaults;
  // with a url, an empty caFile is still written as an empty value.
  std::unique_ptr<FlowRig> start(const std::string& url, const std::string& caFile = "") {
    FlowOptions o;
    o.loginServer = false;
    if (!url.empty()) o.messages.extraSettings = {{"CustomerPushUrl", url}, {"CustomerPushCaFile", caFile}};
    auto rig = std::make_unique<FlowRig>(o);
    rig->start();
    return rig;
  }
  static std::vector<std::string> bodies(const FakeHttp& http) {
    std::vector<std::string> out;
    for (const auto& r : http.requests()) out.push_back(r.body);
    return out;
  }
};

TEST_F(MsgCustomerPushTest, OffByDefault) {
  FakeHttp http;
  http.post(kPushPath, [](const wextest::HttpRequest&, wextest::HttpResponse&) {});
  auto rig = start("");
  auto link = rig->loginLink();
  link->send(frame(601, {"bob@T1", "Name bob"}, identity("alice", "1", {{"MsgType", "0"}}), "hi", 1));
  ASSERT_TRUE(link->next(601));
  // Bob's notice is awaited before the check for silence, so the message has been delivered by
  // then. The id sent as "bob" comes back in upper case.
  auto notice = link->next(800, Millis(5000), [](const nio::RequestBuffer& f) { return header(f, "_userid_") == "BOB"; });
  ASSERT_TRUE(notice);
  EXPECT_EQ(0u, notice->headers_.count("userlogin"));
  EXPECT_FALSE(http.waitForRequests(1, Millis(300)));
}

TEST_F(MsgCustomerPushTest, EveryTriggerPostsItsDocumentInOrder) {
  FakeHttp http;
  http.post(kPushPath, [](const wextest::HttpRequest&, wextest::HttpResponse& res) { res.body = "{}"; });
  auto rig = start(http.url(kPushPath));
  auto link = rig->loginLink();
  uint32_t sequence = 10;
  // Waits for the answer before the next request goes out, so one request at most is open and the
  // reply can be matched by command alone.
  auto send = [&](uint16_t command, std::vector<std::string> params, std::map<std::string, std::string> headers) {
    link->send(frame(command, std::move(params), identity("alice", "1", std::move(headers)), "body", ++sequence));
    return link->next(command, Millis(10000));
  };
  // A one-to-one message without a subject, one with "a b" under the name x.
  ASSERT_TRUE(send(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}}));
  auto x = send(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"Subject", "a b"}, {"_username_", "x"}});
  ASSERT_TRUE(x);
  // A mass message with an empty last entry, one of type "3", one too big.
  ASSERT_TRUE(send(605, {"bob;carol;"}, {{"MsgType", "0"}, {"Subject", "news"}}));
  // Answered like the others, but it has no entry in the expected documents.
  ASSERT_TRUE(send(605, {"bob"}, {{"MsgType", "3"}}));
  std::string tooMany;
  // The separator goes before every entry but the first, which gives 1001 names and no empty one
  // at the end.
  for (int i = 0; i < 1001; ++i) tooMany += (i ? ";" : "") + std::string("bob");
  auto refused = send(605, {tooMany}, {{"MsgType", "0"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector<std::string>{"720"}, refused->params_);
  // Invitations: a meeting to two, a call; other words push nothing.
  ASSERT_TRUE(send(609, {"MeetReq", "M-1", "T1;T1", "bob;carol", "Name bob;Name carol"}, {{"DeviceType", "0;0"}}));
  ASSERT_TRUE(send(609, {"Other", "M-2", "T1", "bob", "Name bob"}, {{"DeviceType", "0"}}));
  ASSERT_TRUE(send(607, {"VideoReq", "R-1", "T1", "carol"}, {}));
  ASSERT_TRUE(send(607, {"Hello", "R-2", "T1", "carol"}, {}));

  // Both texts open with the sender's name and a colon, "Name%20alice%3A", and differ only in
  // their last characters before the closing "%21".
  const std::string meeting = "Name%20alice%3A%E6%AD%A3%E5%9C%A8%E9%82%80%E8%AF%B7%E6%82%A8%E5%8A%A0%E5%85%A5%E9%9F%B3%E8%A7%86%E9%A2%91%E4%BC%9A%E8%AE%AE%21";
  const std::string call = "Name%20alice%3A%E6%AD%A3%E5%9C%A8%E9%82%80%E8%AF%B7%E6%82%A8%E5%8A%A0%E5%85%A5%E9%9F%B3%E8%A7%86%E9%A2%91%E5%AF%B9%E8%AF%9D%21";
  // Eight documents: two for the 601s, three for "bob;carol;" (the empty last entry has an empty
  // receiver), two for the meeting and one for the call. The checks below use these indexes, so
  // the order here matters.
  const std::vector<std::string> expected = {
      document("alice.login", "bob.login", "Name%20alice%3A%E6%82%A8%E6%9C%89%E6%96%B0%E7%9A%84%E6%B6%88%E6%81%AF%EF%BC%81"),
      document("alice.login", "bob.login", "x%3Aa%20b"),
      document("alice.login", "bob.login", "Name%20alice%3Anews"),
      document("alice.login", "carol.login", "Name%20alice%3Anews"),
      document("alice.login", "", "Name%20alice%3Anews"),
      document("alice.login", "bob.login", meeting),
      document("alice.login", "carol.login", meeting),
      document("alice.login", "carol.login", call),
  };
  ASSERT_TRUE(http.waitForRequests(expected.size(), Millis(10000)));
  // A ninth post would come from the type "3" message, the refused one, or the words "Other" and
  // "Hello".
  EXPECT_FALSE(http.waitForRequests(expected.size() + 1, Millis(300)));
  // A request's pushes leave in its order; requests answered before their
  // pushes were queued may interleave.
  const std::vector<std::string> got = bodies(http);
  // A document that never came gets the position got.size(). On the right of a comparison below
  // that would still pass; the sorted comparison is what catches it.
  auto position = [&](const std::string& doc) { return std::find(got.begin(), got.end(), doc) - got.begin(); };
  EXPECT_LT(position(expected[2]), position(expected[3]));
  EXPECT_LT(position(expected[3]), position(expected[4]));
  EXPECT_LT(position(expected[5]), position(expected[6]));
  // Sorted copies compare the contents whatever the interleaving, and a missing or doubled post
  // still shows. The originals keep their order for the indexes used afterwards.
  std::vector<std::string> sortedGot = got, sortedExpected = expected;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(sortedExpected, sortedGot);
  EXPECT_EQ("application/json", http.requests()[0].header("Content-Type"));
  // The one-to-one line has the id in upper case, while the other three have it as the request
  // wrote it.
  EXPECT_TRUE(rig->messages->logged("Drummel Push Msg UserID:BOB :" + expected[1]));
  EXPECT_TRUE(rig->messages->logged("Drummel Push Mass Msg UserID:carol :"));
  EXPECT_TRUE(rig->messages->logged("Drummel Push Meeting Msg UserID:bob :"));
  EXPECT_TRUE(rig->messages->logged("Drummel Push AVideo Msg UserID:carol :"));

  // The receiver's notice of a one-to-one message names the receiver's login.
  auto notice = link->next(800, Millis(5000), [&](const nio::RequestBuffer& f) {
    // The reply to the 601 and the notice both carry the message id as their first parameter; this
    // picks the notice of the message sent as "x" from those of the other messages.
    return f.params_.at(0) == x->params_.at(0) && header(f, "_userid_") == "BOB";
  });
  ASSERT_TRUE(notice);
  EXPECT_EQ("bob.login", header(*notice, "userlogin"));
}

// A one-to-one message is pushed once it is kept, and once: one refused
// (its rows fail here) pushes nothing, a repeat of one kept nothing more.
TEST_F(MsgCustomerPushTest, OnlyAKeptMessageIsPushedAndOnlyOnce) {
  FakeHttp http;
  http.post(kPushPath, [](const wextest::HttpRequest&, wextest::HttpResponse& res) { res.body = "{}"; });
  auto rig = start(http.url(kPushPath));
  auto link = rig->loginLink();
  const std::string table = "im_msg_" + FlowRig::thisMonth();
  // A table of this month's name with nothing but a GID column makes storing the rows fail. It has
  // to exist before the first message is sent; dropping it later lets the same server keep
  // messages again.
  rig->messages->tenant.exec("CREATE TABLE " + table + " (GID VARCHAR(50) PRIMARY KEY)");
  uint32_t sequence = 40;
  // The id is also the subject, so a pushed document tells which message it came from: "PUSH-1"
  // gives the content "Name%20alice%3APUSH-1".
  auto send = [&](const std::string& id) {
    link->send(frame(601, {"bob@T1", "Name bob"}, identity("alice", "1", {{"MsgType", "0"}, {"MsgID", id}, {"Subject", id}}),
                     "hi", ++sequence));
    return link->next(601, Millis(10000));
  };
  auto refused = send("PUSH-LOST");
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector<std::string>{"501"}, refused->params_);
  rig->messages->tenant.exec("DROP TABLE " + table);
  // The repeat under the same id is answered as a success too, so only the count of posts tells
  // the two sends apart.
  for (int i = 0; i < 2; ++i) {
    auto kept = send("PUSH-1");
    ASSERT_TRUE(kept);
    EXPECT_EQ(0, kept->flag_);
  }
  ASSERT_TRUE(http.waitForRequests(1, Millis(5000)));
  EXPECT_FALSE(http.waitForRequests(2, Millis(300)));
  EXPECT_EQ(std::vector<std::string>{document("alice.login", "bob.login", "Name%20alice%3APUSH-1")}, bodies(http));
}

// A platform that never answers delays no answer: its posts wait in their
// own queue.
TEST_F(MsgCustomerPushTest, AnEndpointThatNeverAnswersDelaysNothing) {
  FakeHttp http;
  wextest::Gate gate;
  // Holds the post inside the handler, without a response, until the gate opens.
  http.post(kPushPath, [&gate](const wextest::HttpRequest&, wextest::HttpResponse&) { gate.wait(); });
  auto rig = start(http.url(kPushPath));
  auto link = rig->loginLink();
  for (uint32_t i = 0; i < 3; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    link->send(frame(601, {"bob@T1", "Name bob"}, identity("alice", "1", {{"MsgType", "0"}}), "hi", 20 + i));
    auto reply = link->next(601, Millis(2000));
    ASSERT_TRUE(reply);
    // The wait above allows two seconds, so an answer that is merely late fails here on its time
    // and not as a missing reply.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, Millis(1000));
    EXPECT_TRUE(link->next(800, Millis(2000)));
  }
  // Shows that a post did reach the blocked handler; without it the quick answers would prove
  // nothing.
  EXPECT_TRUE(http.waitForRequests(1, Millis(5000)));
  gate.open();
}

TEST_F(MsgCustomerPushTest, AnHttpsEndpointIsTrustedThroughTheCaFile) {
  FakeHttp::Options tls;
  tls.tls = true;
  FakeHttp https(tls);
  https.post(kPushPath, [](const wextest::HttpRequest&, wextest::HttpResponse&) {});
  // The fake server's own CA file goes into CustomerPushCaFile, and the post can arrive only once
  // the TLS handshake has succeeded.
  auto rig = start(https.url(kPushPath), https.caFile());
  auto link = rig->loginLink();
  link->send(frame(601, {"bob@T1", "Name bob"}, identity("alice", "1", {{"MsgType", "0"}, {"Subject", "s"}}), "hi", 30));
  ASSERT_TRUE(link->next(601));
  ASSERT_TRUE(https.waitForRequests(1, Millis(5000)));
  EXPECT_EQ(document("alice.login", "bob.login", "Name%20alice%3As"), https.requests()[0].body);
}

}  // namespace
}  // namespace msge2e
