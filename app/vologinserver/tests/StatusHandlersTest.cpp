// Status change and the status synchronisation after an edge login.
#include "StatusHandlers.h"

#include <future>
#include <memory>
#include <thread>

#include "LoginTestHarness.h"
#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

namespace logintest {
namespace {

using TorvikServer::VOLoginServer::UserDataCacheMgr;

class StatusHandlersTest : public LoginHandlersTest {
 protected:
  // The session is gone from the cache once its end is reported, so a later
  // test's status document cannot change under it.
  void endSession(FrameClient& client, const std::string& user) {
    client.close();
    EXPECT_TRUE(h.status.nextFor(769, user).frame);
  }
};

TEST_F(StatusHandlersTest, StatusChangeIsCachedAndForwarded) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenSt", "1", 1, "0", "Stan"));
  client.send(makeFrame(769, {"3"}, {{"StatusDesc", "in a <meeting> & \"away\""}}, {}, 0, 17));
  Received fwd = h.status.nextFor(769, user);
  ASSERT_TRUE(fwd.frame);
  EXPECT_EQ(fwd.frame->params_, std::vector<std::string>{"3"});
  EXPECT_EQ(fwd.frame->headers_["statusdesc"], "in a <meeting> & \"away\"");
  EXPECT_EQ(fwd.frame->headers_["_platform_"], "1");
  EXPECT_EQ(fwd.frame->headers_["_username_"], "Stan");
  EXPECT_FALSE(fwd.frame->headers_["_opertime_"].empty());
  const auto record = UserDataCacheMgr::instance().GetUserData(user + "@TENST");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->platforms.at("1").status, "3");
  EXPECT_EQ(record->platforms.at("1").statusDesc, "in a <meeting> & \"away\"");
  h.status.reply(fwd, {"0"});
  RequestBufferPtr r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sequence_, 17u);

  // A status change without a status is a short request.
  client.send(makeFrame(769, {}, {}, {}, 0, 18));
  r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params_, std::vector<std::string>{"220"});
  endSession(client, user);
}

TEST_F(StatusHandlersTest, EdgeLoginAnswerAskingForSyncGetsTheStatusDocument) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenSy", "1"));
  // Without syncstatus nothing is sent.
  h.status.send(0, makeFrame(16, {"peer", "3", "{L}"}));
  EXPECT_TRUE(h.status.none(773));

  h.status.send(0, makeFrame(16, {"peer", "3", "{L}"}, {{"syncstatus", "1"}}));
  Received sync = h.status.next(773);
  ASSERT_TRUE(sync.frame);
  ASSERT_EQ(sync.frame->params_.size(), 1u);
  EXPECT_EQ(sync.frame->sequence_, 0u);
  std::string expected;
  UserDataCacheMgr::instance().BuildUserStatusXml(expected);
  if (expected.size() <= 4000) {
    EXPECT_EQ(sync.frame->headers_.count("datazip"), 0u);
    EXPECT_EQ(sync.frame->content_, expected);
  }
  EXPECT_NE(sync.frame->content_.find(user), std::string::npos);
  endSession(client, user);
}

TEST_F(StatusHandlersTest, LargeStatusDocumentTravelsCompressed) {
  // Enough cached users for a document above 4000 bytes.
  for (int i = 0; i < 60; ++i) {
    TorvikServer::VOLoginServer::PlatformSession s;
    s.status = "1";
    s.statusDesc = "description of some length";
    UserDataCacheMgr::instance().UpdatePlatformSession("SYNCUSER" + std::to_string(i), "Name", "TENBIG",
                                                       "1", s, {});
  }
  std::string expected;
  UserDataCacheMgr::instance().BuildUserStatusXml(expected);
  ASSERT_GT(expected.size(), 4000u);
  h.status.send(0, makeFrame(16, {"peer", "3", "{L}"}, {{"syncstatus", "1"}}));
  Received sync = h.status.next(773);
  ASSERT_TRUE(sync.frame);
  EXPECT_EQ(sync.frame->headers_["datazip"], "1");
  EXPECT_EQ(sync.frame->headers_["content-length"], std::to_string(sync.frame->content_.size()));
  std::string plain;
  ASSERT_TRUE(TorvikServer::WexUtils::Utils::instance().UnCompress(sync.frame->content_, plain));
  EXPECT_EQ(plain, expected);
}

// A document of many sessions takes long to make and compress: neither
// the link's I/O thread, whose other connections would wait, nor the
// cache's one lock, which every login and status change takes, is held
// meanwhile.
TEST_F(StatusHandlersTest, TheStatusDocumentIsCompressedOffTheIoThreadsAndOutsideTheCacheLock) {
  for (int i = 0; i < 60; ++i) {
    TorvikServer::VOLoginServer::PlatformSession s;
    s.status = "1";
    s.statusDesc = "description of some length";
    UserDataCacheMgr::instance().UpdatePlatformSession("HOOKUSER" + std::to_string(i), "Name", "TENHOOK", "1", s,
                                                       {});
  }
  struct Seen {
    bool onIoThread = true;
    bool cacheFree = false;
  };
  auto seen = std::make_shared<std::promise<Seen>>();
  TorvikServer::VOLoginServer::setSyncDocumentHookForTest([seen] {
    Seen s;
    s.onIoThread = TorvikServer::WexUtils::IOManager::currentIoService() != nullptr;
    // Another thread takes the cache's lock: it would wait while this
    // thread held it, so it is not joined here.
    auto taken = std::make_shared<std::promise<void>>();
    std::thread([taken] {
      UserDataCacheMgr::instance().HasUserData("nobody@NONE");
      taken->set_value();
    }).detach();
    s.cacheFree = taken->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    seen->set_value(s);
  });
  h.status.send(0, makeFrame(16, {"peer", "3", "{L}"}, {{"syncstatus", "1"}}));
  Received sync = h.status.next(773);
  TorvikServer::VOLoginServer::setSyncDocumentHookForTest(nullptr);
  ASSERT_TRUE(sync.frame);
  EXPECT_EQ(sync.frame->headers_["datazip"], "1");
  auto result = seen->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Seen s = result.get();
  EXPECT_FALSE(s.onIoThread);
  EXPECT_TRUE(s.cacheFree);
}

TEST_F(StatusHandlersTest, ALinkWhoseEdgeLoginIsRefusedCarriesNothing) {
  TestBackend refusing({}, true), accepting;
  NetIO& netio = NetIO::instance();
  netio.StartNewEdgeSessions("77", "refusing", 1, "127.0.0.1", refusing.port(),
                             TorvikServer::WexCommon::edgeConnectCallback,
                             TorvikServer::WexCommon::edgeHeartbeatCallback, true);
  netio.StartNewEdgeSessions("78", "accepting", 1, "127.0.0.1", accepting.port(),
                             TorvikServer::WexCommon::edgeConnectCallback,
                             TorvikServer::WexCommon::edgeHeartbeatCallback, true);
  ASSERT_TRUE(refusing.waitVerified(1));
  ASSERT_TRUE(accepting.waitVerified(1));
  // The accepted link becomes usable; by then the refusal has been handled
  // as long, and its link stays unusable.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!netio.GetEdgeConnection("78") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(netio.GetEdgeConnection("78"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(netio.GetEdgeConnection("77"));
}

}  // namespace
}  // namespace logintest
