// File transfers pinned to one file-server link, revoke and emoticon
// deletion that tell the file server, and the QR-code login.
#include "FileHandlers.h"

#include "LoginTestHarness.h"

namespace logintest {
namespace {

class FileHandlersTest : public LoginHandlersTest {};

TEST_F(FileHandlersTest, TransferFramesStayOnOneLinkInOrder) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenX", "1"));
  client.send(makeFrame(624, {"start"}, {{"_connect_id_", "forged"}}, "meta", 0, 1));
  Received start = h.file.next(624);
  ASSERT_TRUE(start.frame);
  const std::string id = start.frame->headers_["_connect_id_"];
  EXPECT_NE(id, "forged");
  EXPECT_FALSE(id.empty());
  // As a client does, the blocks follow the answer to the upload start.
  h.file.send(start.link, makeFrame(624, {"0"}, {{"_connect_id_", id}}));
  ASSERT_TRUE(client.read());
  for (int i = 0; i < 3; ++i) client.send(makeFrame(625, {std::to_string(i)}, {}, "block", 0, 2 + i));
  for (int i = 0; i < 3; ++i) {
    Received block = h.file.next(625);
    ASSERT_TRUE(block.frame);
    EXPECT_EQ(block.link, start.link);
    EXPECT_EQ(block.frame->params_, std::vector<std::string>{std::to_string(i)});
    EXPECT_EQ(block.frame->headers_["_connect_id_"], id);
  }
  // The transfer's end reaches the client with sequence 0 and no internal
  // header; the pin stays with the client's session.
  ResponseBuffer done = makeFrame(628, {"ok"}, {{"_connect_id_", id}, {"size", "15"}}, {}, 0, 123);
  h.file.send(start.link, done);
  RequestBufferPtr got = client.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command_, 628);
  EXPECT_EQ(got->sequence_, 0u);
  EXPECT_EQ(got->headers_.count("_connect_id_"), 0u);
  EXPECT_EQ(got->headers_["size"], "15");
  EXPECT_TRUE(TorvikServer::VOLoginServer::UserDataCacheMgr::instance().GetFileRoute("Edge" + id));
  // A failed step stays a failure.
  client.send(makeFrame(626, {"q"}, {}, {}, 0, 9));
  Received q = h.file.next(626);
  ASSERT_TRUE(q.frame);
  EXPECT_EQ(q.link, start.link);
  ResponseBuffer failed = makeFrame(626, {"501"}, {{"_connect_id_", id}}, {}, 0, 0);
  failed.flag_ = 1;
  h.file.send(q.link, failed);
  got = client.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->flag_, 1);
}

TEST_F(FileHandlersTest, RevokeTellsTheFileServerOnSuccessOnly) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenY", "1"));
  const struct {
    const char* result;
    bool toFileServer;
  } cases[] = {{"0", true}, {"3", false}, {"0x", false}};
  for (const auto& c : cases) {
    client.send(makeFrame(640, {"m1"}, {}, {}, 0, 70));
    Received fwd = h.msg.next(640);
    ASSERT_TRUE(fwd.frame);
    h.msg.reply(fwd, {c.result, "1700000000000000"}, {{"fguid", "F1"}});
    RequestBufferPtr got = client.read();
    ASSERT_TRUE(got) << c.result;
    EXPECT_EQ(got->sequence_, 70u);
    EXPECT_EQ(got->params_[0], c.result);
    Received del = h.file.next(640, std::chrono::milliseconds(c.toFileServer ? 5000 : 300));
    ASSERT_EQ(static_cast<bool>(del.frame), c.toFileServer) << c.result;
    if (del.frame) {
      EXPECT_EQ(del.frame->headers_["fguid"], "F1");
      EXPECT_EQ(del.frame->headers_["_ssid_"], "TENY");
      // The file server's answer is not relayed.
      h.file.reply(del, {"0"});
      EXPECT_FALSE(client.read(std::chrono::milliseconds(200)));
    }
  }
}

TEST_F(FileHandlersTest, EmoticonDeletionTellsTheFileServerUnlessTheOrganisationDidIt) {
  const std::string user = h.newUser();
  FrameClient client(h.port);
  ASSERT_TRUE(h.login(client, user, "tenZ", "1"));
  const struct {
    const char* transToFile;
    bool toFileServer;
  } cases[] = {{"", true}, {"1", false}, {"0", true}};
  for (const auto& c : cases) {
    client.send(makeFrame(263, {"face1"}, {}, {}, 0, 71));
    Received fwd = h.org.next(263);
    ASSERT_TRUE(fwd.frame);
    std::map<std::string, std::string> headers = {{"_ssid_", "TENZ"}, {"_userid_", user}};
    if (*c.transToFile) headers["_trans_tofile_"] = c.transToFile;
    h.org.reply(fwd, {"face1", "F2"}, headers);
    ASSERT_TRUE(client.read());
    Received del = h.file.next(640, std::chrono::milliseconds(c.toFileServer ? 5000 : 300));
    ASSERT_EQ(static_cast<bool>(del.frame), c.toFileServer);
    if (del.frame) {
      EXPECT_EQ(del.frame->headers_["fguid"], "F2");
      EXPECT_TRUE(del.frame->params_.empty());
      h.file.reply(del, {"0"});
      EXPECT_FALSE(client.read(std::chrono::milliseconds(200)));
    }
  }
}

TEST_F(FileHandlersTest, ScanCodeLoginReachesTheWaitingConnectionOnce) {
  FrameClient waiting(h.port);
  waiting.send(makeFrame(265, {"q"}, {}, "not forwarded", 0, 14));
  Received fwd = h.org.next(265);
  ASSERT_TRUE(fwd.frame);
  EXPECT_TRUE(fwd.frame->content_.empty());
  h.org.reply(fwd, {"CODE1"});
  RequestBufferPtr code = waiting.read();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->params_, std::vector<std::string>{"CODE1"});
  EXPECT_EQ(code->sequence_, 14u);

  ResponseBuffer scanned = makeFrame(829, {"user record", "p3", "p2"}, {{"_scan_code_", "CODE1"}}, {}, 0, 0);
  h.org.send(0, scanned);
  RequestBufferPtr got = waiting.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->params_, (std::vector<std::string>{"user record", "p3", "p2"}));
  h.org.send(0, scanned);
  EXPECT_FALSE(waiting.read(std::chrono::milliseconds(200)));
}

TEST_F(FileHandlersTest, AClientThatLeavesForgetsItsScanCode) {
  using TorvikServer::VOLoginServer::UserDataCacheMgr;
  {
    FrameClient waiting(h.port);
    waiting.send(makeFrame(265, {}, {}, {}, 0, 15));
    Received fwd = h.org.next(265);
    ASSERT_TRUE(fwd.frame);
    h.org.reply(fwd, {"CODE2"});
    ASSERT_TRUE(waiting.read());
    EXPECT_TRUE(UserDataCacheMgr::instance().GetScanCodeConnection("CODE2"));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (UserDataCacheMgr::instance().GetScanCodeConnection("CODE2") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(UserDataCacheMgr::instance().GetScanCodeConnection("CODE2"));
}

}  // namespace
}  // namespace logintest
