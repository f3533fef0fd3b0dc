// Two clients on one login-server link to the file server: every download
// on the link is pushed, whatever its client, and memory stays flat.
#include <thread>

#include <gtest/gtest.h>

#include "FileServerRig.h"

namespace e2e {
namespace files {
namespace {

TEST(FileTwoClients, TransfersSideBySideOnOneLink) {
  FileSuite suite;
  try {
    suite.start();  // one file link
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  auto a = suite.client("U1");
  auto b = suite.client("U2");
  const std::string stored = content(3000000, 31);
  const std::string fresh = content(3000000, 32);
  uint32_t seqA = 1, seqB = 1;
  ASSERT_TRUE(uploadFile(*a, "stored.bin", "G-T1", stored, seqA));

  // A uploads while B downloads.
  RequestPtr upload;
  std::thread uploader([&] { upload = uploadFile(*a, "fresh.bin", "G-T2", fresh, seqA); });
  std::string got;
  EXPECT_TRUE(downloadFile(*b, "G-T1", stored.size(), seqB, got));
  uploader.join();
  EXPECT_EQ(stored, got);
  ASSERT_TRUE(upload);
  EXPECT_EQ(628, upload->command_);
  EXPECT_EQ("0", header(*upload, "ferror"));

  // Then both download at once, twice; the second round takes no more memory.
  long afterFirst = 0;
  for (int round = 0; round < 3; ++round) {
    std::string fromA, fromB;
    bool okA = false, okB = false;
    std::thread ta([&] { okA = downloadFile(*a, "G-T2", fresh.size(), seqA, fromA); });
    std::thread tb([&] { okB = downloadFile(*b, "G-T1", stored.size(), seqB, fromB); });
    ta.join();
    tb.join();
    EXPECT_TRUE(okA && okB) << "round " << round;
    EXPECT_EQ(fresh, fromA);
    EXPECT_EQ(stored, fromB);
    if (round == 0) afterFirst = suite.files.server->residentKb();
  }
  const long afterLast = suite.files.server->residentKb();
  ASSERT_GT(afterFirst, 0);
  EXPECT_LT(afterLast - afterFirst, 8 * 1024) << "resident KiB " << afterFirst << " -> " << afterLast;
}

}  // namespace
}  // namespace files
}  // namespace e2e
