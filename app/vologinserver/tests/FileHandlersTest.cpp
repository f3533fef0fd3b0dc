// File transfers pinned to one file-server link, revoke and emoticon
// deletion that tell the file server, and the QR-code login.
#include "FileHandlers.h"

#include <algorithm>

#include "DownloadRuns.h"

#include "LoginTestHarness.h"

namespace logintest {
namespace {

class FileHandlersTest : public LoginHandlersTest {
 protected:
  // A new user of tenR logged in on client starts the download of file G at
  // offset 0; start is that FSTART as the file server got it, id the
  // connection id it carries.
  void startDownload(FrameClient& client, Received& start, std::string& id) {
    ASSERT_TRUE(h.login(client, h.newUser(), "tenR", "1"));
    client.send(makeFrame(627, {}, {{"fguid", "G"}, {"fpointer", "0"}}, {}, 0, 3));
    start = h.file.next(627);
    ASSERT_TRUE(start.frame);
    id = start.frame->headers_["_connect_id_"];
  }
};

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

// A block of the file server as it pushes one: the download's GUID, its
// offset, 100 bytes of the run's letter.
ResponseBuffer downloadBlock(const std::string& id, int64_t offset, char run, uint32_t sequence) {
  return makeFrame(625, {}, {{"_connect_id_", id}, {"fguid", "G"}, {"fpointer", std::to_string(offset)}},
                   std::string(100, run), 0, sequence);
}

// A download is a run from the client's FSTART to its end: after the
// client's FCANCEL (answered with a 629 that marks where the run's blocks
// end) and a new FSTART, only the new run's blocks reach the client, in
// order from where it starts, though the file server's old ones come too.
TEST_F(FileHandlersTest, AfterACancelAndARestartOnlyTheNewRunsBlocksArrive) {
  FrameClient client(h.port);
  Received start;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(startDownload(client, start, id));
  h.file.send(start.link, downloadBlock(id, 0, 'o', start.frame->sequence_));
  h.file.send(start.link, downloadBlock(id, 100, 'o', 0));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.read());
  client.send(makeFrame(629, {}, {{"fguid", "G"}}, {}, 0, 4));
  RequestBufferPtr end = client.read();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->command_, 629);
  EXPECT_EQ(end->sequence_, 4u);
  ASSERT_TRUE(h.file.next(629).frame);
  h.file.send(start.link, downloadBlock(id, 200, 'o', 0));
  client.send(makeFrame(627, {}, {{"fguid", "G"}, {"fpointer", "200"}}, {}, 0, 5));
  Received restart = h.file.next(627);
  ASSERT_TRUE(restart.frame);
  EXPECT_TRUE(h.file.none(629)) << "the run had ended: nothing to cancel at the file server";
  h.file.send(start.link, downloadBlock(id, 300, 'o', 0));
  h.file.send(start.link, downloadBlock(id, 200, 'n', restart.frame->sequence_));
  h.file.send(start.link, downloadBlock(id, 400, 'o', 0));
  h.file.send(start.link, downloadBlock(id, 300, 'n', 0));
  for (int i = 0; i < 2; ++i) {
    RequestBufferPtr got = client.read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->headers_["fpointer"], std::to_string(200 + 100 * i));
    EXPECT_EQ(got->content_, std::string(100, 'n'));
  }
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
  // The file server's own end of the run (a failed read) reaches the client
  // and ends the run; a later one is of no run.
  h.file.send(start.link, makeFrame(629, {}, {{"_connect_id_", id}, {"fguid", "G"}, {"ferror", "0"}}));
  RequestBufferPtr stopped = client.read();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->command_, 629);
  h.file.send(start.link, downloadBlock(id, 400, 'n', 0));
  h.file.send(start.link, makeFrame(629, {}, {{"_connect_id_", id}, {"fguid", "G"}}));
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
}

// An FSTART for a file whose download runs restarts it: the file server
// hears the login server's cancel of the running one first, on the same
// link, so it starts the new one instead of refusing it.
TEST_F(FileHandlersTest, ARestartWhileTheDownloadRunsCancelsItAtTheFileServerFirst) {
  FrameClient client(h.port);
  Received start;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(startDownload(client, start, id));
  h.file.send(start.link, downloadBlock(id, 0, 'o', start.frame->sequence_));
  ASSERT_TRUE(client.read());
  client.send(makeFrame(627, {}, {{"fguid", "G"}, {"fpointer", "100"}}, {}, 0, 4));
  Received cancel = h.file.next(629);
  Received restart = h.file.next(627);
  ASSERT_TRUE(cancel.frame && restart.frame);
  EXPECT_EQ(cancel.link, start.link);
  EXPECT_EQ(restart.link, start.link);
  EXPECT_EQ(cancel.frame->headers_["fguid"], "G");
  EXPECT_EQ(cancel.frame->headers_["_connect_id_"], id);
  EXPECT_EQ(cancel.frame->headers_["_ssid_"], "TENR");
  // The cancel arrived first.
  const auto arrived = h.file.frames();
  const auto at = [&](const Received& r) {
    return std::find_if(arrived.begin(), arrived.end(), [&](const auto& f) { return f.request == r.frame; });
  };
  EXPECT_LT(at(cancel), at(restart));
  // The client's refused FSTART ends the run; the client hears the refusal.
  h.file.send(start.link, makeFrame(629, {}, {{"_connect_id_", id}, {"fguid", "G"}, {"ferror", "0"}}, {}, 0,
                                    restart.frame->sequence_));
  RequestBufferPtr refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->command_, 629);
  EXPECT_EQ(TorvikServer::VOLoginServer::DownloadRuns::instance().runs(id), 0u);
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
