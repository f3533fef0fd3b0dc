// The queues of file frames that wait for a busy file-server link: each
// goes with its link, and a link whose close was reported takes no frame.
#include "FileLinkQueues.h"

#include "LoginTestHarness.h"
#include "core/Wait.h"

namespace logintest {
namespace {

using TorvikServer::VOLoginServer::FileLinkQueues;
using TorvikServer::VOLoginServer::UserDataCacheMgr;
using TorvikServer::WexNetIO::ResponseBuffer;
using TorvikServer::WexNetIO::TcpConnectionPtr;

class FileLinkQueuesTest : public LoginHandlersTest {
 protected:
  // The login server's connection of a client logged in as a new user.
  TcpConnectionPtr connectionOf(FrameClient& client) {
    EXPECT_TRUE(h.login(client, h.newUser(), "tenQ", "1"));
    client.send(makeFrame(626, {}, {{"fguid", "Q"}}, {}, 0, 2));
    Received asked = h.file.next(626);
    if (!asked.frame) return nullptr;
    return UserDataCacheMgr::instance().GetFileRoute(asked.frame->headers_["_connect_id_"]);
  }

  static std::shared_ptr<ResponseBuffer> block() {
    return std::make_shared<ResponseBuffer>(makeFrame(625, {}, {{"fguid", "Q"}}, std::string(65536, 'q')));
  }

  // Until the client's keep-alive is answered: the client is read.
  static bool answers(FrameClient& client) {
    client.send(makeFrame(113, {}, {}, {}, 0, 99));
    for (;;) {
      RequestBufferPtr r = client.read(std::chrono::milliseconds(20000));
      if (!r) return false;
      if (r->command_ == 113 && r->sequence_ == 99) return true;
    }
  }
};

// A link whose peer stops reading queues a client's frames until the
// client is paused; when the link goes, whether or not its close is
// reported, its queue goes with it and the client is read again.
TEST_F(FileLinkQueuesTest, ALinkThatGoesLeavesNoClientPaused) {
  FileLinkQueues& queues = FileLinkQueues::instance();
  auto clientSide = std::make_unique<FrameClient>(h.port);
  auto linkSide = std::make_unique<FrameClient>(h.port);
  TcpConnectionPtr client = connectionOf(*clientSide);
  TcpConnectionPtr link = connectionOf(*linkSide);
  ASSERT_TRUE(client && link);
  const std::size_t before = queues.queues();
  // The link's peer reads nothing: its socket fills, the frames wait here,
  // well past the pause (the socket may still take a frame or two).
  for (int i = 0; i < 2048 && queues.waiting(link.get(), client->id()) <= 4 * FileLinkQueues::kPauseBytes; ++i)
    EXPECT_TRUE(queues.send(link, client, block()));
  ASSERT_GT(queues.waiting(link.get(), client->id()), FileLinkQueues::kPauseBytes) << "the client is paused";
  EXPECT_EQ(before + 1, queues.queues());

  linkSide.reset();
  ASSERT_TRUE(wextest::waitUntil([&] { return link->isClosed(); }));
  link.reset();
  EXPECT_TRUE(wextest::waitUntil([&] { return queues.queues() == before; })) << "the queue went with its link";
  EXPECT_TRUE(answers(*clientSide)) << "the client is read again";
}

// The close of a link reported, a frame that still comes for it (from a
// handler that took the link before) is refused, so the caller takes
// another link, and no queue is made for the closed one.
TEST_F(FileLinkQueuesTest, ALinkReportedClosedTakesNoFrame) {
  FileLinkQueues& queues = FileLinkQueues::instance();
  FrameClient clientSide(h.port);
  auto linkSide = std::make_unique<FrameClient>(h.port);
  TcpConnectionPtr client = connectionOf(clientSide);
  TcpConnectionPtr link = connectionOf(*linkSide);
  ASSERT_TRUE(client && link);
  const std::size_t before = queues.queues();
  EXPECT_TRUE(queues.send(link, client, block()));
  linkSide.reset();
  ASSERT_TRUE(wextest::waitUntil([&] { return link->isClosed(); }));
  queues.linkClosed(link.get());
  EXPECT_EQ(before, queues.queues());
  EXPECT_FALSE(queues.send(link, client, block()));
  EXPECT_EQ(before, queues.queues()) << "no queue for a closed link";
  EXPECT_EQ(0u, queues.waiting(link.get(), client->id()));
  EXPECT_TRUE(answers(clientSide));
}

}  // namespace
}  // namespace logintest
