/*
 * Drives the disk file layer against real files in a temporary folder: which opens and deletes a
 * held file admits, when a hold ends, positions past 32 bits, runs of pieces, and what failures
 * report. A DiskFilePtr is the hold itself, and the file stays held while one copy of it lives, so
 * the tests drop their pointers before they delete a path or check its whole content. Byte counts
 * come back through an out parameter beside the bool, which is how a write that fails midway can
 * still tell how far it came.
 */
#include "DiskFile.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/TempDir.h"

using namespace TorvikServer::VoFileServer;

namespace {

enum class Holder { kNone, kReader, kWriter };
enum class Op { kCreate, kRead, kReadWrite, kDelete };

struct ShareCase {
  Holder holder;
  Op op;
  // With kCreate this is false even without a holder, because the test has made the file by then.
  bool allowed;
};

std::string caseName(const ShareCase& c) {
  // Both arrays are indexed by the enum values, so their order must follow Holder and Op: kRead
  // with kWriter gives "ReadAgainstWriter".
  static const char* holders[] = {"NoHolder", "Reader", "Writer"};
  static const char* ops[] = {"Create", "Read", "ReadWrite", "Delete"};
  return std::string(ops[static_cast<int>(c.op)]) + "Against" + holders[static_cast<int>(c.holder)];
}

class ShareModes : public ::testing::TestWithParam<ShareCase> {};

// A writer holds a file alone; readers share it with readers only; nobody
// deletes a file that is held.
TEST_P(ShareModes, FollowTheTable) {
  const ShareCase& c = GetParam();
  wextest::TempDir dir("diskfile");
  const std::string path = dir.file("d/stored.bin");
  {
    // The inner scope ends the creating writer's hold; if it lasted, the kNone cases would meet a
    // writer too.
    DiskFilePtr made = CreateDiskFile(path);
    ASSERT_TRUE(made);
    std::size_t done = 0;
    ASSERT_TRUE(WriteDiskFile(made, "content", 7, done));
  }
  // Lives to the end of the test, so the operation below runs while the file is held.
  DiskFilePtr held;
  if (c.holder == Holder::kReader) held = OpenDiskFileRead(path);
  if (c.holder == Holder::kWriter) held = OpenDiskFileReadWrite(path);
  if (c.holder != Holder::kNone) {
    ASSERT_TRUE(held);
  }

  bool allowed = false;
  switch (c.op) {
    case Op::kCreate: {
      DiskResult r;
      allowed = CreateDiskFile(path, &r) != nullptr;
      if (!allowed) {
        // The answer is kExists even when the file is held, not kBusy.
        EXPECT_EQ(DiskResult::kExists, r);
      }
      break;
    }
    case Op::kRead:
      allowed = OpenDiskFileRead(path) != nullptr;
      break;
    case Op::kReadWrite:
      allowed = OpenDiskFileReadWrite(path) != nullptr;
      break;
    case Op::kDelete:
      allowed = DeleteDiskFile(path) == DiskResult::kOk;
      break;
  }
  EXPECT_EQ(c.allowed, allowed);
  // Only a delete that went through leaves nothing to look at. Allowed opens are checked as well:
  // opening for reading and writing must keep the seven bytes.
  if (c.op != Op::kDelete || !allowed) {
    // A refused open changed nothing on disk.
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(7, st.st_size);
  }
}

// Three holders times four operations give the twelve rows; a new enum value needs its own rows
// here.
INSTANTIATE_TEST_SUITE_P(
    Table, ShareModes,
    ::testing::Values(
        // A create never replaces a file, held or not.
        ShareCase{Holder::kNone, Op::kCreate, false}, ShareCase{Holder::kNone, Op::kRead, true},
        ShareCase{Holder::kNone, Op::kReadWrite, true}, ShareCase{Holder::kNone, Op::kDelete, true},
        ShareCase{Holder::kReader, Op::kCreate, false}, ShareCase{Holder::kReader, Op::kRead, true},
        ShareCase{Holder::kReader, Op::kReadWrite, false},
        ShareCase{Holder::kReader, Op::kDelete, false},
        ShareCase{Holder::kWriter, Op::kCreate, false}, ShareCase{Holder::kWriter, Op::kRead, false},
        ShareCase{Holder::kWriter, Op::kReadWrite, false},
        ShareCase{Holder::kWriter, Op::kDelete, false}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return caseName(info.param); });

TEST(DiskFile, TheLastHolderLetsTheFileGo) {
  wextest::TempDir dir("diskfile");
  const std::string path = dir.file("a.bin");
  DiskFilePtr writer = CreateDiskFile(path);
  ASSERT_TRUE(writer);
  DiskFilePtr second = writer;  // one more holder of the same open file
  // Gives up this pointer only; the copy in second keeps the file held, so the delete is still
  // refused.
  CloseDiskFile(writer);
  EXPECT_EQ(DiskResult::kBusy, DeleteDiskFile(path));
  second.reset();
  DiskFilePtr r1 = OpenDiskFileRead(path);
  DiskFilePtr r2 = OpenDiskFileRead(path);
  ASSERT_TRUE(r1 && r2);
  r1.reset();
  EXPECT_EQ(DiskResult::kBusy, DeleteDiskFile(path)) << "one reader still holds it";
  r2.reset();
  EXPECT_EQ(DiskResult::kOk, DeleteDiskFile(path));
  EXPECT_FALSE(DiskFileExists(path));
  EXPECT_EQ(DiskResult::kMissing, DeleteDiskFile(path));
}

TEST(DiskFile, OffsetsPastFourGibibytesInASparseFile) {
  wextest::TempDir dir("diskfile");
  const std::string path = dir.file("sparse.bin");
  // 5368709243, which cut to 32 bits would be 1073741947, so a narrowed offset shows up in the
  // size and position checks.
  const int64_t far = (5ll << 30) + 123;
  DiskFilePtr f = CreateDiskFile(path);
  ASSERT_TRUE(f);
  std::size_t done = 0;
  ASSERT_TRUE(SeekDiskFile(f, far));
  ASSERT_TRUE(WriteDiskFile(f, "tail", 4, done));
  EXPECT_EQ(4u, done);
  EXPECT_EQ(far + 4, GetDiskFileSize(f));
  EXPECT_EQ(far + 4, f->position());
  f.reset();

  DiskFilePtr r = OpenDiskFileRead(path);
  ASSERT_TRUE(r);
  char got[8] = {};
  // Starts two bytes before the tail, inside the hole, which reads as zeros: two zeros and four
  // letters make 6 of the 8 bytes asked for, and the short read still succeeds.
  ASSERT_TRUE(SeekDiskFile(r, far - 2));
  ASSERT_TRUE(ReadDiskFile(r, got, sizeof got, done));
  EXPECT_EQ(6u, done) << "a read stops at the end";
  // The length is given because the literal starts with a zero byte and would otherwise make an
  // empty string.
  EXPECT_EQ(std::string("\0\0tail", 6), std::string(got, done));
  EXPECT_FALSE(WriteDiskFile(r, "x", 1, done)) << "opened for reading";
}

// Reads past the layer under test, so what it wrote is not judged by its own read functions.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pieces land one after another at the position, as one write of the same
// bytes would: empty ones among them, a large one, more than one call's
// worth of them, inside and past the old end of a file.
TEST(DiskFile, PiecesAreWrittenAsOneRun) {
  wextest::TempDir dir("diskfile");
  const std::string big(3u << 20, 'b');
  const std::vector<std::vector<std::string>> cases = {
      {"one"},
      {"", "a", "", "bc", ""},
      {"head", big, "tail"},
      std::vector<std::string>(2000, "xy"),
      {},
  };
  int n = 0;
  for (const auto& pieces : cases) {
    const std::string path = dir.file("run" + std::to_string(n++));
    DiskFilePtr f = CreateDiskFile(path);
    ASSERT_TRUE(f);
    std::size_t done = 0;
    ASSERT_TRUE(WriteDiskFile(f, "0123456789", 10, done));
    ASSERT_TRUE(SeekDiskFile(f, 4));
    // The run starts at 4 over ten old bytes. For {"one"} the file becomes "0123one789": sum is 3,
    // and the old bytes from index 7 on stay.
    std::string expected = "0123";
    for (const std::string& p : pieces) expected += p;
    // Taken before the old tail is added back, since done counts the pieces' bytes only.
    const std::size_t sum = expected.size() - 4;
    if (expected.size() < 10) expected += std::string("0123456789").substr(expected.size());
    ASSERT_TRUE(WriteDiskFilePieces(f, pieces, done));
    EXPECT_EQ(sum, done);
    EXPECT_EQ(4 + static_cast<int64_t>(done), f->position());
    f.reset();
    EXPECT_EQ(expected, fileText(path)) << "case " << n - 1;
  }
  DiskFilePtr r = OpenDiskFileRead(dir.file("run0"));
  std::size_t done = 0;
  EXPECT_FALSE(WriteDiskFilePieces(r, {"x"}, done)) << "opened for reading";
}

// A run the file system takes only in part fails, and says how much of it
// reached the file.
TEST(DiskFile, PiecesCutShortByTheFileSystem) {
  wextest::TempDir dir("diskfile");
  const std::string path = dir.file("limited.bin");
  DiskFilePtr f = CreateDiskFile(path);
  ASSERT_TRUE(f);
  rlimit before{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &before));
  // The default action of SIGXFSZ ends the process; ignored, the write past the limit just fails.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  // Only the soft limit is lowered, so it can be raised again without privileges. The limit falls
  // 40000 bytes into the second piece.
  limited.rlim_cur = 100000;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &limited));
  std::size_t done = 0;
  // The result is kept and checked after the limit and handler are back, so a failed check cannot
  // leave later tests limited.
  const bool ok = WriteDiskFilePieces(f, {std::string(60000, 'a'), std::string(60000, 'b')}, done);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(100000u, done);
  EXPECT_EQ(100000, GetDiskFileSize(f));
  f.reset();
  EXPECT_EQ(std::string(60000, 'a') + std::string(40000, 'b'), fileText(path));
}

TEST(DiskFile, FailuresOfTheLayer) {
  wextest::TempDir dir("diskfile");
  DiskFilePtr none;
  // A null pointer is answered with -1 or false.
  EXPECT_EQ(-1, GetDiskFileSize(none));
  EXPECT_FALSE(SeekDiskFile(none, 0));
  DiskResult r;
  EXPECT_FALSE(OpenDiskFileRead(dir.file("missing"), &r));
  EXPECT_EQ(DiskResult::kMissing, r);
  // A folder is no stored file.
  EXPECT_FALSE(OpenDiskFileRead(dir.path(), &r));
  EXPECT_EQ(DiskResult::kFailed, r);
  // Missing folders are made; the new file is empty.
  DiskFilePtr f = CreateDiskFile(dir.file("x/y/z.bin"), &r);
  ASSERT_TRUE(f);
  // r still held kFailed from the call before, so this shows that success writes the result too.
  EXPECT_EQ(DiskResult::kOk, r);
  EXPECT_EQ(0, GetDiskFileSize(f));
  EXPECT_FALSE(SeekDiskFile(f, -1));
}

}  // namespace
