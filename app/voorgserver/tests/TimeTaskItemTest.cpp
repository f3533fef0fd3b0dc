#include "TimeTaskItem.h"

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/FakeHttp.h"
#include "core/Gate.h"
#include "core/IoPools.h"
#include "core/TempDir.h"
#include "core/TestCa.h"
#include "core/Wait.h"
#include "support/BackendRig.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::VOOrgServer;
using TorvikServer::WexUtils::Utils;
using backendtest::LogCapture;
using wextest::FakeHttp;
using namespace std::chrono_literals;

namespace {

class TimeTaskItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wextest::startIoPools(); }
  // A period of 3 minutes then lasts 30 ms.
  void SetUp() override { setTimeTaskMinute(10ms); }
  void TearDown() override {
    for (const auto& g : groups_) g->StopTimer();
    setTimeTaskMinute(0ms);
  }

  TimeTaskItemPtr group(int32_t period = 3) {
    auto g = std::make_shared<TimeTaskItem>(Utils::instance().ioService());
    g->SetPeriod(period);
    groups_.push_back(g);
    return g;
  }

  static TimeTaskTargetItemPtr target(const std::string& url, const std::string& type = "http") {
    return std::make_shared<TimeTaskTargetItem>(TimeTaskTargetItem{"T", url, type});
  }

  static void answerOk(FakeHttp& http, const std::string& path) {
    http.post(path, [](const wextest::HttpRequest&, wextest::HttpResponse& res) {
      res.setContent("ok", "text/plain");
    });
  }

  static std::vector<std::string> paths(const FakeHttp& http) {
    std::vector<std::string> out;
    for (const auto& r : http.requests()) out.push_back(r.path);
    return out;
  }

  static std::string closedUrl(const std::string& path = "/x") {
    return "http://127.0.0.1:" + std::to_string(wextest::freePort()) + path;
  }

  std::vector<TimeTaskItemPtr> groups_;
};

}  // namespace

TEST_F(TimeTaskItemTest, TaskMinuteComesFromTheSetterThenTheEnvironment) {
  setTimeTaskMinute(0ms);
  unsetenv("WEX_TEST_TIMETASK_MINUTE_MS");
  EXPECT_EQ(timeTaskMinute(), 60000ms);
  struct Case {
    const char* env;
    std::chrono::milliseconds expected;
  };
  for (const Case& c : {Case{"25", 25ms}, Case{"0", 60000ms}, Case{"-4", 60000ms},
                        Case{"12x", 60000ms}, Case{"", 60000ms}}) {
    SCOPED_TRACE(c.env);
    setenv("WEX_TEST_TIMETASK_MINUTE_MS", c.env, 1);
    EXPECT_EQ(timeTaskMinute(), c.expected);
  }
  setenv("WEX_TEST_TIMETASK_MINUTE_MS", "25", 1);
  setTimeTaskMinute(7ms);
  EXPECT_EQ(timeTaskMinute(), 7ms);
  setTimeTaskMinute(0ms);
  EXPECT_EQ(timeTaskMinute(), 25ms);
  unsetenv("WEX_TEST_TIMETASK_MINUTE_MS");
}

TEST_F(TimeTaskItemTest, GroupPostsItsHttpTargetsInOrderEveryPeriod) {
  FakeHttp http;
  for (const char* p : {"/a", "/b", "/c", "/d", "/e"}) answerOk(http, p);
  auto g = group();
  g->AddTarget("A", http.url("/a"), "http");
  g->AddTarget("B", http.url("/b?ssid=S1"), "HTTP");
  g->AddTarget("C", http.url("/c"), "https");  // the type, not the scheme, decides
  g->AddTarget("D", http.url("/d"), "");
  g->AddTarget("E", http.url("/e"), "Http");
  const auto started = std::chrono::steady_clock::now();
  g->StartTimer();

  ASSERT_TRUE(http.waitForRequests(6, 20s));
  // The first run comes one period (30 ms) after the start, not at once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  const auto seen = paths(http);
  ASSERT_GE(seen.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 6),
            (std::vector<std::string>{"/a", "/b", "/e", "/a", "/b", "/e"}));
  const auto first = http.requests().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(http.requests()[1].query, "ssid=S1");
}

TEST_F(TimeTaskItemTest, DoTaskRunsOnlyHttpTypesAndOnlyHttpOrHttpsUrls) {
  FakeHttp http;
  answerOk(http, "/p");
  auto g = group();
  LogCapture log;
  EXPECT_TRUE(g->DoTask(nullptr));
  EXPECT_TRUE(g->DoTask(target(http.url("/p"))));
  EXPECT_TRUE(g->DoTask(target(http.url("/p"), "HtTp")));
  // An error status is still a completed call.
  EXPECT_TRUE(g->DoTask(target(http.url("/missing"))));
  EXPECT_FALSE(g->DoTask(target(http.url("/p"), "https")));
  EXPECT_FALSE(g->DoTask(target(http.url("/p"), "")));
  EXPECT_EQ(http.requestCount(), 3u);

  // Refused before any call: other schemes, and texts without one.
  const std::string hostPort = "127.0.0.1:" + std::to_string(http.port());
  for (const std::string& url : std::vector<std::string>{"ftp://" + hostPort + "/p", "file:///etc/passwd",
                                                      "https", hostPort + "/p",
                                                      "gopher://" + hostPort + "/p"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(g->DoTask(target(url)));
  }
  EXPECT_EQ(http.requestCount(), 3u);
  EXPECT_TRUE(log.contains("TimeTaskItem::DoTask refused: strUrl=file:///etc/passwd is not an http or https URL"));
}

TEST_F(TimeTaskItemTest, HttpsTargetsAreVerifiedAgainstTheCaFileOrTheSystemStore) {
  FakeHttp::Options tls;
  tls.tls = true;
  FakeHttp https(tls);
  answerOk(https, "/s");
  wextest::TestCa otherCa;
  auto g = group();
  LogCapture log;

  // The test CA is in no system store.
  EXPECT_FALSE(g->DoTask(target(https.url("/s"))));
  g->SetCaFile(otherCa.caFile());
  EXPECT_FALSE(g->DoTask(target(https.url("/s"))));
  EXPECT_EQ(https.requestCount(), 0u);

  g->SetCaFile(https.caFile());
  EXPECT_TRUE(g->DoTask(target(https.url("/s"))));
  // The scheme is read in any case.
  std::string upper = https.url("/s");
  upper.replace(0, 5, "HTTPS");
  EXPECT_TRUE(g->DoTask(target(upper)));
  EXPECT_EQ(https.requestCount(), 2u);
  EXPECT_EQ(https.requests().front().method, "POST");
  EXPECT_TRUE(log.contains("TimeTaskItem::DoTask httpPost error:  strUrl=" + https.url("/s") +
                          ", postStr=, response=, curl_code="));
}

TEST_F(TimeTaskItemTest, AnUnreachableTargetIsLoggedWithoutItsUserInfoAndDoesNotStopTheOthers) {
  FakeHttp http;
  answerOk(http, "/ok");
  const int closed = wextest::freePort();
  const std::string secretUrl = "http://alice:s3cret@127.0.0.1:" + std::to_string(closed) + "/hook";
  LogCapture log;
  auto g = group();
  g->AddTarget("BAD", secretUrl, "http");
  g->AddTarget("OK", http.url("/ok"), "http");
  g->StartTimer();
  ASSERT_TRUE(http.waitForRequests(2, 20s));
  EXPECT_TRUE(log.contains("TimeTaskItem::DoTask httpPost error:  strUrl=http://***@127.0.0.1:" +
                          std::to_string(closed) + "/hook, postStr=, response=, curl_code=7"));
  EXPECT_EQ(log.text().find("s3cret"), std::string::npos);
  EXPECT_EQ(log.text().find("alice"), std::string::npos);
}

TEST_F(TimeTaskItemTest, MaskUrlUserInfo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/p", "http://h/p"},
      {"http://u:p@h:80/p?q=a@b", "http://***@h:80/p?q=a@b"},
      {"https://u@h", "https://***@h"},
      {"http://a@b@h/x", "http://***@h/x"},
      {"http://h/p@q", "http://h/p@q"},
      {"u:p@h/p", "***@h/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUrlUserInfo(c.first), c.second) << c.first;
}

TEST_F(TimeTaskItemTest, ASlowTargetHoldsNeitherTheGroupLockNorARemovedTarget) {
  FakeHttp http;
  wextest::Gate gate;
  http.post("/slow", [&](const wextest::HttpRequest&, wextest::HttpResponse&) { gate.wait(); });
  answerOk(http, "/next");
  auto g = group();
  g->AddTarget("SLOW", http.url("/slow"), "http");
  g->AddTarget("NEXT", http.url("/next"), "http");
  g->StartTimer();
  ASSERT_TRUE(http.waitForRequests(1, 20s));

  // The run is inside the slow POST: the list can be read and changed.
  g->AddTarget("LATE", http.url("/next"), "http");
  EXPECT_EQ(g->GetTargetCount(), 3u);
  g->RemoveTarget("NEXT");
  EXPECT_EQ(g->GetTargetCount(), 2u);
  gate.open();

  // The next run posts SLOW and LATE; NEXT, removed during the first run,
  // was never posted.
  ASSERT_TRUE(http.waitForRequests(3, 20s));
  const auto seen = paths(http);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"/slow", "/slow", "/next"}));
}

TEST_F(TimeTaskItemTest, AGroupEmptiedDuringItsRunDoesNotArmAgain) {
  FakeHttp http;
  wextest::Gate gate;
  http.post("/slow", [&](const wextest::HttpRequest&, wextest::HttpResponse&) { gate.wait(); });
  std::weak_ptr<TimeTaskItem> watched;
  {
    auto g = std::make_shared<TimeTaskItem>(Utils::instance().ioService());
    g->SetPeriod(1);
    g->AddTarget("SLOW", http.url("/slow"), "http");
    g->StartTimer();
    EXPECT_EQ(g->GetPeriod(), 3);
    watched = g;
    ASSERT_TRUE(http.waitForRequests(1, 20s));
    // What the manager does when it removes the last task of a group.
    g->RemoveTarget("SLOW");
    g->StopTimer();
  }
  EXPECT_FALSE(watched.expired());  // still inside its run
  gate.open();
  // No wait pending any more: the last owner goes with the run.
  EXPECT_TRUE(wextest::waitUntil([&] { return watched.expired(); }));
  EXPECT_EQ(http.requestCount(), 1u);
}

TEST_F(TimeTaskItemTest, AStoppedGroupEndsWithoutRunning) {
  FakeHttp http;
  answerOk(http, "/a");
  std::weak_ptr<TimeTaskItem> watched;
  {
    // A period long enough never to come during the test.
    auto g = std::make_shared<TimeTaskItem>(Utils::instance().ioService());
    g->SetPeriod(1000);
    g->AddTarget("A", http.url("/a"), "http");
    g->StartTimer();
    watched = g;
    g->StopTimer();
    EXPECT_TRUE(g->IsStopped());
  }
  EXPECT_TRUE(wextest::waitUntil([&] { return watched.expired(); }));
  EXPECT_EQ(http.requestCount(), 0u);
}
