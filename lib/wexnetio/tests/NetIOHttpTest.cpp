#include "wexnetio/NetIO.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "core/FakeHttp.h"
#include "core/Gate.h"
#include "wexnetio/HttpRequest.h"

namespace {

using TorvikServer::WexNetIO::HttpRequest;
using TorvikServer::WexNetIO::NetIO;
using wextest::FakeHttp;
using Req = wextest::HttpRequest;
using Res = wextest::HttpResponse;

class NetIOHttpTest : public ::testing::Test {
 protected:
  NetIOHttpTest() : saved_(HttpRequest::instance().timeouts()) {}
  ~NetIOHttpTest() override { HttpRequest::instance().setTimeouts(saved_); }

 private:
  HttpRequest::Timeouts saved_;
};

// The JSON post: its content type and body reach the endpoint unchanged,
// the reply body is appended, over http and over https with the given CA.
TEST_F(NetIOHttpTest, PostJsonSendsTheDocumentWithTheJsonContentType) {
  FakeHttp plain;
  plain.post("/push", [](const Req& req, Res& res) { res.body = "got " + req.body; });
  std::string reply = "> ";
  EXPECT_EQ(NetIO::instance().httpPostJson(plain.url("/push"), "{\"a\": \"b\"}", reply, false), CURLE_OK);
  EXPECT_EQ(reply, "> got {\"a\": \"b\"}");
  ASSERT_EQ(plain.requestCount(), 1u);
  EXPECT_EQ(plain.requests()[0].header("Content-Type"), "application/json");

  FakeHttp::Options tls;
  tls.tls = true;
  FakeHttp secure(tls);
  secure.post("/push", [](const Req&, Res& res) { res.body = "ok"; });
  std::string r;
  const std::string ca = secure.caFile();
  EXPECT_EQ(NetIO::instance().httpPostJson(secure.url("/push"), "{}", r, false, ca.c_str()), CURLE_OK);
  EXPECT_EQ(r, "ok");
  // Without the CA the system's store does not know the test's authority.
  EXPECT_EQ(NetIO::instance().httpPostJson(secure.url("/push"), "{}", r, false),
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(secure.requestCount(), 1u);
}

// An endpoint that never answers ends at the client's transfer time-out.
TEST_F(NetIOHttpTest, PostJsonEndsAtTheClientsTimeOut) {
  FakeHttp slow;
  wextest::Gate gate;
  slow.post("/push", [&gate](const Req&, Res& res) {
    gate.wait();
    res.body = "late";
  });
  HttpRequest::Timeouts t = HttpRequest::instance().timeouts();
  t.transferMs = 300;
  HttpRequest::instance().setTimeouts(t);
  const auto start = std::chrono::steady_clock::now();
  std::string r;
  EXPECT_EQ(NetIO::instance().httpPostJson(slow.url("/push"), "{}", r, false), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  gate.open();
}

}  // namespace
