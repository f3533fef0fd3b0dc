// Interrupted uploads: the row keeps the bytes that reached the disk, and a
// later upload of the same content, under any GUID, goes on from there.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SuiteFixture.h"
#include "core/Wait.h"

namespace e2e {
namespace files {
namespace {

constexpr std::size_t kSize = 4000000;
constexpr std::size_t kOnDisk = 524288;  // 8 pieces written, 2 more only buffered

class FileResume : public FileSuiteTest {
 protected:
  void start(int idleMs = 0) { startSuite(FileRigOptions{{}, {}, "2", idleMs}); }

  // FUPLOAD of the file and its first ten pieces: eight reach the disk.
  void sendTenPieces(FrameClient& c, const std::string& guid, const std::string& data,
                     uint32_t& seq, const std::map<std::string, std::string>& headers = {}) {
    c.send(fupload("big.bin", guid, kSize, md5Hex(data), seq++, headers));
    RequestPtr r = next(c);
    ASSERT_TRUE(r && r->command_ == 627);
    sendPieces(c, guid, data, 0, 10 * kPiece, seq, headers);
  }

  // Until the GUID's row is idle with the bytes on disk.
  bool waitStopped(const std::string& guid) {
    FileServerRig& files = suite_->files;
    return wextest::waitUntil(
        [&] {
          const auto row = files.row(files.t1, guid);
          return row.size() == 6 && row[5] == "0" && row[3] == std::to_string(kOnDisk);
        },
        std::chrono::milliseconds(15000));
  }

  // Until the first write of the GUID's upload reached the disk.
  bool waitOnDisk(const std::string& guid) {
    FileServerRig& files = suite_->files;
    return wextest::waitUntil([&] {
      const auto row = files.row(files.t1, guid);
      return row.size() == 6 && files.exists(row[4]) &&
             boost::filesystem::file_size(files.storedFile(row[4])) == kOnDisk;
    });
  }

  // Another client uploads the same content under a new GUID: it goes on
  // from the bytes on disk and completes with the right digest.
  void resumeAs(const std::string& guid, const std::string& data) {
    auto c = suite_->client("U2");
    uint32_t seq = 1;
    c->send(fupload("big.bin", guid, data.size(), md5Hex(data), seq++));
    RequestPtr r = next(*c);
    ASSERT_TRUE(r);
    ASSERT_EQ(627, r->command_);
    ASSERT_EQ(std::to_string(kOnDisk), header(*r, "fpointer"));
    sendPieces(*c, guid, data, kOnDisk, data.size(), seq);
    r = next(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(628, r->command_);
    EXPECT_EQ("0", header(*r, "ferror"));
    FileServerRig& files = suite_->files;
    const auto row = files.row(files.t1, guid);
    ASSERT_EQ(6u, row.size());
    EXPECT_EQ(md5Hex(data), row[2]);
    EXPECT_EQ(data, wextest::readFile(files.storedFile(row[4])));
  }

};

TEST_F(FileResume, AClientThatDropsIsStoppedAfterTheIdlePeriod) {
  ASSERT_NO_FATAL_FAILURE(start(1500));
  const std::string data = content(kSize, 7);
  {
    auto c = suite_->client("U1");
    uint32_t seq = 1;
    ASSERT_NO_FATAL_FAILURE(sendTenPieces(*c, "G-R1", data, seq));
    // The 8th piece made the first write; wait for it, then drop.
    ASSERT_TRUE(waitOnDisk("G-R1"));
  }
  ASSERT_TRUE(waitStopped("G-R1")) << "not 655,360: only what is on disk counts";
  resumeAs("G-R2", data);
  EXPECT_TRUE(suite_->files.row(suite_->files.t1, "G-R1").empty()) << "the row was taken over";
}

TEST_F(FileResume, ALostLinkStopsItsUploads) {
  ASSERT_NO_FATAL_FAILURE(start());
  FileServerRig& files = suite_->files;
  const std::string data = content(kSize, 8);
  {
    auto link = files.link("2");
    ASSERT_TRUE(link);
    uint32_t seq = 1;
    ASSERT_NO_FATAL_FAILURE(sendTenPieces(*link, "G-L1", data, seq, viaLogin("{D1}")));
    // A frame after the pieces is answered once they were all handled.
    link->send(fcommand(626, "G-L1", seq++, viaLogin("{D1}")));
    RequestPtr r = next(*link);
    ASSERT_TRUE(r && r->command_ == 630);
    EXPECT_EQ("{D1}", header(*r, "_connect_id_"));
    EXPECT_EQ("-2", header(*r, "ferror")) << "an upload runs";
  }
  ASSERT_TRUE(waitStopped("G-L1"));
  resumeAs("G-L2", data);
}

TEST_F(FileResume, AKilledLoginServerStopsItsUploads) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string data = content(kSize, 9);
  auto c = suite_->client("U3");
  uint32_t seq = 1;
  ASSERT_NO_FATAL_FAILURE(sendTenPieces(*c, "G-K1", data, seq));
  FileServerRig& files = suite_->files;
  ASSERT_TRUE(waitOnDisk("G-K1"));
  suite_->loginServer().signal(SIGKILL);
  ASSERT_TRUE(waitStopped("G-K1"));
  // The upload goes on through a direct link.
  auto link = files.link("2");
  ASSERT_TRUE(link);
  link->send(fupload("big.bin", "G-K1", kSize, md5Hex(data), seq++, viaLogin("{D2}")));
  RequestPtr r = next(*link);
  ASSERT_TRUE(r);
  ASSERT_EQ(627, r->command_);
  EXPECT_EQ(std::to_string(kOnDisk), header(*r, "fpointer")) << "the same GUID resumes too";
  sendPieces(*link, "G-K1", data, kOnDisk, data.size(), seq, viaLogin("{D2}"));
  r = next(*link);
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ(md5Hex(data), files.existingRow(files.t1, "G-K1")[2]);
}

// A server that stops (SIGTERM) or is killed (SIGKILL) mid-upload: at its
// next start the row is resumable with the bytes on disk, and the upload
// goes on from there to the right content.
TEST_F(FileResume, AStoppedOrKilledServerLeavesItsUploadsResumable) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "killed" : "stopped");
    ASSERT_NO_FATAL_FAILURE(start());
    FileServerRig& files = suite_->files;
    const std::string data = content(kSize, 10 + static_cast<uint32_t>(sig));
    {
      auto c = suite_->client("U1");
      uint32_t seq = 1;
      ASSERT_NO_FATAL_FAILURE(sendTenPieces(*c, "G-C1", data, seq));
      ASSERT_TRUE(waitOnDisk("G-C1"));
      files.server->signal(sig);
      ASSERT_TRUE(wextest::waitUntil([&] { return !files.server->running(); }, std::chrono::seconds(30)));
    }
    ASSERT_TRUE(files.launch()) << files.report();
    ASSERT_NO_THROW(suite_->waitFileLinks()) << "the login server links to the new process";
    auto row = files.row(files.t1, "G-C1");
    ASSERT_EQ(6u, row.size());
    EXPECT_EQ("0", row[5]) << "no longer refused as running";
    EXPECT_EQ(std::to_string(kOnDisk), row[3]);

    auto c = suite_->client("U2");
    uint32_t seq = 1;
    c->send(fupload("big.bin", "G-C1", kSize, md5Hex(data), seq++));
    RequestPtr r = next(*c);
    ASSERT_TRUE(r);
    ASSERT_EQ(627, r->command_) << "the same GUID resumes";
    ASSERT_EQ(std::to_string(kOnDisk), header(*r, "fpointer"));
    sendPieces(*c, "G-C1", data, kOnDisk, data.size(), seq);
    r = next(*c);
    ASSERT_TRUE(r);
    EXPECT_EQ(628, r->command_);
    EXPECT_EQ("0", header(*r, "ferror"));
    row = files.row(files.t1, "G-C1");
    ASSERT_EQ(6u, row.size());
    EXPECT_EQ(md5Hex(data), row[2]);
    EXPECT_EQ(md5Hex(data), md5Hex(wextest::readFile(files.storedFile(row[4]))));
    suite_.reset();
  }
}

// The stored bytes of a large partial file are read back before its upload
// resumes; meanwhile the other clients of the same login-server link go on.
TEST_F(FileResume, AResumeLeavesTheOtherClientsOfItsLinkGoing) {
  ASSERT_NO_FATAL_FAILURE(start());  // one link to the file server
  FileServerRig& files = suite_->files;
  constexpr int64_t kPartial = 1ll << 30;
  constexpr int64_t kWhole = kPartial + (1 << 20);
  const std::string declared = md5Hex("the declared content");
  const std::string path = "/2020-01-01/huge.bin-G-HUGE-OLD";
  files.tree.write("data/file" + path, "");
  ASSERT_EQ(0, ::truncate(files.storedFile(path).c_str(), kPartial)) << "a sparse partial file";
  files.t1.exec("INSERT INTO im_fileinfo (GID, FileName, FileGUID, FileSize, FileMD5, FileReceivedSize, "
                "FileStorePath, UploadDate, FileStatus) VALUES ('gid-huge', 'huge.bin', 'G-HUGE-OLD', " +
                std::to_string(kWhole) + ", '" + declared + "', " + std::to_string(kPartial) + ", '" + path +
                "', 1, '0')");

  auto a = suite_->client("U1");
  auto b = suite_->client("U2");
  uint32_t seqA = 1, seqB = 1;
  a->send(fupload("huge.bin", "G-HUGE-NEW", kWhole, declared, seqA++));
  // Taken: its read-back runs.
  ASSERT_TRUE(wextest::waitUntil([&] {
    const auto row = files.row(files.t1, "G-HUGE-OLD");
    return row.size() == 6 && row[5] == "1";
  }));
  const std::string small = content(200000, 5);
  RequestPtr r = uploadFile(*b, "small.bin", "G-SMALL", small, seqB);
  ASSERT_TRUE(r);
  EXPECT_EQ(628, r->command_);
  EXPECT_EQ("0", header(*r, "ferror"));
  // The read-back still runs: the row is not yet the new GUID's.
  const auto taken = files.row(files.t1, "G-HUGE-OLD");
  EXPECT_TRUE(taken.size() == 6 && taken[5] == "1") << "the other client's upload waited for the read-back";

  r = next(*a, Millis(120000));
  ASSERT_TRUE(r);
  EXPECT_EQ(627, r->command_);
  EXPECT_EQ(std::to_string(kPartial), header(*r, "fpointer"));
  a->send(fcommand(629, "G-HUGE-NEW", seqA++));
  EXPECT_TRUE(wextest::waitUntil([&] {
    const auto row = files.row(files.t1, "G-HUGE-NEW");
    return row.size() == 6 && row[5] == "0" && row[3] == std::to_string(kPartial);
  })) << "cancelled, it stays resumable under its new GUID";
}

}  // namespace
}  // namespace files
}  // namespace e2e
