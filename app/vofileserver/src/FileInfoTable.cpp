/*
 * Reads and writes the rows of im_fileinfo, which hold each stored file's identity, path, progress
 * and status. Text values are quoted and sizes are turned into numbers before they enter a
 * statement. Status changes that several servers may race for are conditional updates, and their
 * outcome is judged by the number of rows changed or, where the driver cannot count, by reading
 * the row again. Dropping a row also deletes its stored file once no other row needs it.
 */
#include "FileInfoTable.h"

#include <cstdlib>

#include "DiskFile.h"
#include "common/DBManager.h"
#include "common/StoredFiles.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

using WexCommon::ParseLeadingInt;
using WexCommon::SqlQuoted;

namespace {

// A size read from the table; what is no number reads as 0.
int64_t sizeOf(const std::string& text) { return ParseLeadingInt(text); }

// The row is found by keyGuid but receives item.FileGUID, so a save can also move it to a new
// GUID. Name and size are not written. The statement ends in its WHERE clause, so a caller can
// append a further condition.
std::string saveStatement(const std::string& keyGuid, const FileInfoItem& item) {
  return "UPDATE im_fileinfo SET FileReceivedSize = " + std::to_string(item.FileReceivedSize) +
         ", FileStorePath = " + SqlQuoted(item.FileStorePath) + ", FileStatus = " +
         SqlQuoted(item.FileStatus) + ", FileGUID = " + SqlQuoted(item.FileGUID) +
         ", FileMD5 = " + SqlQuoted(item.FileMD5) + " WHERE FileGUID = " + SqlQuoted(keyGuid);
}

}  // namespace

// True only when the row surely changed; failed tells an unknown outcome from a plain no. A count
// of 1 is changed, 0 is unchanged, a failed statement is unknown, and -1 leaves the verdict to
// afterwards, which gets null when the row is gone. The guid must be the one the row bears after
// the statement.
bool FileInfoTable::changedRow(const std::string& ssid, const std::string& statement, bool* failed,
                               const std::function<RowState(const FileInfoItem*)>& afterwards,
                               const std::string& guid) {
  int64_t found = -1;
  bool ran = db_.UpdateData(ssid, statement, found);
  if (ran && uncountedForTest()) found = -1;
  RowState state = !ran ? RowState::kUnknown : found > 0 ? RowState::kChanged : RowState::kUnchanged;
  // A driver that cannot count the rows (-1) tells nothing: the row as it
  // is now does, where it can.
  if (ran && found < 0) {
    FileInfoItem now;
    DBIO::Rows rows;
    if (!selectByGuid(ssid, guid, now, rows))
      state = RowState::kUnknown;
    else
      state = afterwards(rows.empty() ? nullptr : &now);
  }
  if (failed) *failed = state == RowState::kUnknown;
  return state == RowState::kChanged;
}

// Lets a test force the path for drivers that cannot count. The variable is read once, at the
// first call, so later changes to it have no effect; unset, empty and "0" all mean off.
bool FileInfoTable::uncountedForTest() {
  static const bool uncounted = [] {
    const char* seam = std::getenv("WEX_TEST_UNCOUNTED_ROWS");
    return seam && *seam && std::string(seam) != "0";
  }();
  return uncounted;
}

FileInfoTable::FileInfoTable(WexCommon::DBManager* db)
    : db_(db ? *db : WexCommon::DBManager::instance()) {}

// The row gets a fresh GID and the current time as its upload date; whether the GUID is in the
// table already is not checked here.
bool FileInfoTable::InsertFileInfo(const std::string& ssid, const FileInfoItem& item) {
  WexUtils::Utils& utils = WexUtils::Utils::instance();
  const std::string sql =
      "INSERT INTO im_fileinfo (GID, FileName, FileGUID, FileSize, FileMD5, FileReceivedSize, "
      "FileStorePath, UploadDate, FileStatus) VALUES (" +
      SqlQuoted(utils.randUuidToString()) + ", " + SqlQuoted(item.FileName) + ", " +
      SqlQuoted(item.FileGUID) + ", " + std::to_string(item.FileSize) + ", " +
      SqlQuoted(item.FileMD5) + ", " + std::to_string(item.FileReceivedSize) + ", " +
      SqlQuoted(item.FileStorePath) + ", " + std::to_string(utils.DateTimeMsecs()) + ", " +
      SqlQuoted(item.FileStatus) + ")";
  return db_.InsertData(ssid, sql);
}

// Returns 0 both when nothing matches and when the query failed, so a caller cannot tell the two
// apart. A size text that is no number searches for size 0.
int FileInfoTable::SelectFileInfoByContent(const std::string& ssid, const std::string& name,
                                           const std::string& sizeText, const std::string& digest,
                                           std::vector<FileInfoItem>& items) {
  items.clear();
  DBIO::Rows rows;
  const std::string sql =
      "SELECT FileGUID, FileReceivedSize, FileStorePath, FileStatus FROM im_fileinfo WHERE "
      "FileName = " + SqlQuoted(name) + " AND FileSize = " + std::to_string(sizeOf(sizeText)) +
      " AND FileMD5 = " + SqlQuoted(digest);
  if (!db_.SelectData(ssid, sql, rows)) return 0;
  for (const auto& r : rows) {
    if (r.size() < 4) continue;
    FileInfoItem item;
    // Name, size and digest were the search condition, so they are filled from the arguments
    // instead of being selected again.
    item.FileName = name;
    item.FileSize = sizeOf(sizeText);
    item.FileMD5 = digest;
    item.FileGUID = r[0];
    item.FileReceivedSize = sizeOf(r[1]);
    item.FileStorePath = r[2];
    item.FileStatus = r[3];
    items.push_back(std::move(item));
  }
  return static_cast<int>(items.size());
}

// The result says whether the query ran, and rows whether there was a row; changedRow needs the
// two kept apart. The item is filled only when a row was found.
bool FileInfoTable::selectByGuid(const std::string& ssid, const std::string& guid, FileInfoItem& item,
                                 DBIO::Rows& rows) {
  rows.clear();
  const std::string sql =
      "SELECT FileName, FileSize, FileMD5, FileReceivedSize, FileStorePath, FileStatus FROM "
      "im_fileinfo WHERE FileGUID = " + SqlQuoted(guid);
  if (!db_.SelectData(ssid, sql, rows)) return false;
  // A row with too few columns counts as none, and clearing rows leaves callers one sign to check.
  if (rows.empty() || rows[0].size() < 6) {
    rows.clear();
    return true;
  }
  const auto& r = rows[0];
  item.FileName = r[0];
  item.FileGUID = guid;
  item.FileSize = sizeOf(r[1]);
  item.FileMD5 = r[2];
  item.FileReceivedSize = sizeOf(r[3]);
  item.FileStorePath = r[4];
  item.FileStatus = r[5];
  return true;
}

// A failed query and a missing row both give false here, and the item is then left as the caller
// passed it.
bool FileInfoTable::SelectFileInfoByGuid(const std::string& ssid, const std::string& guid,
                                         FileInfoItem& item) {
  DBIO::Rows rows;
  return selectByGuid(ssid, guid, item, rows) && !rows.empty();
}

// Writes whatever status the row has now; SaveClaimedFileInfo is the variant that gives way when
// the claim was lost.
bool FileInfoTable::SaveFileInfo(const std::string& ssid, const std::string& keyGuid,
                                 const FileInfoItem& item) {
  return db_.UpdateData(ssid, saveStatement(keyGuid, item));
}

// Writes only while the row is still uploading, so a row revoked in the meantime keeps its status
// and the result is false.
bool FileInfoTable::SaveClaimedFileInfo(const std::string& ssid, const std::string& keyGuid,
                                        const FileInfoItem& item, bool* failed) {
  // Uncounted, the write took effect where the row now holds what it wrote.
  const auto written = [&item](const FileInfoItem* now) {
    return now && now->FileStatus == item.FileStatus && now->FileReceivedSize == item.FileReceivedSize &&
                   now->FileStorePath == item.FileStorePath && now->FileMD5 == item.FileMD5
               ? RowState::kChanged
               : RowState::kUnchanged;
  };
  // The check afterwards looks under item.FileGUID, because the save may just have given the row
  // that GUID.
  return changedRow(ssid, saveStatement(keyGuid, item) + " AND FileStatus = " + SqlQuoted(kFileUploading),
                    failed, written, item.FileGUID);
}

bool FileInfoTable::UpdateFileInfo(const std::string& ssid, const std::string& guid,
                                   const std::string& status) {
  return db_.UpdateData(ssid, "UPDATE im_fileinfo SET FileStatus = " + SqlQuoted(status) +
                                  " WHERE FileGUID = " + SqlQuoted(guid));
}

// Compare and set in one statement: when two servers both try to move a row from idle to
// uploading, the first update matches, the second finds the old status gone and changes 0 rows.
// Only a true result makes the caller the owner.
bool FileInfoTable::ClaimFileInfo(const std::string& ssid, const std::string& guid,
                                  const std::string& oldStatus, const std::string& newStatus,
                                  bool* failed) {
  // Uncounted, a row in another status than the new one was not changed; a
  // row in the new one was, unless that is "1", which another server's
  // claim sets as well: then it is unknown who took it.
  const auto claimed = [&newStatus](const FileInfoItem* now) {
    if (!now || now->FileStatus != newStatus) return RowState::kUnchanged;
    return newStatus == kFileUploading ? RowState::kUnknown : RowState::kChanged;
  };
  return changedRow(ssid, "UPDATE im_fileinfo SET FileStatus = " + SqlQuoted(newStatus) +
                              " WHERE FileGUID = " + SqlQuoted(guid) +
                              " AND FileStatus = " + SqlQuoted(oldStatus),
                    failed, claimed, guid);
}

bool FileInfoTable::DeleteFileInfo(const std::string& ssid, const std::string& guid) {
  return db_.DeleteData(ssid, "DELETE FROM im_fileinfo WHERE FileGUID = " + SqlQuoted(guid));
}

// False means the query failed; a path nobody is uploading to gives true and an empty list.
bool FileInfoTable::SelectUploadingByPath(const std::string& ssid, const std::string& storePath,
                                          std::vector<FileInfoItem>& items) {
  items.clear();
  DBIO::Rows rows;
  const std::string sql =
      "SELECT FileGUID, FileName, FileSize, FileMD5, FileReceivedSize FROM im_fileinfo WHERE "
      "FileStorePath = " + SqlQuoted(storePath) + " AND FileStatus = " + SqlQuoted(kFileUploading);
  if (!db_.SelectData(ssid, sql, rows)) return false;
  for (const auto& r : rows) {
    if (r.size() < 5) continue;
    FileInfoItem item;
    item.FileGUID = r[0];
    item.FileName = r[1];
    item.FileSize = sizeOf(r[2]);
    item.FileMD5 = r[3];
    item.FileReceivedSize = sizeOf(r[4]);
    item.FileStorePath = storePath;
    item.FileStatus = kFileUploading;
    items.push_back(std::move(item));
  }
  return true;
}

// The row goes first and its GUID is left out of the count, so it cannot keep its own file alive.
// Any count other than 0 keeps the file, and a path that is not accepted loses its row but has
// nothing deleted on disk.
void DropFileRow(FileInfoTable& table, const std::string& dataFolder, const std::string& ssid,
                 const FileInfoItem& row) {
  table.DeleteFileInfo(ssid, row.FileGUID);
  std::string full;
  if (!WexCommon::StoredFileFullPath(dataFolder, row.FileStorePath, full)) return;
  if (WexCommon::StoredFileReferences(table.db(), ssid, row.FileStorePath, row.FileGUID) == 0)
    DeleteDiskFile(full);
}

}  // namespace VoFileServer
}  // namespace TorvikServer
