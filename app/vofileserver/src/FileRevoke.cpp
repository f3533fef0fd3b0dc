// The revoke of a stored file (640), passed on by the login server after a
// message that carried the file was revoked.
#include "FileHandlerCommon.h"
#include "UploadJournal.h"
#include "common/DBManager.h"
#include "common/StoredFiles.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

void FileHandlerCommon::tellEnded(const std::vector<EndedTransfer>& ended) {
  for (const auto& e : ended) {
    WexNetIO::TcpConnectionPtr link = e.link.lock();
    if (!link) continue;
    FileHandlerCommon teller;
    teller.response_buffer_->connection_ = link;
    teller.connect_id_ = e.key;
    teller.setFCancelResponse(e.guid, "0");
    teller.sendResponse();
  }
}

void FileHandlerCommon::revokeFile() {
  resetResponse();
  const std::string fguid = getProperty("fguid");
  const std::string ssid = getProperty("_ssid_");
  int result = 0;

  // Running transfers of the file end first: a revoked upload never
  // completes, and no download holds the file the revoke deletes.
  const std::vector<EndedTransfer> ended = cache_.endTransfersOf(ssid, fguid);
  tellEnded(ended);
  if (ended.empty())
    utils_->writeLog(WexUtils::WARN, "FrevokeHandler: FileCache is invalid, fguid=%1%, ssid=%2%!",
                     fguid, ssid);
  // An ended read-back stops within one piece; once it let go of the stored
  // file, the file can be deleted.
  for (const auto& e : ended)
    if (e.resume && !e.resume->waitJobDone(kReadBackEndWait))
      utils_->writeLog(WexUtils::WARN, "FrevokeHandler: the read-back of fguid=%1% still holds its file",
                       fguid);

  FileInfoItem row;
  const bool found = table_.SelectFileInfoByGuid(ssid, fguid, row);
  if (!table_.UpdateFileInfo(ssid, fguid, kFileRevoked)) {
    // The ended uploads' rows stay in "1", and in the journal for the next
    // start to mend.
    sendErrorReply(501);
    utils_->writeLog(WexUtils::ERROR, "FrevokeHandler: UpdateFileInfo error, fguid=%1%!", fguid);
    return;
  }
  for (const auto& e : ended)
    if (e.upload) UploadJournal::instance().remove(e.ssid, e.storePath);
  if (found) {
    std::string full;
    const bool named = WexCommon::StoredFileFullPath(settings_.dataFolder, row.FileStorePath, full);
    // Other rows of the tenant share the stored file: it stays for them.
    const int64_t others =
        named ? WexCommon::StoredFileReferences(WexCommon::DBManager::instance(), ssid,
                                                row.FileStorePath, fguid)
              : 0;
    if (!named || !DiskFileExists(full)) {
      result = -2;
      utils_->writeLog(WexUtils::ERROR,
                       "FrevokeHandler: File is not exists , fguid=%1%, ssid=%2%, filePath=%3%!",
                       fguid, ssid, named ? full : row.FileStorePath);
    } else if (others > 0) {
      // Kept for the other rows.
    } else if (others < 0 || DeleteDiskFile(full) != DiskResult::kOk) {
      // A failed count keeps the file, as a failed deletion does.
      result = -1;
      utils_->writeLog(WexUtils::ERROR,
                       "FrevokeHandler: DeleteFile error, fguid=%1%, ssid=%2%, filePath=%3%!",
                       fguid, ssid, full);
    }
  }
  resetResponse();
  setCommand(640);
  addParamInt(result);
  answer();
}

}  // namespace VoFileServer
}  // namespace TorvikServer
