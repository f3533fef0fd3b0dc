// Uploads through the login server: pieces gathered and written, the digest
// computed over the stored bytes, and the uploads the server refuses.
#include <gtest/gtest.h>

#include "SuiteFixture.h"

namespace e2e {
namespace files {
namespace {

class FileUpload : public FileSuiteTest {
 protected:
  void SetUp() override { startSuite(FileRigOptions{{{"MaxFileSize", "3000000"}}, {}, "2", 0}); }
};

TEST_F(FileUpload, PiecesAreStoredUnderTheDateWithTheComputedDigest) {
  FileServerRig& files = suite_->files;
  auto c = suite_->client("U1");
  const std::string data = content(1300000, 1);
  const std::string md5 = md5Hex(data);
  std::string upper = md5;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A client's own _ssid_ is not the tenant: the login's is.
  c->send(fupload("report.pdf", "G-UP-1", data.size(), upper, 41, {{"_ssid_", "T2"}}));
  RequestPtr r = next(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(627, r->command_);
  EXPECT_EQ("0", header(*r, "fpointer"));
  EXPECT_EQ("G-UP-1", header(*r, "fguid"));
  EXPECT_TRUE(internalHeaders(*r).empty());
  uint32_t seq = 42;
  const std::size_t last = data.size() - data.size() % kPiece;
  sendPieces(*c, "G-UP-1", data, 0, last, seq);
  EXPECT_TRUE(quiet(*c)) << "pieces are not answered one by one";
  sendPieces(*c, "G-UP-1", data, last, data.size(), seq);
  r = next(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  EXPECT_EQ(0, r->flag_);

  const auto row = files.row(files.t1, "G-UP-1");
  ASSERT_EQ(6u, row.size());
  EXPECT_EQ("report.pdf", row[0]);
  EXPECT_EQ(std::to_string(data.size()), row[1]);
  EXPECT_EQ(md5, row[2]) << "the digest computed over the stored bytes";
  EXPECT_EQ(std::to_string(data.size()), row[3]);
  const std::string date = TorvikServer::WexUtils::Utils::instance().gmtDate();
  EXPECT_EQ("/" + date + "/report.pdf-G-UP-1", row[4]);
  EXPECT_EQ("0", row[5]);
  EXPECT_EQ(data, wextest::readFile(files.storedFile(row[4])));
  EXPECT_TRUE(files.row(files.t2, "G-UP-1").empty());
}

// Blocks of any size, tiny ones joined and large ones kept, across the
// writes and in the file's tail: stored whole and in order, digest and all.
TEST_F(FileUpload, BlocksOfMixedSizesAreStoredInOrder) {
  FileServerRig& files = suite_->files;
  auto c = suite_->client("U1");
  const std::vector<std::vector<std::size_t>> patterns = {
      {1, 7, 16383, 16384, 65536, 100, 40000, 16385, 3},
      {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 65536},
  };
  uint32_t seq = 1;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const std::string guid = "G-MIX-" + std::to_string(p);
    const std::string data = content(1100000, 20 + static_cast<int>(p));
    c->send(fupload("mixed.bin", guid, data.size(), md5Hex(data), seq++));
    RequestPtr r = next(*c);
    ASSERT_TRUE(r && r->command_ == 627) << guid;
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(patterns[p][i % patterns[p].size()], data.size() - at);
      c->send(fdata(guid, at, data.substr(at, n), seq++));
      at += n;
    }
    r = next(*c);
    ASSERT_TRUE(r) << guid;
    EXPECT_EQ(628, r->command_) << guid;
    EXPECT_EQ("0", header(*r, "ferror")) << guid;
    const auto row = files.row(files.t1, guid);
    ASSERT_EQ(6u, row.size()) << guid;
    EXPECT_EQ(md5Hex(data), row[2]) << guid;
    EXPECT_TRUE(data == wextest::readFile(files.storedFile(row[4]))) << guid;
  }
}

TEST_F(FileUpload, RefusedUploads) {
  FileServerRig& files = suite_->files;
  auto c = suite_->client("U2");
  uint32_t seq = 1;
  const std::string date = TorvikServer::WexUtils::Utils::instance().gmtDate();

  // A digest that does not match the bytes: nothing is kept.
  const std::string data = content(200000, 2);
  c->send(fupload("wrong.bin", "G-BAD-MD5", data.size(), md5Hex("other"), seq++));
  RequestPtr r = next(*c);
  ASSERT_TRUE(r && r->command_ == 627);
  sendPieces(*c, "G-BAD-MD5", data, 0, data.size(), seq);
  r = next(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  EXPECT_TRUE(files.row(files.t1, "G-BAD-MD5").empty());
  EXPECT_FALSE(files.exists("/" + date + "/wrong.bin-G-BAD-MD5"));

  // A piece past the declared size ends the upload.
  c->send(fupload("short.bin", "G-PAST", 100000, "", seq++));
  r = next(*c);
  ASSERT_TRUE(r && r->command_ == 627);
  sendPieces(*c, "G-PAST", content(131072, 3), 0, 131072, seq);
  r = next(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  auto row = files.row(files.t1, "G-PAST");
  ASSERT_EQ(6u, row.size());
  EXPECT_EQ("65536", row[3]) << "the piece that fitted reached the disk";
  EXPECT_EQ("0", row[5]);

  // Declared sizes: above MaxFileSize, or no decimal.
  for (const std::string size : {"3000001", "12x", "-5", ""}) {
    SCOPED_TRACE(size);
    c->send(frame(624, {}, {{"fname", "big.bin"}, {"fsize", size}, {"fmd5", ""}, {"fguid", "G-BIG"}}, {}, seq++));
    r = next(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(629, r->command_);
    EXPECT_EQ("0", header(*r, "ferror"));
  }
  EXPECT_TRUE(files.row(files.t1, "G-BIG").empty());

  // A GUID that is no plain name.
  c->send(fupload("x.bin", "a/b", 10, "", seq));
  r = next(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(624, r->command_);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"201"}, r->params_);
  ++seq;

  // A GUID of other content.
  c->send(fupload("other.bin", "G-PAST", 50, "", seq++));
  r = next(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  EXPECT_EQ("short.bin", files.existingRow(files.t1, "G-PAST")[0]);

  // An empty file is stored at once.
  c->send(fupload("empty.txt", "G-EMPTY", 0, md5Hex(""), seq++));
  r = next(*c);
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ("1", header(*r, "ferror"));
  row = files.row(files.t1, "G-EMPTY");
  ASSERT_EQ(6u, row.size());
  EXPECT_EQ("0", row[5]);
  EXPECT_TRUE(files.exists(row[4]));
}

}  // namespace
}  // namespace files
}  // namespace e2e
