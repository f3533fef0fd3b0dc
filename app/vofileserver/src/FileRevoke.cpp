// The revoke of a stored file (640), passed on by the login server after a
// message that carried the file was revoked.
#include <atomic>
#include <memory>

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

  FileInfoItem row;
  const bool found = table_.SelectFileInfoByGuid(ssid, fguid, row);
  // The row is marked before the transfers end: an upload or a resume that
  // would take or complete it from now on finds it revoked, and one that
  // claimed it before is in its record, where the end finds it.
  if (!table_.UpdateFileInfo(ssid, fguid, kFileRevoked)) {
    sendErrorReply(501);
    utils_->writeLog(WexUtils::ERROR, "FrevokeHandler: UpdateFileInfo error, fguid=%1%!", fguid);
    return;
  }
  // Running transfers of the file end: a revoked upload never completes,
  // and no download holds the file the revoke deletes.
  const std::vector<EndedTransfer> ended = cache_.endTransfersOf(ssid, fguid);
  tellEnded(ended);
  if (ended.empty())
    utils_->writeLog(WexUtils::WARN, "FrevokeHandler: FileCache is invalid, fguid=%1%, ssid=%2%!",
                     fguid, ssid);
  for (const auto& e : ended)
    if (e.upload) UploadJournal::instance().remove(e.ssid, e.storePath);

  // A resume that was claiming the row or reading back its bytes lets go
  // of the stored file within one piece; the revoke goes on once it did,
  // on the pool, not on this link's strand. One that waited for a worker
  // closed it already.
  std::vector<ResumeTicketPtr> holding;
  for (const auto& e : ended)
    if (e.resume) holding.push_back(e.resume);
  if (holding.empty()) return finishRevoke(found ? &row : nullptr);
  const std::shared_ptr<FileHandlerCommon> rest = continuation();
  auto left = std::make_shared<std::atomic<std::size_t>>(holding.size() + 1);
  auto oneLetGo = [rest, left, found, row] {
    if (--*left == 0) rest->finishRevoke(found ? &row : nullptr);
  };
  for (const auto& ticket : holding)
    if (!ticket->whenReleased(oneLetGo)) oneLetGo();
  oneLetGo();
}

void FileHandlerCommon::finishRevoke(const FileInfoItem* row) {
  const std::string fguid = getProperty("fguid");
  const std::string ssid = getProperty("_ssid_");
  int result = 0;
  if (row) {
    std::string full;
    const bool named = WexCommon::StoredFileFullPath(settings_.dataFolder, row->FileStorePath, full);
    // Other rows of the tenant share the stored file: it stays for them.
    const int64_t others =
        named ? WexCommon::StoredFileReferences(WexCommon::DBManager::instance(), ssid,
                                                row->FileStorePath, fguid)
              : 0;
    if (!named || !DiskFileExists(full)) {
      result = -2;
      utils_->writeLog(WexUtils::ERROR,
                       "FrevokeHandler: File is not exists , fguid=%1%, ssid=%2%, filePath=%3%!",
                       fguid, ssid, named ? full : row->FileStorePath);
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
