// The tenant table im_fileinfo as the file server uses it: one row per file
// GUID, several rows may share one stored file (same content), and the
// statements the transfer handlers run on it. Every value from a client
// reaches the SQL text as an escaped literal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexCommon {
class DBManager;
}
namespace VoFileServer {

// FileStatus values.
constexpr const char* kFileIdle = "0";       // complete, or stopped and resumable
constexpr const char* kFileUploading = "1";  // an upload of the row runs
constexpr const char* kFileRevoked = "3";

// The image of one row.
struct FileInfoItem {
  std::string FileName;
  std::string FileGUID;
  std::string FileMD5;
  int64_t FileSize = 0;
  int64_t FileReceivedSize = 0;
  std::string FileStorePath;
  std::string FileStatus = kFileIdle;

  bool complete() const { return FileReceivedSize == FileSize; }
};

class FileInfoTable {
 public:
  explicit FileInfoTable(WexCommon::DBManager* db = nullptr);

  // A new row (GID a new UUID, UploadDate now) from the item.
  bool InsertFileInfo(const std::string& ssid, const FileInfoItem& item);
  // The rows of that name, declared size and digest (the digest compared
  // ignoring case); their number.
  int SelectFileInfoByContent(const std::string& ssid, const std::string& name,
                              const std::string& sizeText, const std::string& digest,
                              std::vector<FileInfoItem>& items);
  // True when the GUID has a row; the item then holds it.
  bool SelectFileInfoByGuid(const std::string& ssid, const std::string& guid, FileInfoItem& item);
  // The row of keyGuid gets the item's received size, path, status, GUID and
  // digest (the one computed over the stored bytes, once known).
  bool SaveFileInfo(const std::string& ssid, const std::string& keyGuid, const FileInfoItem& item);
  // As SaveFileInfo, only while the row is in status "1": the upload that
  // took it writes it, never a row a revoke marked meanwhile. True when the
  // row was written; false when it had left "1", is gone, or the statement
  // failed or its outcome cannot be told (failed, when given, tells the
  // last two: the row may have been written).
  bool SaveClaimedFileInfo(const std::string& ssid, const std::string& keyGuid,
                           const FileInfoItem& item, bool* failed = nullptr);
  bool UpdateFileInfo(const std::string& ssid, const std::string& guid, const std::string& status);
  // The status changes only where it was oldStatus: true when the row
  // changed, which the caller then owns; false when it had another status,
  // is gone, or the statement failed or its outcome cannot be told (failed,
  // when given, tells the last two: the row may have changed).
  bool ClaimFileInfo(const std::string& ssid, const std::string& guid,
                     const std::string& oldStatus, const std::string& newStatus,
                     bool* failed = nullptr);
  bool DeleteFileInfo(const std::string& ssid, const std::string& guid);
  // The rows of the stored file in status "1" (GUID, name, sizes, digest,
  // path, status); false when the query failed.
  bool SelectUploadingByPath(const std::string& ssid, const std::string& storePath,
                             std::vector<FileInfoItem>& items);

  WexCommon::DBManager& db() { return db_; }

 private:
  enum class RowState { kChanged, kUnchanged, kUnknown };
  // Runs a conditional update of the GUID's row: true when it found the
  // row. A count the driver cannot report (-1) is no answer: afterwards
  // tells from the row as it is then (null: gone) what the update did.
  bool changedRow(const std::string& ssid, const std::string& statement, bool* failed,
                  const std::function<RowState(const FileInfoItem*)>& afterwards, const std::string& guid);
  // The GUID's row: false when the query failed; rows empty when there is none.
  bool selectByGuid(const std::string& ssid, const std::string& guid, FileInfoItem& item,
                    std::vector<std::vector<std::string>>& rows);
  // Test seam: WEX_TEST_UNCOUNTED_ROWS takes every count as one the driver
  // could not report.
  static bool uncountedForTest();

  WexCommon::DBManager& db_;
};

// Deletes the row, and its stored file when no other unrevoked row of the
// tenant has it.
void DropFileRow(FileInfoTable& table, const std::string& dataFolder, const std::string& ssid,
                 const FileInfoItem& row);

}  // namespace VoFileServer
}  // namespace TorvikServer
