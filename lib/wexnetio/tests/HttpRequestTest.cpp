#include "wexnetio/HttpRequest.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Gate.h"
#include "core/FakeHttp.h"
#include "core/TempDir.h"
#include "core/TestCa.h"

using TorvikServer::WexNetIO::HttpRequest;
using wextest::FakeHttp;
using wextest::TestCa;

namespace {

using Req = wextest::HttpRequest;
using Res = wextest::HttpResponse;

using wextest::Gate;

FakeHttp::Options tlsOptions(std::shared_ptr<const TestCa> ca = nullptr) {
  FakeHttp::Options o;
  o.tls = true;
  o.ca = std::move(ca);
  return o;
}

// A listener whose accept queue is full and never served: further SYNs are
// dropped, so a client's connect hangs until its own time-out.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // A backlog of 0 holds one finished connection; wait until the first
    // filler is connected so the queue is full before the client comes.
    for (int i = 0; i < 2; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)!::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    pollfd p{fillers_[0], POLLOUT, 0};
    ready_ = ::poll(&p, 1, 5000) == 1;
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  bool ready() const { return ready_ && port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::vector<int> fillers_;
};

class HttpRequestTest : public ::testing::Test {
 protected:
  HttpRequestTest() : saved_(http().timeouts()) {}
  ~HttpRequestTest() override { http().setTimeouts(saved_); }

  static HttpRequest& http() { return HttpRequest::instance(); }

  void shorten(long connectMs, long transferMs, long postTransferMs) {
    HttpRequest::Timeouts t;
    t.connectMs = connectMs;
    t.transferMs = transferMs;
    t.postTransferMs = postTransferMs;
    http().setTimeouts(t);
  }

 private:
  HttpRequest::Timeouts saved_;
};

TEST_F(HttpRequestTest, DefaultTimeOutsAreThreeSecondsAndThirtyForThePlainPost) {
  const HttpRequest::Timeouts t = http().timeouts();
  EXPECT_EQ(t.connectMs, 3000);
  EXPECT_EQ(t.transferMs, 3000);
  EXPECT_EQ(t.postTransferMs, 30000);
}

TEST_F(HttpRequestTest, GetAppendsTheBodyToWhatTheResponseHeld) {
  FakeHttp server;
  server.get("/info", [](const Req& req, Res& res) {
    res.setContent("body:" + req.query, "text/plain");
  });
  std::string response = "abc";
  EXPECT_EQ(http().get(server.url("/info?a=1&b=2"), response, false), CURLE_OK);
  EXPECT_EQ(response, "abcbody:a=1&b=2");
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
}

TEST_F(HttpRequestTest, ErrorStatusGivesSuccessWithTheBody) {
  FakeHttp plain;
  FakeHttp secure(tlsOptions());
  for (FakeHttp* s : {&plain, &secure}) {
    for (int status : {404, 500}) {
      s->on("GET", "/e" + std::to_string(status), [status](const Req&, Res& res) {
        res.status = status;
        res.setContent("error " + std::to_string(status), "text/html");
      });
      s->on("POST", "/e" + std::to_string(status), [status](const Req&, Res& res) {
        res.status = status;
        res.setContent("error " + std::to_string(status), "text/html");
      });
    }
  }
  const std::string ca = secure.caFile();
  for (int status : {404, 500}) {
    const std::string path = "/e" + std::to_string(status);
    const std::string expected = "error " + std::to_string(status);
    std::string r1, r2, r3, r4;
    EXPECT_EQ(http().get(plain.url(path), r1, false), CURLE_OK);
    EXPECT_EQ(http().post(plain.url(path), "x=1", r2, false), CURLE_OK);
    EXPECT_EQ(http().gets(secure.url(path), r3, ca.c_str(), false), CURLE_OK);
    EXPECT_EQ(http().posts(secure.url(path), "x=1", r4, ca.c_str(), false), CURLE_OK);
    for (const std::string* r : {&r1, &r2, &r3, &r4}) EXPECT_EQ(*r, expected) << path;
  }
  // A path nobody serves is the server's 404, still a completed transfer.
  std::string r;
  EXPECT_EQ(http().get(plain.url("/nothing"), r, false), CURLE_OK);
  EXPECT_NE(r.find("no handler"), std::string::npos);
}

TEST_F(HttpRequestTest, TheStatusGetGivesTheAnswersStatusOverBothSchemes) {
  FakeHttp plain;
  FakeHttp secure(tlsOptions());
  for (FakeHttp* s : {&plain, &secure}) {
    s->get("/s", [](const Req& req, Res& res) {
      res.status = std::stoi(req.query);
      res.setContent("status " + req.query, "text/plain");
    });
  }
  const std::string ca = secure.caFile();
  for (int status : {200, 204, 400, 503}) {
    const std::string query = "/s?" + std::to_string(status);
    for (FakeHttp* s : {&plain, &secure}) {
      std::string body;
      long got = -1;
      EXPECT_EQ(http().get(s->url(query), body, got, s->tls(), ca.c_str()), CURLE_OK);
      EXPECT_EQ(got, status) << s->url(query);
      if (status != 204) {
        EXPECT_EQ(body, "status " + std::to_string(status));
      }
    }
  }
  // No answer: the transport's failure, and no status.
  std::string body;
  long got = -1;
  EXPECT_NE(http().get(secure.url("/s?200"), body, got, true, nullptr), CURLE_OK) << "its CA is not trusted";
  EXPECT_EQ(got, 0);
}

TEST_F(HttpRequestTest, PostSendsTheBodyUnchangedWithTheDefaultFormType) {
  FakeHttp plain;
  FakeHttp secure(tlsOptions());
  auto echo = [](const Req& req, Res& res) { res.body = "got " + std::to_string(req.body.size()); };
  plain.post("/in", echo);
  secure.post("/in", echo);
  const std::vector<std::string> bodies = {
      "",
      "a=1&b=%20x&c=\"quoted\"",
      std::string("bin\0ary\r\n\xff", 11),
      std::string(200000, 'q'),  // large enough for libcurl to ask "Expect: 100-continue"
  };
  for (const auto& body : bodies) {
    std::string r1, r2;
    EXPECT_EQ(http().post(plain.url("/in"), body, r1, false), CURLE_OK);
    EXPECT_EQ(http().posts(secure.url("/in"), body, r2, secure.caFile().c_str(), false), CURLE_OK);
    EXPECT_EQ(r1, "got " + std::to_string(body.size()));
    EXPECT_EQ(r2, r1);
  }
  for (const FakeHttp* s : {&plain, &secure}) {
    const auto reqs = s->requests();
    ASSERT_EQ(reqs.size(), bodies.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].body, bodies[i]) << i;
      EXPECT_EQ(reqs[i].header("Content-Type"), "application/x-www-form-urlencoded");
    }
  }
}

TEST_F(HttpRequestTest, RefusedConnectionGivesLibcurlsConnectError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(wextest::freePort()) + "/";
  std::string r = "kept";
  EXPECT_EQ(http().get(url, r, false), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(http().post(url, "a", r, false), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(r, "kept");
}

TEST_F(HttpRequestTest, ConnectThatHangsEndsAtTheConnectTimeOut) {
  FullBacklog backlog;
  ASSERT_TRUE(backlog.ready());
  // The transfer limits stay long: only the connect time-out can end these
  // calls well before them.
  shorten(200, 60000, 60000);
  const auto start = std::chrono::steady_clock::now();
  std::string r;
  EXPECT_EQ(http().get(backlog.url(), r, false), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(http().post(backlog.url(), "a", r, false), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(r.empty());
}

TEST_F(HttpRequestTest, SlowServerOutlastsTheShortCallsButNotThePlainPost) {
  FakeHttp plain;
  FakeHttp secure(tlsOptions());
  Gate gate;
  auto slow = [&gate](const Req&, Res& res) {
    gate.wait();
    res.body = "late";
  };
  for (FakeHttp* s : {&plain, &secure}) {
    s->get("/slow", slow);
    s->post("/slow", slow);
  }
  shorten(3000, 300, 30000);

  int postResult = -1;
  std::string postResponse;
  std::thread longPost(
      [&] { postResult = http().post(plain.url("/slow"), "p=1", postResponse, false); });
  ASSERT_TRUE(plain.waitForRequests(1, std::chrono::seconds(10)));

  // Each of these gives up after its 300 ms while the plain post keeps
  // waiting; only then does the server answer.
  const std::string ca = secure.caFile();
  std::string r;
  EXPECT_EQ(http().get(plain.url("/slow"), r, false), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(http().gets(secure.url("/slow"), r, ca.c_str(), false), CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(http().posts(secure.url("/slow"), "p=1", r, ca.c_str(), false),
            CURLE_OPERATION_TIMEDOUT);
  EXPECT_TRUE(r.empty());
  gate.open();
  longPost.join();
  EXPECT_EQ(postResult, CURLE_OK);
  EXPECT_EQ(postResponse, "late");
}

TEST_F(HttpRequestTest, TlsCallsTrustOnlyTheGivenAuthority) {
  FakeHttp secure(tlsOptions());
  secure.get("/s", [](const Req&, Res& res) { res.body = "secret page"; });
  secure.post("/s", [](const Req&, Res& res) { res.body = "secret page"; });
  TestCa otherCa;
  // Signed by a CA the client trusts, but for another host name.
  FakeHttp misnamed(tlsOptions(std::make_shared<TestCa>(std::vector<std::string>{"other.example"})));
  misnamed.get("/s", [](const Req&, Res& res) { res.body = "secret page"; });

  std::string r;
  EXPECT_EQ(http().gets(secure.url("/s"), r, secure.caFile().c_str(), false), CURLE_OK);
  EXPECT_EQ(http().posts(secure.url("/s"), "", r, secure.caFile().c_str(), false), CURLE_OK);
  EXPECT_EQ(r, "secret pagesecret page");

  struct Case {
    const char* name;
    const FakeHttp* server;
    const char* caFile;
  };
  const std::string otherFile = otherCa.caFile();
  const std::string misnamedCa = misnamed.caFile();
  for (const Case& c : {Case{"system store", &secure, nullptr},
                        Case{"empty path: system store", &secure, ""},
                        Case{"another CA", &secure, otherFile.c_str()},
                        Case{"wrong host name", &misnamed, misnamedCa.c_str()}}) {
    std::string refused;
    EXPECT_EQ(http().gets(c.server->url("/s"), refused, c.caFile, false),
              CURLE_PEER_FAILED_VERIFICATION)
        << c.name;
    EXPECT_EQ(http().posts(c.server->url("/s"), "a=1", refused, c.caFile, false),
              CURLE_PEER_FAILED_VERIFICATION)
        << c.name;
    EXPECT_TRUE(refused.empty()) << c.name;
  }
  EXPECT_EQ(secure.requestCount(), 2u);
  EXPECT_EQ(misnamed.requestCount(), 0u);

  // A CA file that cannot be read is a failure too, not an unverified call.
  EXPECT_NE(http().gets(secure.url("/s"), r, "/nonexistent/ca.pem", false), CURLE_OK);
  EXPECT_EQ(secure.requestCount(), 2u);
}

// The POST with headers of its own: they reach the server, its time-outs
// are its own (the process-wide ones are long here), and TLS is verified.
TEST_F(HttpRequestTest, PostWithHeadersAndItsOwnTimeOuts) {
  FakeHttp secure(tlsOptions());
  Gate gate;
  secure.post("/h", [](const Req& req, Res& res) { res.body = req.header("Authorization"); });
  secure.post("/slow", [&gate](const Req&, Res& res) {
    gate.wait();
    res.body = "late";
  });
  shorten(60000, 60000, 60000);
  HttpRequest::PostCall call;
  const std::string ca = secure.caFile();
  call.caFile = ca.c_str();
  call.headers = {TorvikServer::WexNetIO::basicAuthorization("key", "secret"),
                  "Content-Type: application/json"};
  std::string r;
  EXPECT_EQ(http().post(secure.url("/h"), "{}", call, r), CURLE_OK);
  EXPECT_EQ(r, "Basic a2V5OnNlY3JldA==");
  ASSERT_EQ(secure.requestCount(), 1u);
  EXPECT_EQ(secure.requests()[0].header("Content-Type"), "application/json");
  EXPECT_EQ(secure.requests()[0].body, "{}");

  call.transferMs = 300;
  const auto start = std::chrono::steady_clock::now();
  std::string late;
  EXPECT_EQ(http().post(secure.url("/slow"), "x", call, late), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  gate.open();

  // The short limit was the slow call's: on a busy machine a handshake
  // against the whole system store may take longer than 300 ms.
  call.transferMs = HttpRequest::PostCall().transferMs;
  call.caFile = nullptr;  // the system store does not know the test CA
  EXPECT_EQ(http().post(secure.url("/h"), "{}", call, r), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(HttpRequestTest, OnlyHttpAndHttpsUrlsAreServed) {
  wextest::TempDir dir;
  const std::string file = dir.write("local.txt", "local content");
  for (const std::string& url : {"file://" + file, std::string("ftp://127.0.0.1:1/x"),
                                std::string("gopher://127.0.0.1:1/")}) {
    std::string r;
    EXPECT_EQ(http().get(url, r, false), CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_EQ(http().post(url, "a", r, false), CURLE_UNSUPPORTED_PROTOCOL) << url;
    EXPECT_TRUE(r.empty()) << url;
  }
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

TEST_F(HttpRequestTest, VerbosePrintsHeadersAndDataWithCredentialsMasked) {
  FakeHttp server;
  server.post("/v", [](const Req&, Res& res) {
    res.setHeader("X-Reply", "one");
    res.setHeader("Set-Cookie", "session=cookie-token-42");
    res.body = "reply-body";
  });
  const std::string url = "http://alice:pa55word@127.0.0.1:" + std::to_string(server.port()) + "/v";

  std::string r;
  testing::internal::CaptureStdout();
  EXPECT_EQ(http().post(url, "form=1", r, false), CURLE_OK);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  testing::internal::CaptureStdout();
  EXPECT_EQ(http().post(url, "form=1", r, true), CURLE_OK);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, "[HEADER_IN]X-Reply: one\r\n\n"), 1u) << out;
  EXPECT_EQ(count(out, "[HEADER_IN]HTTP/1.1 200 OK\r\n\n"), 1u) << out;
  EXPECT_EQ(count(out, "[HEADER_IN]Set-Cookie: ***\r\n\n"), 1u) << out;
  EXPECT_EQ(count(out, "[HEADER_OUT]POST /v HTTP/1.1\r\n"), 1u) << out;
  EXPECT_EQ(count(out, "Authorization: ***\r\n"), 1u) << out;
  EXPECT_EQ(count(out, "[DATA_OUT]form=1\n"), 1u) << out;
  EXPECT_EQ(count(out, "[DATA_IN]reply-body\n"), 1u) << out;
  // Neither the password nor its Base64 form, nor the cookie, is printed,
  // and libcurl's own informational lines stay out.
  EXPECT_EQ(out.find("pa55word"), std::string::npos);
  EXPECT_EQ(out.find("YWxpY2U6cGE1NXdvcmQ="), std::string::npos);
  EXPECT_EQ(out.find("cookie-token-42"), std::string::npos);
  EXPECT_EQ(out.find("Connected to"), std::string::npos);
  // Masking is for the printout only: the server got the credentials.
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].header("Authorization"), "Basic YWxpY2U6cGE1NXdvcmQ=");
  EXPECT_EQ(r, "reply-bodyreply-body");
}

TEST_F(HttpRequestTest, CallsOnManyThreadsEachGetTheirOwnReply) {
  FakeHttp secure(tlsOptions());
  secure.get("/n", [](const Req& req, Res& res) { res.body = req.query; });
  const std::string ca = secure.caFile();
  constexpr int kThreads = 8;
  constexpr int kCalls = 5;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        std::string r;
        if (http().gets(secure.url("/n?" + id), r, ca.c_str(), false) != CURLE_OK || r != id)
          ++failures[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  EXPECT_EQ(secure.requestCount(), static_cast<std::size_t>(kThreads * kCalls));
}

}  // namespace
