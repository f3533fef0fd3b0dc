/*
 * Runs the file table's statements against a tenant database set up by the rig, and reads the rows
 * back to see what each one did. Tenant T1 is added before every test; NOPE never is, so calls on
 * it take the path of a tenant without a database. Much turns on a row's status: a claim moves it
 * out of a named status, and the claimer's later write lands only while the row is still "1".
 */
#include "FileInfoTable.h"

#include <gtest/gtest.h>

#include "common/StoredFiles.h"
#include "core/IoPools.h"
#include "support/BackendRig.h"

using namespace TorvikServer::VoFileServer;
using backendtest::BackendRig;
using TorvikServer::WexCommon::StoredFileReferences;
using TorvikServer::WexCommon::SysDataOptions;

namespace {

// The variable exists to register the environment during static initialization, before the tests
// run. GoogleTest owns the environment and deletes it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class FileInfoTableTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running on databases that are half set up.
  void SetUp() override {
    rig_.addTenant("T1", "tenant one");
    ASSERT_TRUE(rig_.db.InitDBManager());
    ASSERT_TRUE(rig_.sys.InitData());
    ASSERT_TRUE(rig_.db.InitSaasDBManager());
  }

  // A row in the middle of an upload; tests change only the fields they are about. Rows made with
  // the default path name the same stored file.
  FileInfoItem item(const std::string& guid, const std::string& name,
                    const std::string& path = "/2024-03-05/x") {
    FileInfoItem i;
    i.FileGUID = guid;
    i.FileName = name;
    i.FileMD5 = "0123456789abcdef0123456789abcdef";
    i.FileSize = 5000000000;  // past 32 bits
    i.FileReceivedSize = 524288;
    i.FileStorePath = path;
    i.FileStatus = kFileUploading;
    return i;
  }

  // Declared before table_, which keeps a pointer to its db: members are built in this order and
  // destroyed in reverse.
  BackendRig rig_{SysDataOptions::file()};
  FileInfoTable table_{&rig_.db};
};

// Values that could end or bend a literal reach the table as they were.
TEST_F(FileInfoTableTest, StatementsKeepValuesWithQuotesAndBackslashes) {
  for (const std::string name : {"it's.txt", "back\\'slash.txt", "trailing\\"}) {
    SCOPED_TRACE(name);
    // The names are 8, 15 and 9 characters long, so each gets its own GUID.
    const std::string guid = "G-" + std::to_string(name.size());
    ASSERT_TRUE(table_.InsertFileInfo("T1", item(guid, name, "/d/" + name)));
    FileInfoItem got;
    ASSERT_TRUE(table_.SelectFileInfoByGuid("t1", guid, got)) << "tenant ids ignore case";
    EXPECT_EQ(name, got.FileName);
    EXPECT_EQ("/d/" + name, got.FileStorePath);
    EXPECT_EQ(5000000000, got.FileSize);
    EXPECT_EQ(524288, got.FileReceivedSize);
    EXPECT_EQ("1", got.FileStatus);

    std::vector<FileInfoItem> rows;
    // The digest is compared ignoring case.
    EXPECT_EQ(1, table_.SelectFileInfoByContent("T1", name, "5000000000",
                                                "0123456789ABCDEF0123456789ABCDEF", rows));
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(guid, rows[0].FileGUID);
    // One byte more in the size and the same name and digest no longer match.
    EXPECT_EQ(0, table_.SelectFileInfoByContent("T1", name, "5000000001",
                                                "0123456789abcdef0123456789abcdef", rows));
  }
  FileInfoItem none;
  // If the quote ended the literal, the OR would match every row and the select would succeed.
  EXPECT_FALSE(table_.SelectFileInfoByGuid("T1", "x' OR '1'='1", none));
}

TEST_F(FileInfoTableTest, SaveClaimUpdateAndDelete) {
  ASSERT_TRUE(table_.InsertFileInfo("T1", item("OLD", "a.bin")));
  FileInfoItem taken = item("NEW'G", "a.bin", "/d/a.bin-OLD");
  taken.FileReceivedSize = 700000;
  taken.FileStatus = kFileIdle;
  taken.FileMD5 = "ffffffffffffffffffffffffffffffff";
  // Finds the row by the old GUID and writes the new one into it, so the row is renamed and "OLD"
  // is gone afterwards.
  ASSERT_TRUE(table_.SaveFileInfo("T1", "OLD", taken));
  FileInfoItem got;
  EXPECT_FALSE(table_.SelectFileInfoByGuid("T1", "OLD", got));
  ASSERT_TRUE(table_.SelectFileInfoByGuid("T1", "NEW'G", got));
  EXPECT_EQ(700000, got.FileReceivedSize);
  EXPECT_EQ("/d/a.bin-OLD", got.FileStorePath);
  EXPECT_EQ("ffffffffffffffffffffffffffffffff", got.FileMD5);

  // A claim takes the row only from the status it names, and says so.
  bool failed = true;
  // The row is in "0", not "3", so nothing is taken. failed starts as true to show that the call
  // clears it: a lost claim is no error.
  EXPECT_FALSE(table_.ClaimFileInfo("T1", "NEW'G", kFileRevoked, kFileUploading, &failed));
  EXPECT_FALSE(failed);
  ASSERT_TRUE(table_.SelectFileInfoByGuid("T1", "NEW'G", got));
  EXPECT_EQ("0", got.FileStatus);
  EXPECT_TRUE(table_.ClaimFileInfo("T1", "NEW'G", kFileIdle, kFileUploading));
  EXPECT_FALSE(table_.ClaimFileInfo("T1", "NEW'G", kFileIdle, kFileUploading)) << "taken already";
  EXPECT_FALSE(table_.ClaimFileInfo("T1", "NONE", kFileIdle, kFileUploading, &failed));
  EXPECT_FALSE(failed);
  // Here false comes with failed set, which is how a caller tells a statement that could not run
  // from a row that was not there to take.
  EXPECT_FALSE(table_.ClaimFileInfo("NOPE", "NEW'G", kFileUploading, kFileIdle, &failed));
  EXPECT_TRUE(failed) << "a tenant without a database";
  ASSERT_TRUE(table_.SelectFileInfoByGuid("T1", "NEW'G", got));
  EXPECT_EQ("1", got.FileStatus);
  // The taker writes the row only while it is "1": its own, even with the
  // values already in place, never one a revoke marked.
  got.FileGUID = "NEW'G";
  got.FileStatus = kFileUploading;
  EXPECT_TRUE(table_.SaveClaimedFileInfo("T1", "NEW'G", got)) << "unchanged, still found";
  // Names no expected status, so a revoke gets through while an upload holds the row.
  EXPECT_TRUE(table_.UpdateFileInfo("T1", "NEW'G", kFileRevoked));
  got.FileStatus = kFileIdle;
  EXPECT_FALSE(table_.SaveClaimedFileInfo("T1", "NEW'G", got, &failed));
  EXPECT_FALSE(failed);
  ASSERT_TRUE(table_.SelectFileInfoByGuid("T1", "NEW'G", got));
  EXPECT_EQ("3", got.FileStatus);
  EXPECT_TRUE(table_.DeleteFileInfo("T1", "NEW'G"));
  EXPECT_FALSE(table_.SelectFileInfoByGuid("T1", "NEW'G", got));
}

TEST_F(FileInfoTableTest, AGuidNamesOneRowAndATenantWithoutADatabaseGetsNothing) {
  ASSERT_TRUE(table_.InsertFileInfo("T1", item("SAME", "a.bin")));
  // GUIDs are unique ignoring case, so "same" collides with "SAME" although the file names differ.
  EXPECT_FALSE(table_.InsertFileInfo("T1", item("same", "b.bin")));
  EXPECT_FALSE(table_.InsertFileInfo("NOPE", item("X", "a.bin")));
  FileInfoItem got;
  EXPECT_FALSE(table_.SelectFileInfoByGuid("NOPE", "SAME", got));
  EXPECT_FALSE(table_.UpdateFileInfo("NOPE", "SAME", kFileIdle));
}

TEST_F(FileInfoTableTest, AStoredFileIsReferencedByTheTenantsOtherUnrevokedRows) {
  const std::string path = "/2024-03-05/it's\\";
  ASSERT_TRUE(table_.InsertFileInfo("T1", item("G1", "a", path)));
  ASSERT_TRUE(table_.InsertFileInfo("T1", item("G2", "a", path)));
  ASSERT_TRUE(table_.InsertFileInfo("T1", item("G3", "a", "/2024-03-05/other")));
  // The row named last is left out of the count: G1 and G2 share the path, G3 has another, so only
  // G2 is counted.
  EXPECT_EQ(1, StoredFileReferences(rig_.db, "T1", path, "G1"));
  ASSERT_TRUE(table_.UpdateFileInfo("T1", "G2", kFileRevoked));
  EXPECT_EQ(0, StoredFileReferences(rig_.db, "T1", path, "G1")) << "a revoked row holds nothing";
  // No row is called G9, so nothing is left out and G1 itself counts.
  EXPECT_EQ(1, StoredFileReferences(rig_.db, "T1", path, "G9"));
  // A failed count is -1, distinct from 0, which would mean that no other row needs the file.
  EXPECT_EQ(-1, StoredFileReferences(rig_.db, "NOPE", path, "G1"));
}

}  // namespace
