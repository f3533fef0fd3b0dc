/*
 * Checks the customer push: percent encoding, the notice text of each trigger, the JSON document,
 * and the bounded queue against a fake HTTP server. The queue test holds the first request at a
 * gate so that exactly known pushes are waiting, then opens it and drains before it reads what
 * arrived.
 */
#include "CustomerPush.h"

#include <gtest/gtest.h>

#include "core/FakeHttp.h"
#include "core/Gate.h"

using TorvikServer::VOMessageServer::CustomerPush;

namespace {

// Encoding works byte by byte: the one three-byte character becomes three escapes, and a space
// becomes %20, not a plus sign.
TEST(CustomerPush, PercentEncodingKeepsLettersDigitsAndFourMarks) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"x:a b", "x%3Aa%20b"},
               {"AZaz09*-._", "AZaz09*-._"},
               {"~/%+", "%7E%2F%25%2B"},
               {"\xE4\xBD\xA0", "%E4%BD%A0"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(c.out, CustomerPush::percentEncode(c.in)) << c.in;
}

TEST(CustomerPush, NoticeTextsAndTheDocument) {
  using T = CustomerPush::Trigger;
  EXPECT_EQ("x:a b", CustomerPush::noticeText(T::Message, "x", "a b"));
  EXPECT_EQ("x:您有新的消息！", CustomerPush::noticeText(T::Message, "x", ""));
  EXPECT_EQ("x:您有新的群发消息", CustomerPush::noticeText(T::MassMessage, "x", ""));
  EXPECT_EQ("x:正在邀请您加入音视频会议!", CustomerPush::noticeText(T::Meeting, "x", "ignored"));
  EXPECT_EQ("x:正在邀请您加入音视频对话!", CustomerPush::noticeText(T::AudioVideo, "x", "ignored"));
  EXPECT_EQ("{\n    \"sender\": \"a\\\"b\",\n    \"receiver\": \"\",\n    \"content\": \"c\"\n}\n",
            CustomerPush::document("a\"b", "", "c"));
}

// One worker posts in order; beyond the bound a push is dropped.
TEST(CustomerPush, ABoundedQueueOneWorkerInOrder) {
  wextest::FakeHttp http;
  wextest::Gate gate;
  http.post("/p", [&gate](const wextest::HttpRequest&, wextest::HttpResponse&) { gate.wait(); });
  CustomerPush push(http.url("/p"), "", 2);
  ASSERT_TRUE(push.enabled());
  auto one = [](const std::string& subject) {
    CustomerPush::Push p;
    p.senderDisplayName = "x";
    p.subject = subject;
    return p;
  };
  EXPECT_TRUE(push.push(one("1")));
  // Until the worker has taken push 1 it would count against the bound of two, and push 3 could be
  // refused.
  ASSERT_TRUE(http.waitForRequests(1, std::chrono::milliseconds(5000)));  // the worker waits on it
  EXPECT_TRUE(push.push(one("2")));
  EXPECT_TRUE(push.push(one("3")));
  EXPECT_FALSE(push.push(one("4"))) << "two wait already";
  gate.open();
  push.drain();
  ASSERT_EQ(3u, http.requestCount());
  // The subject "x:1" arrives encoded as "x%3A1", so request i must hold number i + 1; the refused
  // fourth never shows.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_NE(std::string::npos, http.requests()[i].body.find("\"x%3A" + std::to_string(i + 1) + "\""));
  EXPECT_TRUE(CustomerPush("", "", 2).push(one("off"))) << "no endpoint: nothing to do";
}

}  // namespace
