// Known content is answered at once and shares the stored file; a revoke,
// as the suite sends it (a message revoked through the login server and
// the message server), withdraws a GUID and takes the stored file with its
// last unrevoked row.
#include <gtest/gtest.h>

#include "SuiteFixture.h"
#include "core/Wait.h"

namespace e2e {
namespace files {
namespace {

class FileRevoke : public FileSuiteTest {
 protected:
  void SetUp() override { startSuite(); }

  // The client revokes a message; the message server answers that it was
  // revoked and names the file; the login server passes the revoke on.
  void revokeMessage(FrameClient& c, const std::string& fguid, uint32_t seq) {
    c.send(frame(640, {"msg-" + fguid}, {}, {}, seq));
    auto got = suite().messageServer().take(640);
    ASSERT_TRUE(got);
    suite().messageServer().reply(*got, {"0", "1700000000000000"}, {{"fguid", fguid}});
    RequestPtr r = next(c);
    ASSERT_TRUE(r);
    EXPECT_EQ(640, r->command_);
    FileServerRig& files = suite().files;
    ASSERT_TRUE(wextest::waitUntil([&] {
      const auto row = files.row(files.t1, fguid);
      return row.size() == 6 && row[5] == "3";
    })) << fguid << " was not revoked";
  }

};

TEST_F(FileRevoke, SharedContentStaysUntilItsLastRowIsRevoked) {
  FileServerRig& files = suite().files;
  auto a = suite().client("U1");
  auto b = suite().client("U2");
  const std::string data = content(700000, 21);
  uint32_t seq = 1;
  RequestPtr r = uploadFile(*a, "same.bin", "G-S1", data, seq);
  ASSERT_TRUE(r && r->command_ == 628);
  b->send(fupload("same.bin", "G-S2", data.size(), md5Hex(data), seq++));
  r = next(*b);
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ("1", header(*r, "ferror")) << "known content is not sent again";
  const auto first = files.existingRow(files.t1, "G-S1");
  const auto second = files.row(files.t1, "G-S2");
  ASSERT_EQ(6u, second.size());
  EXPECT_EQ(first[4], second[4]) << "one stored file";
  EXPECT_EQ("0", second[5]);

  revokeMessage(*a, "G-S1", seq++);
  EXPECT_TRUE(files.exists(first[4])) << "G-S2 still uses it";
  b->send(fcommand(626, "G-S2", seq++));
  r = next(*b);
  ASSERT_TRUE(r);
  EXPECT_EQ("0", header(*r, "ferror"));
  std::string got;
  EXPECT_TRUE(downloadFile(*b, "G-S2", data.size(), seq, got));
  EXPECT_EQ(data, got);

  revokeMessage(*b, "G-S2", seq++);
  // The row is marked before the file goes.
  EXPECT_TRUE(wextest::waitUntil([&] { return !files.exists(first[4]); }));
  b->send(fcommand(626, "G-S2", seq++));
  r = next(*b);
  ASSERT_TRUE(r);
  EXPECT_EQ("-3", header(*r, "ferror"));
  // The same content again is stored anew.
  r = uploadFile(*a, "same.bin", "G-S3", data, seq);
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  EXPECT_EQ(data, wextest::readFile(files.storedFile(files.existingRow(files.t1, "G-S3")[4])));
  // The new upload took nothing of the revoked rows: they still say revoked.
  for (const char* revoked : {"G-S1", "G-S2"}) {
    a->send(fcommand(626, revoked, seq++));
    r = next(*a);
    ASSERT_TRUE(r);
    EXPECT_EQ("-3", header(*r, "ferror")) << revoked;
  }
}

TEST_F(FileRevoke, ARevokeEndsTheRunningTransfersOfItsFile) {
  FileServerRig& files = suite().files;
  auto a = suite().client("U3");
  const std::string data = content(2000000, 22);
  uint32_t seq = 1;
  ASSERT_TRUE(uploadFile(*a, "big.bin", "G-V1", data, seq));
  // A download that the client does not read yet.
  auto reader = suite().client("U4");
  reader->send(frame(627, {}, {{"fguid", "G-V1"}, {"fpointer", "0"}}, {}, seq++));
  RequestPtr firstBlock = next(*reader);
  ASSERT_TRUE(firstBlock && firstBlock->command_ == 625) << "the download runs";
  // An upload of the same GUID cannot run beside it; a running upload of
  // another file that gets revoked ends too.
  auto up = suite().client("U5");
  up->send(fupload("partial.bin", "G-V2", 3000000, "", seq++));
  RequestPtr r = next(*up);
  ASSERT_TRUE(r && r->command_ == 627);
  sendPieces(*up, "G-V2", content(3000000, 23), 0, 4 * kPiece, seq);

  revokeMessage(*a, "G-V1", seq++);
  revokeMessage(*a, "G-V2", seq++);
  const auto row = files.existingRow(files.t1, "G-V1");
  EXPECT_TRUE(wextest::waitUntil([&] { return !files.exists(row[4]); }));
  // The reader gets what was under way, then the end.
  RequestPtr end;
  for (;;) {
    r = next(*reader);
    ASSERT_TRUE(r);
    if (r->command_ != 625) {
      end = r;
      break;
    }
  }
  EXPECT_EQ(629, end->command_);
  EXPECT_EQ("0", header(*end, "ferror"));
  EXPECT_EQ("G-V1", header(*end, "fguid"));
  r = next(*up);
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
  EXPECT_EQ("G-V2", header(*r, "fguid"));
  // More pieces of the revoked upload find no upload, and its row stays revoked.
  up->send(fdata("G-V2", 4 * kPiece, content(kPiece, 24), seq++));
  r = next(*up);
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
  EXPECT_EQ("1", header(*r, "ferror"));
  EXPECT_EQ("3", files.existingRow(files.t1, "G-V2")[5]);
  EXPECT_TRUE(wextest::waitUntil([&] { return !files.exists(files.existingRow(files.t1, "G-V2")[4]); }));
}

}  // namespace
}  // namespace files
}  // namespace e2e
