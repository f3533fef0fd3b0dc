// The login server's handlers run in the test process: the command table
// registered, the listener on a free port, and one edge session of one link
// to a TestBackend per backend type. Built once per test program (the
// handler tables and the edge manager are process-wide), so every test uses
// users of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "LoginHandlerManager.h"
#include "SystemHandlers.h"
#include "TestBackend.h"
#include "UserDataCacheMgr.h"
#include "common/HandlerCommon.h"
#include "common/ServerConfig.h"
#include "net/FrameClient.h"
#include "net/IoPools.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"

namespace logintest {

using TorvikServer::WexCommon::ServerConfig;
using TorvikServer::WexNetIO::NetIO;
using wextest::FrameClient;
using wextest::makeFrame;

class LoginTestHarness {
 public:
  static LoginTestHarness& instance() {
    static LoginTestHarness h;
    return h;
  }

  TestBackend org, status, msg, group, push, file;
  // Login servers of area 1002 and of the centre area.
  TestBackend area, centre;
  uint16_t port = 0;

  // A fresh user id for one test.
  std::string newUser(const std::string& prefix = "0001") {
    static std::atomic<int> n{0};
    return prefix + "USER" + std::to_string(++n);
  }

  // Logs a client in: the organisation server's answer is scripted here.
  // The client's own reply to the login is read and returned.
  RequestBufferPtr login(FrameClient& client, const std::string& userId, const std::string& tenant,
                         const std::string& platform, uint32_t sequence = 1,
                         const std::string& loginFlag = "0", const std::string& name = "Name") {
    client.send(makeFrame(8, {userId + "@login", tenant, platform, "p4", "p5", "0", "9.9"},
                          {{"macaddr", "MAC-" + platform}}, {}, 0, sequence));
    Received forwarded = org.next(8);
    if (!forwarded.frame) return nullptr;
    org.reply(forwarded, {userId, tenant, userId + "@login", name},
              {{"_loginflag_", loginFlag}, {"_token_", "TOKEN"}, {"Welcome", "yes"}});
    RequestBufferPtr answer = client.read();
    // The status server hears of each login.
    status.nextFor(771, userId);
    return answer;
  }

 private:
  LoginTestHarness() {
    ServerConfig& config = ServerConfig::instance();
    config.ServerName = "LoginTest";
    config.EdgeKey = kTestEdgeKey;
    wextest::startIoPools(4);
    EXPECT_TRUE(TorvikServer::VOLoginServer::registerHandlers());
    NetIO& netio = NetIO::instance();
    netio.tcpAcceptor(0, true, nullptr);
    port = netio.tcpListenPort();
    netio.SetEdgeRequestTimeOutCallBack(TorvikServer::WexCommon::edgeRequestTimeOutCallback);
    const struct {
      const char* type;
      TestBackend* backend;
    } peers[] = {{"4", &org}, {"3", &status}, {"5", &msg}, {"6", &group}, {"7", &push}, {"8", &file},
                 {"1002", &area}, {"0", &centre}};
    for (const auto& p : peers) {
      netio.StartNewEdgeSessions(p.type, std::string("peer") + p.type, p.backend == &file ? 2 : 1,
                                 "127.0.0.1", p.backend->port(),
                                 TorvikServer::WexCommon::edgeConnectCallback,
                                 TorvikServer::WexCommon::edgeHeartbeatCallback, p.backend != &file);
    }
    // A request for a type with no usable link is refused at once, so the
    // tests start only once this side has taken every link as verified.
    for (const auto& p : peers) {
      const std::size_t links = p.backend == &file ? 2 : 1;
      EXPECT_TRUE(p.backend->waitVerified(static_cast<int>(links)));
      EXPECT_TRUE(waitUsable(p.type, links)) << "links of type " << p.type;
    }
  }

  // Chosen in turn off the I/O threads, the type's verified links show up
  // one after another until all of them have been seen.
  static bool waitUsable(const std::string& type, std::size_t links) {
    std::set<const void*> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto link = NetIO::instance().GetEdgeConnection(type)) seen.insert(link.get());
      if (seen.size() >= links) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// The fixture of the handler tests: each reaches the one harness as h.
class LoginHandlersTest : public ::testing::Test {
 protected:
  LoginTestHarness& h = LoginTestHarness::instance();
};

}  // namespace logintest
