// File transfers pinned to one file-server link, and revokes that tell the
// file server.
#include "RigFixture.h"

namespace e2e {
namespace {

class FileTest : public RigTest {};

TEST_F(FileTest, ATransferIsPinnedToOneLinkInOrder) {
  START_RIG();
  auto c = rig().loggedIn("10010300", "T1", "1");
  c->send(frame(624, {"start"}, {{"_connect_id_", "forged"}, {"name", "f.bin"}}, "", 1));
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
  // After 628 the routes are gone: an answer for that id reaches nobody.
  rig().file->send(transfer[0].link, frame(627, {"x"}, {{"_connect_id_", id}}, {}, 78));
  EXPECT_TRUE(quiet(*c));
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
