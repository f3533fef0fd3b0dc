// Uploads that come faster than the file server's disk takes them (its
// writes slowed by a test seam): the blocks read and not yet written stay
// under the link's pause mark, so the server's memory stays bounded, and
// every upload completes.
#include <thread>

#include <gtest/gtest.h>

#include "SuiteFixture.h"

namespace e2e {
namespace files {
namespace {

constexpr std::size_t kClients = 4;
constexpr std::size_t kSize = 32u << 20;
constexpr long kPauseBytes = 4l << 20;
// What the server holds beside its pause mark: the gathered writes of the
// uploads, the reads in flight and the frames the pause lets through.
constexpr long kAllowanceKb = 40l << 10;

class FileSlowDisk : public FileSuiteTest {};

TEST_F(FileSlowDisk, UploadsFasterThanTheDiskHoldBoundedMemoryAndComplete) {
  // 20 ms more for every write of up to 512 KiB: a disk of about 25 MiB/s
  // behind a link that brings several times that.
  ASSERT_NO_FATAL_FAILURE(startSuite(FileRigOptions{{{"LinkReadPauseBytes", std::to_string(kPauseBytes)}},
                                                    {"WEX_TEST_SLOW_WRITES_MS=20"},
                                                    "3",
                                                    0}));
  FileServerRig& files = suite().files;
  std::vector<std::unique_ptr<FrameClient>> clients;
  std::vector<std::string> data;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(suite().client("U" + std::to_string(i + 1)));
    data.push_back(content(kSize, 40 + static_cast<uint32_t>(i)));
  }
  const long before = files.server->residentKb();
  ASSERT_GT(before, 0);
  std::vector<RequestPtr> answers(kClients);
  std::vector<std::thread> senders;
  for (std::size_t i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      uint32_t seq = 1;
      answers[i] = uploadFile(*clients[i], "slow-" + std::to_string(i) + ".bin", "G-SLOW-" + std::to_string(i),
                              data[i], seq);
    });
  }
  for (auto& t : senders) t.join();
  const long peak = files.server->peakResidentKb();
  RecordProperty("resident_growth_kb", std::to_string(peak - before));
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]);
    EXPECT_EQ(628, answers[i]->command_);
    EXPECT_EQ("0", header(*answers[i], "ferror"));
    const auto row = files.row(files.t1, "G-SLOW-" + std::to_string(i));
    ASSERT_EQ(6u, row.size());
    EXPECT_EQ(md5Hex(data[i]), row[2]);
  }
  EXPECT_LT(peak - before, (kPauseBytes >> 10) + kAllowanceKb)
      << "resident " << before << " KiB before the uploads, at most " << peak << " KiB during them";
}

}  // namespace
}  // namespace files
}  // namespace e2e
