// Uploads that come faster than the file server's disk takes them (its
// writes slowed by a test seam): the blocks read and not yet written stay
// under the link's pause mark, so the server's memory stays bounded, and
// every upload completes; and many uploads each holding part of a write
// hold no more between them than the process-wide bound on kept blocks.
#include <set>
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

// Many uploads, each sent a part below the write size and left so: the
// link's pause never sees those blocks, as their handlers have returned, so
// only the bound on kept blocks keeps them from adding up. Each upload
// then completes whole.
TEST_F(FileSlowDisk, ManyPartlySentUploadsHoldNoMoreThanTheBlockBound) {
  constexpr std::size_t kUploadClients = 6;
  constexpr std::size_t kEach = 50;
  constexpr std::size_t kFile = 1u << 20;
  // Seven pieces: below the write size, with a write size still to come.
  constexpr std::size_t kPart = 7 * kPiece;
  constexpr long kBoundBytes = 8l << 20;
  ASSERT_NO_FATAL_FAILURE(startSuite(FileRigOptions{{{"UploadBlockBytes", std::to_string(kBoundBytes)}}, {}, "3", 0}));
  FileServerRig& files = suite().files;
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (std::size_t c = 0; c < kUploadClients; ++c) clients.push_back(suite().client("U" + std::to_string(c + 1)));
  auto guidOf = [](std::size_t c, std::size_t u) { return "G-PART-" + std::to_string(c) + "-" + std::to_string(u); };
  auto dataOf = [&](std::size_t c, std::size_t u) { return content(kFile, static_cast<uint32_t>(100 + c * kEach + u)); };
  const long before = files.server->residentKb();
  ASSERT_GT(before, 0);
  std::vector<uint32_t> seqs(kUploadClients, 1);
  for (std::size_t c = 0; c < kUploadClients; ++c) {
    for (std::size_t u = 0; u < kEach; ++u) {
      const std::string data = dataOf(c, u);
      clients[c]->send(fupload("part-" + guidOf(c, u), guidOf(c, u), kFile, md5Hex(data), seqs[c]++));
      RequestPtr r = next(*clients[c]);
      ASSERT_TRUE(r);
      ASSERT_EQ(627, r->command_) << guidOf(c, u);
      ASSERT_EQ("0", header(*r, "fpointer"));
      sendPieces(*clients[c], guidOf(c, u), data, 0, kPart, seqs[c]);
    }
  }
  // A start after the parts is answered once the file server has handled
  // them: one link, handled in order.
  for (std::size_t c = 0; c < kUploadClients; ++c) {
    const std::string probe = "probe-" + std::to_string(c);
    clients[c]->send(fupload(probe, "G-PROBE-" + std::to_string(c), kFile, md5Hex(dataOf(c, 0)), seqs[c]++));
    RequestPtr r = next(*clients[c]);
    ASSERT_TRUE(r);
    ASSERT_EQ(627, r->command_);
    clients[c]->send(fcommand(629, "G-PROBE-" + std::to_string(c), seqs[c]++));
  }
  const long held = files.server->residentKb();
  RecordProperty("resident_growth_kb", std::to_string(held - before));
  // Before the bound every part stayed: some 130 MiB.
  EXPECT_LT(held - before, (kBoundBytes >> 10) + kAllowanceKb)
      << "resident " << before << " KiB before the uploads, " << held << " KiB with their parts sent";
  for (std::size_t c = 0; c < kUploadClients; ++c)
    for (std::size_t u = 0; u < kEach; ++u) sendPieces(*clients[c], guidOf(c, u), dataOf(c, u), kPart, kFile, seqs[c]);
  for (std::size_t c = 0; c < kUploadClients; ++c) {
    std::set<std::string> done;
    while (done.size() < kEach) {
      RequestPtr r = next(*clients[c], Millis(60000));
      ASSERT_TRUE(r) << done.size() << " of client " << c << " complete";
      if (r->command_ == 629 && header(*r, "fguid").rfind("G-PROBE-", 0) == 0) continue;
      ASSERT_EQ(628, r->command_) << header(*r, "fguid");
      EXPECT_EQ("0", header(*r, "ferror"));
      done.insert(header(*r, "fguid"));
    }
    for (std::size_t u = 0; u < kEach; ++u) {
      const auto row = files.row(files.t1, guidOf(c, u));
      ASSERT_EQ(6u, row.size()) << guidOf(c, u);
      EXPECT_EQ(md5Hex(dataOf(c, u)), row[2]) << guidOf(c, u);
    }
  }
}

}  // namespace
}  // namespace files
}  // namespace e2e
