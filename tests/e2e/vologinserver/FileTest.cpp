// File transfers pinned to one file-server link, and revokes that tell the
// file server.
#include <memory>
#include <optional>
#include <string>

#include "RigFixture.h"

namespace e2e {
namespace {

class FileTest : public RigTest {
 protected:
  // A rig whose clients may leave 300,000 bytes unsent, and on it user of T1
  // starting the download of fguid from its beginning: fstart is that FSTART
  // as the file server got it, id the connection id it carries.
  void startDownload(const std::string& user, const std::string& fguid, std::unique_ptr<FrameClient>& c,
                     std::optional<FakePeer::Frame>& fstart, std::string& id) {
    RigOptions o;
    o.settings = {{"FileClientQueueLimit", "300000"}};
    START_RIG(o);
    c = rig().loggedIn(user, "T1", "1");
    c->send(frame(627, {}, {{"fguid", fguid}, {"fpointer", "0"}}, {}, 3));
    fstart = rig().file->take(627);
    ASSERT_TRUE(fstart);
    id = header(*fstart->request, "_connect_id_");
  }
};

TEST_F(FileTest, ATransferIsPinnedToOneLinkInOrder) {
  START_RIG();
  auto c = rig().loggedIn("10010300", "T1", "1");
  c->send(frame(624, {"start"}, {{"_connect_id_", "forged"}, {"_ssid_", "T2"}, {"name", "f.bin"}}, "", 1));
  for (int i = 0; i < 3; ++i) c->send(frame(625, {"block" + std::to_string(i)}, {}, std::string(700, 'a' + i), 2 + i));
  ASSERT_TRUE(rig().file->waitCount(625, 3));
  auto all = rig().file->frames();
  std::vector<FakePeer::Frame> transfer;
  for (const auto& f : all)
    if (f.request->command_ == 624 || f.request->command_ == 625) transfer.push_back(f);
  ASSERT_EQ(4u, transfer.size());
  const std::string id = header(*transfer[0].request, "_connect_id_");
  EXPECT_FALSE(id.empty());
  EXPECT_NE("forged", id);
  for (std::size_t i = 0; i < transfer.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(transfer[0].link, transfer[i].link) << "one link for the whole transfer";
    EXPECT_EQ(id, header(*transfer[i].request, "_connect_id_"));
    // The file server keeps the transfer's tenant and user from the session.
    EXPECT_EQ("T1", header(*transfer[i].request, "_ssid_"));
    EXPECT_EQ("10010300", header(*transfer[i].request, "_userid_"));
    EXPECT_EQ("1", header(*transfer[i].request, "_platform_"));
    if (i > 0) {
      EXPECT_EQ(625, transfer[i].request->command_);
      EXPECT_EQ(std::vector<std::string>{"block" + std::to_string(i - 1)}, transfer[i].request->params_);
      EXPECT_EQ(std::string(700, 'a' + static_cast<char>(i - 1)), transfer[i].request->content_);
    }
  }
  // The file server's answer finds the client by its connection id.
  rig().file->send(transfer[0].link, frame(628, {"done"}, {{"_connect_id_", id}, {"size", "2100"}}, {}, 77));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ(0u, r->sequence_);
  EXPECT_EQ("2100", header(*r, "size"));
  EXPECT_TRUE(internalHeaders(*r).empty());
  // A 628 ends one transfer, not the client's route: its other transfer's
  // frames still reach it, and its next command takes the same link.
  rig().file->send(transfer[0].link, frame(627, {"x"}, {{"_connect_id_", id}}, {}, 78));
  r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(627, r->command_);
  c->send(frame(626, {}, {{"fguid", "G"}}, {}, 9));
  auto get = rig().file->take(626);
  ASSERT_TRUE(get);
  EXPECT_EQ(transfer[0].link, get->link);
}

// A client that does not read has its download cancelled once its unsent
// bytes pass the limit: the file server and the client both get 629, the
// blocks still under way are dropped, and a new FSTART delivers again.
TEST_F(FileTest, AClientThatDoesNotReadIsCancelledAtTheLimit) {
  std::unique_ptr<FrameClient> c;
  std::optional<FakePeer::Frame> start;
  std::string id;
  ASSERT_NO_FATAL_FAILURE(startDownload("10010302", "G-SLOW", c, start, id));
  const std::string block(16384, 'b');
  int sent = 0;
  // Enough to fill the client's socket and then the limit.
  // The first block answers the FSTART under its sequence number, the rest
  // are pushed under 0, as the file server does.
  for (; sent < 1200 && rig().file->count(629) == 0; ++sent) {
    rig().file->send(start->link, frame(625, {}, {{"_connect_id_", id}, {"fguid", "G-SLOW"},
                                                   {"fpointer", std::to_string(sent * 16384)}},
                                        block, sent == 0 ? start->request->sequence_ : 0));
  }
  auto cancel = rig().file->take(629);
  ASSERT_TRUE(cancel) << "sent " << sent;
  EXPECT_EQ("G-SLOW", header(*cancel->request, "fguid"));
  EXPECT_EQ(id, header(*cancel->request, "_connect_id_"));
  for (int i = 0; i < 20; ++i) {
    rig().file->send(start->link, frame(625, {}, {{"_connect_id_", id}, {"fguid", "G-SLOW"}}, block));
  }
  // The client reads what it was sent before the limit, then the end.
  nio::RequestBufferPtr r;
  int blocks = 0;
  while ((r = c->read()) && r->command_ == 625) ++blocks;
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  EXPECT_LT(blocks, sent);
  EXPECT_TRUE(quiet(*c)) << "no block after the end";
  c->send(frame(627, {}, {{"fguid", "G-SLOW"}, {"fpointer", std::to_string(blocks * 16384)}}, {}, 4));
  ASSERT_TRUE(rig().file->waitCount(627, 2));
  rig().file->send(start->link,
                   frame(625, {}, {{"_connect_id_", id}, {"fguid", "G-SLOW"}, {"fpointer", std::to_string(blocks * 16384)}},
                         block, rig().file->frames(627)[1].request->sequence_));
  r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(625, r->command_);
}

// A file server that goes on sending blocks of a download after its 629,
// as blocks under way do: once the client starts the download again, only
// blocks of the new run reach it, whether the client cancelled the old run
// or the login server did (a client that did not read).
TEST_F(FileTest, AfterARestartNoBlockOfTheCancelledRunReachesTheClient) {
  for (const bool clientCancels : {true, false}) {
    SCOPED_TRACE(clientCancels ? "the client's 629" : "the login server's own cancel");
    std::unique_ptr<FrameClient> c;
    std::optional<FakePeer::Frame> start;
    std::string id;
    ASSERT_NO_FATAL_FAILURE(startDownload("10010303", "G-RUN", c, start, id));
    const int link = start->link;
    int64_t oldOffset = 0;
    // A block of the old run ('o') or the new one ('n').
    auto block = [&](char run, int64_t offset, uint32_t sequence) {
      rig().file->send(link, frame(625, {}, {{"_connect_id_", id}, {"fguid", "G-RUN"}, {"fpointer", std::to_string(offset)}},
                                   std::string(16384, run), sequence));
    };
    block('o', oldOffset, start->request->sequence_);
    for (oldOffset = 16384; rig().file->count(629) == 0 && oldOffset < 2000 * 16384; oldOffset += 16384) {
      block('o', oldOffset, 0);
      if (clientCancels && oldOffset == 4 * 16384) c->send(frame(629, {}, {{"fguid", "G-RUN"}}, {}, 4));
    }
    ASSERT_TRUE(rig().file->waitCount(629, 1));
    // Under way when the 629 arrived.
    for (int i = 0; i < 20; ++i, oldOffset += 16384) block('o', oldOffset, 0);
    // The client reads what it was sent, up to the end of the run.
    int64_t have = 0;
    nio::RequestBufferPtr r;
    while ((r = c->read()) && r->command_ == 625) {
      ASSERT_EQ(std::to_string(have), header(*r, "fpointer"));
      have += static_cast<int64_t>(r->content_.size());
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(629, r->command_);
    EXPECT_EQ("G-RUN", header(*r, "fguid"));
    EXPECT_TRUE(quiet(*c)) << "nothing of the run after its end";

    c->send(frame(627, {}, {{"fguid", "G-RUN"}, {"fpointer", std::to_string(have)}}, {}, 5));
    ASSERT_TRUE(rig().file->waitCount(627, 2));
    const auto restart = rig().file->frames(627)[1];
    EXPECT_EQ(link, restart.link);
    block('o', oldOffset, 0);
    block('n', have, restart.request->sequence_);
    block('o', oldOffset + 16384, 0);
    block('n', have + 16384, 0);
    block('o', have + 16384, 0);
    for (int i = 0; i < 2; ++i) {
      r = c->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(625, r->command_);
      EXPECT_EQ(std::to_string(have + i * 16384), header(*r, "fpointer"));
      EXPECT_EQ(std::string(16384, 'n'), r->content_) << "a block of the old run";
    }
    EXPECT_TRUE(quiet(*c));
  }
}

TEST_F(FileTest, ARevokeThatSucceededIsPassedToTheFileServer) {
  START_RIG();
  auto c = rig().loggedIn("10010301", "T1", "1");
  c->send(frame(640, {"msg-1"}, {}, {}, 21));
  auto got = rig().msg->take(640);
  ASSERT_TRUE(got);
  rig().msg->reply(*got, {"0", "1700000000000000"}, {{"fguid", "F1"}});
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(640, r->command_);
  EXPECT_EQ(21u, r->sequence_);
  auto del = rig().file->take(640);
  ASSERT_TRUE(del);
  EXPECT_EQ("F1", header(*del->request, "fguid"));
  EXPECT_EQ("T1", header(*del->request, "_ssid_"));
  EXPECT_EQ(std::vector<std::string>{"msg-1"}, del->request->params_);
  // A failed revoke is relayed and not passed on; a group revoke goes to "6".
  c->send(frame(640, {"msg-2"}, {{"groupid", "G9"}}, {}, 22));
  got = rig().group->take(640);
  ASSERT_TRUE(got);
  rig().group->reply(*got, {"3"}, {{"fguid", "F2"}});
  r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(22u, r->sequence_);
  EXPECT_FALSE(rig().file->take(640, Millis(300)));
}

}  // namespace
}  // namespace e2e
