// What a row write did is read right. A count of changed rows the driver
// cannot report is no answer: the row as it is then tells, and a claim it
// cannot tell keeps its journal entry, so the next start mends the row. A
// final row write that fails is a failed upload, and lets the row go.
#include <unistd.h>

#include <gtest/gtest.h>

#include "FileServerRig.h"
#include "core/Wait.h"

namespace e2e {
namespace files {
namespace {

class FileRowOutcome : public ::testing::Test {
 protected:
  void start(std::vector<std::string> env = {}) {
    files_ = std::make_unique<FileServerRig>(FileRigOptions{{}, std::move(env)});
    ASSERT_TRUE(files_->start()) << files_->report();
    link_ = files_->link("2");
    ASSERT_TRUE(link_);
  }
  void TearDown() override {
    if (HasFailure() && files_) std::cerr << files_->report() << "\n";
  }

  std::vector<std::string> row(const std::string& guid) { return files_->row(files_->t1, guid); }

  // A resumable row of the content's first bytes, its stored file holding them.
  void addPartial(const std::string& guid, const std::string& name, const std::string& data, std::size_t onDisk) {
    const std::string path = "/2020-01-01/" + name + "-" + guid;
    files_->tree.write("data/file" + path, data.substr(0, onDisk));
    files_->t1.exec(
        "INSERT INTO im_fileinfo (GID, FileName, FileGUID, FileSize, FileMD5, FileReceivedSize, "
        "FileStorePath, UploadDate, FileStatus) VALUES ('gid-" + guid + "', '" + name + "', '" + guid + "', " +
        std::to_string(data.size()) + ", '" + md5Hex(data) + "', " + std::to_string(onDisk) + ", '" + path +
        "', 1, '0')");
  }

  std::unique_ptr<FileServerRig> files_;
  std::unique_ptr<FrameClient> link_;
  uint32_t seq_ = 1;
};

TEST_F(FileRowOutcome, CountsTheDriverCannotReportAreToldByTheRow) {
  ASSERT_NO_FATAL_FAILURE(start({"WEX_TEST_UNCOUNTED_ROWS=1"}));
  // The last write of an upload is found in its row: the upload completes.
  const std::string whole = content(1300000, 31);
  RequestPtr r = uploadFile(*link_, "whole.bin", "G-WHOLE", whole, seq_, viaLogin("{W}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  auto got = row("G-WHOLE");
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ("0", got[5]);
  EXPECT_EQ(std::to_string(whole.size()), got[3]);

  // A claim the row cannot tell (another server's claim looks the same):
  // the row is not used and stays in the journal; the upload goes anew.
  const std::string data = content(2000000, 32);
  constexpr std::size_t kOnDisk = 1 << 20;
  addPartial("G-PART", "part.bin", data, kOnDisk);
  link_->send(fupload("part.bin", "G-ASK", data.size(), md5Hex(data), seq_++, viaLogin("{A}")));
  r = next(*link_);
  ASSERT_TRUE(r);
  EXPECT_EQ(627, r->command_);
  EXPECT_EQ("0", header(*r, "fpointer"));
  EXPECT_EQ("1", row("G-PART").at(5));
  link_->send(fcommand(629, "G-ASK", seq_++, viaLogin("{A}")));

  // The next start, whose driver counts, mends the row: the content
  // resumes from its stored bytes.
  files_->server->stop();
  files_->options_.env.clear();
  ASSERT_TRUE(files_->launch()) << files_->report();
  got = row("G-PART");
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ("0", got[5]) << "mended";
  EXPECT_EQ(std::to_string(kOnDisk), got[3]);
  link_ = files_->link("2");
  ASSERT_TRUE(link_);
  link_->send(fupload("part.bin", "G-LATER", data.size(), md5Hex(data), seq_++, viaLogin("{B}")));
  r = next(*link_, Millis(60000));
  ASSERT_TRUE(r);
  EXPECT_EQ(627, r->command_);
  EXPECT_EQ(std::to_string(kOnDisk), header(*r, "fpointer"));
  sendPieces(*link_, "G-LATER", data, kOnDisk, data.size(), seq_, viaLogin("{B}"));
  r = next(*link_);
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ(data, wextest::readFile(files_->storedFile(row("G-LATER").at(4))));
}

// The database refuses the row write that completes an upload: the client
// hears the failure, the row leaves "1", and once the database takes writes
// again the file is uploaded anew.
TEST_F(FileRowOutcome, AFinalRowWriteThatFailsIsAFailedUpload) {
  ASSERT_NO_FATAL_FAILURE(start());
  files_->t1.exec(
      "CREATE TRIGGER refuse_complete BEFORE UPDATE ON im_fileinfo FOR EACH ROW "
      "IF OLD.FileStatus = '1' AND NEW.FileStatus = '0' AND NEW.FileReceivedSize = NEW.FileSize THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test'; END IF");
  const std::string data = content(1300000, 33);
  RequestPtr r = uploadFile(*link_, "final.bin", "G-FINAL", data, seq_, viaLogin("{F}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(629, r->command_) << "not stored as far as anyone can tell";
  EXPECT_EQ("0", header(*r, "ferror"));
  auto got = row("G-FINAL");
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ("0", got[5]) << "the row was let go";
  link_->send(fcommand(626, "G-FINAL", seq_++, viaLogin("{F}")));
  r = next(*link_);
  ASSERT_TRUE(r);
  EXPECT_EQ("-1", header(*r, "ferror")) << "no complete file to fetch";

  files_->t1.exec("DROP TRIGGER refuse_complete");
  r = uploadFile(*link_, "final.bin", "G-FINAL", data, seq_, viaLogin("{F}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  got = row("G-FINAL");
  ASSERT_EQ(6u, got.size());
  EXPECT_EQ("0", got[5]);
  EXPECT_EQ(md5Hex(data), got[2]);
  EXPECT_EQ(data, wextest::readFile(files_->storedFile(got[4])));
}

}  // namespace
}  // namespace files
}  // namespace e2e
