// The reverse proxy: which target a path reaches, what passes through
// unchanged, and what a client gets when a target is down.
#include <gtest/gtest.h>

#include "WexBizRig.h"
#include "core/FakeHttp.h"

namespace e2e {
namespace biz {
namespace {

// The proxy from the rig's runtime tree, with the targets given.
class ProxyRun {
 public:
  // Starts the proxy at once. The settings must be written before the process is created, as it
  // looks for its port and targets at start; callers then wait with up() before sending requests.
  ProxyRun(WexBizRig& rig, const std::string& api, const std::string& web) : rig_(rig) {
    exe_ = rig.tree.addProgram(WEXZOO_EXE);
    // A free port for each run, so that it does not collide with other servers on the machine.
    port = wextest::freePort();
    rig.conf["proxy"] = {{"api", api}, {"web", web}, {"port", std::to_string(port)}, {"address", "127.0.0.1"}};
    rig.writeConf();
    process = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe_, "-console"},
                                                       rig.tree.file("wexzoo"));
  }
  // The client closes its kept-alive link first, then the process is stopped.
  ~ProxyRun() {
    client.reset();
    process->stop();
  }
  bool up() { return process->waitPort(static_cast<uint16_t>(port), std::chrono::seconds(30)); }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }
  // Reuses one client, so successive requests can share a connection.
  wextest::CurlReply request(const std::string& method, const std::string& target, const Headers& h = {},
                             const std::string& body = std::string()) {
    return client->request(method, url(target), h, body);
  }
  std::string report() const { return "--- wexzoo ---\n" + process->out() + process->err() + rig_.logText(); }

  int port = 0;
  std::unique_ptr<wextest::ServerProcess> process;
  std::unique_ptr<wextest::CurlClient> client = std::make_unique<wextest::CurlClient>();

 private:
  // Only a reference: the rig has to be declared before the ProxyRun and outlive it.
  WexBizRig& rig_;
  std::string exe_;
};

// Both fakes offer the same paths and answer with their own name, so a wrongly routed request
// shows up as the wrong name instead of a 404. The lambda keeps just the pointer, so name must
// outlive the fake, as a string literal does.
void answerWith(wextest::FakeHttp& fake, const char* name) {
  for (const char* method : {"GET", "POST"})
    for (const char* path : {"/", "/imapp/depts", "/api/dept/op_record", "/file_server_address",
                             "/choose_file_server_address", "/goapi", "/goapi/x", "/base/x"})
      fake.on(method, path, [name](const wextest::HttpRequest&, wextest::HttpResponse& res) {
        res.setContent(name, "text/plain");
      });
}

// /goapi goes to api only as a whole path, since /goapi/x reaches web, and
// /choose_file_server_address goes to web although /file_server_address goes to api.
TEST(Proxy, PathsReachTheirTargetsWithPathAndQuery) {
  WexBizRig rig;
  wextest::FakeHttp api, web;
  answerWith(api, "api");
  answerWith(web, "web");
  ProxyRun proxy(rig, api.baseUrl(), web.baseUrl());
  ASSERT_TRUE(proxy.up()) << proxy.report();
  struct Case {
    std::string target, reached;
  } cases[] = {
      {"/imapp/depts?uid=7", "api"},          {"/api/dept/op_record?cur_sync_id=3&uid=7", "api"},
      {"/file_server_address?sender_id=a", "api"}, {"/goapi?op=clear_file", "api"},
      {"/choose_file_server_address?file_server_address=x", "web"},
      {"/goapi/x", "web"},                    {"/", "web"},
  };
  for (const auto& c : cases) {
    // Counts taken before the request show that exactly one arrived at the expected target.
    const std::size_t apiBefore = api.requestCount(), webBefore = web.requestCount();
    const auto reply = proxy.request("GET", c.target);
    EXPECT_EQ(200, reply.status) << c.target << reply.error;
    EXPECT_EQ(c.reached, reply.body) << c.target;
    wextest::FakeHttp& reached = c.reached == "api" ? api : web;
    // An ASSERT, because back() below needs at least one recorded request.
    ASSERT_EQ((c.reached == "api" ? apiBefore : webBefore) + 1, reached.requestCount()) << c.target;
    EXPECT_EQ(c.target, reached.requests().back().target);
    EXPECT_EQ("127.0.0.1", reached.requests().back().header("X-Forwarded-For"));
  }
  EXPECT_EQ(7u, api.requestCount() + web.requestCount()) << "one keep-alive connection carried them all";
}

TEST(Proxy, BodiesPassUnchangedBothWays) {
  WexBizRig rig;
  wextest::FakeHttp api, web;
  // Filled with 4096 bytes that are no valid gzip stream. 7919 is odd, so every 256 bytes in a row
  // hold each byte value once, zero included.
  std::string gz;
  {
    // Any bytes marked as gzip: the proxy neither inflates nor packs them.
    for (int i = 0; i < 4096; ++i) gz += static_cast<char>((i * 7919) & 0xFF);
  }
  web.post("/base/x", [&](const wextest::HttpRequest& req, wextest::HttpResponse& res) {
    res.setContent(req.body, "application/octet-stream");
  });
  web.get("/base/x", [&](const wextest::HttpRequest&, wextest::HttpResponse& res) {
    res.setContent(gz, "application/json");
    res.setHeader("Content-Encoding", "gzip");
  });
  // The target has a path of its own, which goes in front of the client's: /x arrives as /base/x.
  ProxyRun proxy(rig, api.baseUrl(), web.baseUrl() + "/base");
  ASSERT_TRUE(proxy.up()) << proxy.report();
  const auto packed = proxy.request("GET", "/x", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ("gzip", packed.header("content-encoding"));
  EXPECT_EQ(gz, packed.body);
  // 3145728 bytes, large enough to pass in many pieces.
  std::string big(3 << 20, '\0');
  // i * 31 alone repeats every 256 bytes; i >> 11 adds one more after each 2048, so swapped or
  // repeated blocks nearby are noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 11));
  const auto echoed = proxy.request("POST", "/x?y=1", {{"Content-Type", "application/octet-stream"}}, big);
  EXPECT_EQ(200, echoed.status) << echoed.error;
  // Compared as a bool so that a mismatch prints the size and not megabytes of bytes.
  EXPECT_TRUE(echoed.body == big) << echoed.body.size();
  EXPECT_EQ("/base/x?y=1", web.requests().back().target);
  // A stop ends the proxy with the client's link still open.
  EXPECT_EQ(0, proxy.process->stop()) << proxy.report();
}

TEST(Proxy, AnUnreachableTargetAnswers502) {
  WexBizRig rig;
  wextest::FakeHttp web;
  answerWith(web, "web");
  // The port was free a moment ago and nothing is started on it, so connecting to it fails.
  ProxyRun proxy(rig, "http://127.0.0.1:" + std::to_string(wextest::freePort()), web.baseUrl());
  ASSERT_TRUE(proxy.up()) << proxy.report();
  EXPECT_EQ(502, proxy.request("GET", "/imapp/depts?uid=7").status);
  EXPECT_EQ("web", proxy.request("GET", "/").body) << "the other target still answers";
}

TEST(Proxy, InFrontOfTheRealService) {
  WexBizRig rig;
  rig.addDept("D1", "", "总部", "1");
  rig.startOrThrow();
  wextest::FakeHttp web;
  answerWith(web, "web");
  // The service must already be running, as its address becomes the api target.
  ProxyRun proxy(rig, rig.url(""), web.baseUrl());
  ASSERT_TRUE(proxy.up()) << proxy.report();
  const std::string direct = rig.get("/imapp/depts?uid=7").body;
  const auto viaProxy = proxy.request("GET", "/imapp/depts?uid=7");
  EXPECT_EQ(200, viaProxy.status);
  EXPECT_EQ(direct, viaProxy.body);
  const auto packed = proxy.request("GET", "/imapp/depts?uid=7", {{"Accept-Encoding", "gzip"}});
  std::string inflated;
  ASSERT_TRUE(wextest::gunzip(packed.body, inflated));
  EXPECT_EQ(direct, inflated);
  // No token is sent, so the service refuses, and its status comes back through the proxy
  // unchanged.
  EXPECT_EQ(403, proxy.request("GET", "/goapi?op=clear_file").status);
}

TEST(Proxy, RefusesToStartWithoutUsableSettings) {
  // No address, a scheme other than HTTP, and a URL without a host. The web target is well formed,
  // so only the api value can cause the refusal.
  for (const std::string& api : {std::string(""), std::string("ftp://host/"), std::string("http://")}) {
    WexBizRig rig;
    ProxyRun proxy(rig, api, "http://127.0.0.1:1");
    // The process has to end by itself; the output is read after that, when the message has been
    // written.
    EXPECT_TRUE(wextest::waitUntil([&] { return !proxy.process->running(); })) << api;
    EXPECT_NE(std::string::npos, proxy.process->out().find("参数获取失败")) << proxy.report();
  }
}

}  // namespace
}  // namespace biz
}  // namespace e2e
