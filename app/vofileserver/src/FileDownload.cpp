// Downloads: FGET (626) describes a stored file, FSTART (627) sends its
// first block and the link's completed writes push the rest, FOK (628)
// ends the download.
#include <algorithm>

#include "FileHandlerCommon.h"
#include "common/TextHelpers.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

using WexCommon::CompareNoCase;

// The code starts at -1 and leaves it only on proof: 0 needs an idle, complete row whose file is
// on disk, -2 is a row still uploading, -3 a revoked one. An idle row that is incomplete or has
// lost its file therefore looks like an unknown GUID. Name, digest and size go out whatever the
// code is.
void FileHandlerCommon::getFileInfo() {
  resetResponse();
  const std::string fguid = getProperty("fguid");
  const std::string ssid = getProperty("_ssid_");
  FileInfoItem item;
  item.FileStatus.clear();
  int code = -1;
  const bool found = table_.SelectFileInfoByGuid(ssid, fguid, item);
  if (found) {
    if (item.complete() && item.FileStatus == kFileIdle)
      code = storedFileExists(item) ? 0 : -1;
    else if (item.FileStatus == kFileUploading)
      code = -2;
    else if (item.FileStatus == kFileRevoked)
      code = -3;
  }
  setFInfoResponse(fguid, std::to_string(code), item.FileName, item.FileMD5,
                   std::to_string(item.FileSize));
  answer();
}

// A refusal is answered with 629 and ferror 0, whatever its reason; success is answered with the
// first data block itself, under the request's sequence.
void FileHandlerCommon::startDownload() {
  resetResponse();
  const int64_t fpointer = getPropertyInt("fpointer");
  const std::string fguid = getProperty("fguid");
  const std::string ssid = getProperty("_ssid_");
  auto refuse = [&] {
    setFCancelResponse(fguid, "0");
    answer();
  };
  if (fpointer < 0) return refuse();
  {
    // A key downloads a GUID once at a time, compared without regard to case. The lock ends with
    // this block, so the table and disk work below does not hold up the key's other transfers.
    std::lock_guard<std::mutex> lock(file_cache_->mutex_);
    for (const auto& running : file_cache_->downloads_)
      if (CompareNoCase(running.info.FileGUID, fguid) == 0) return refuse();
  }
  FileTransferItem item = newItem();
  if (!table_.SelectFileInfoByGuid(ssid, fguid, item.info) ||
      item.info.FileStatus != kFileIdle || !item.info.complete())
    return refuse();
  if (!storedFile(item.info, item.fullPath)) return refuse();
  item.file = OpenDiskFileRead(item.fullPath);
  if (!item.file) return refuse();
  // A stored file of another length than its row says cannot be served, so the row goes, and the
  // file with it unless other rows share it. The handle is let go first, so that the file is not
  // held open here while it is deleted.
  if (GetDiskFileSize(item.file) != item.info.FileSize) {
    item.file.reset();
    dropRow(ssid, item.info);
    return refuse();
  }
  // At least one byte must be left to send: of 1000 bytes the offsets 0 to 999 are accepted and
  // 1000 is refused, and an empty file is refused at any offset.
  if (fpointer >= item.info.FileSize) return refuse();
  // In a download this field holds the offset of the next byte to send; prepareFileBlock moves it
  // on.
  item.info.FileReceivedSize = fpointer;
  if (prepareFileBlock(item) != 0) return refuse();
  // In the list before its first block leaves: the write that block
  // completes pushes the next one.
  cache_.addDownload(connect_id_, std::move(item));
  answer();
}

void FileHandlerCommon::finishDownload() {
  const std::string fguid = getProperty("fguid");
  std::lock_guard<std::mutex> lock(file_cache_->mutex_);
  auto& downloads = file_cache_->downloads_;
  auto it = std::find_if(downloads.begin(), downloads.end(), [&fguid](const FileTransferItem& i) {
    return CompareNoCase(i.info.FileGUID, fguid) == 0;
  });
  if (it != downloads.end()) downloads.erase(it);
}

// Reads ahead in large pieces and sends in small ones. With a cache of 100, packets of 40 and a
// file of 250 bytes, the blocks are 40, 40, 20, 40, 40, 20, 40 and 10, as a block never spans two
// reads.
int FileHandlerCommon::prepareFileBlock(FileTransferItem& item) {
  CWexBuffer& buffer = *item.buffer;
  const int64_t next = item.info.FileReceivedSize;
  if (!SeekDiskFile(item.file, next)) return -1;
  // bufferPosition is the file offset of the first unsent byte in the buffer. Bytes left from
  // another offset would go out under the wrong fpointer, so they are thrown away.
  if (item.bufferPosition == 0 || item.bufferPosition != next) {
    item.bufferPosition = next;
    buffer.retrieveAll();
  }
  if (buffer.readable() == 0) {
    const int64_t n = std::min<int64_t>(item.info.FileSize - next, settings_.readCacheSize_);
    if (n > 0) {
      std::size_t got = 0;
      char* at = buffer.beginWrite(static_cast<std::size_t>(n));
      if (!ReadDiskFile(item.file, at, static_cast<std::size_t>(n), got) ||
          static_cast<int64_t>(got) < n) {
        buffer.retrieveAll();
        return -1;
      }
    }
  }
  const std::size_t m =
      std::min<std::size_t>(buffer.readable(), static_cast<std::size_t>(settings_.sendPacketSize_));
  // Nothing left to send counts as a failure, so callers pass over complete items before they come
  // here.
  if (m == 0) return -1;
  // The reply copies the bytes, so this must come before retrieve releases them.
  setFDataResponse(item.info.FileGUID, next, buffer.peek(), m);
  buffer.retrieve(m);
  item.info.FileReceivedSize = next + static_cast<int64_t>(m);
  item.bufferPosition = item.info.FileReceivedSize;
  return 0;
}

void FileHandlerCommon::sendNextBlocks(const WexNetIO::TcpConnectionPtr& link) {
  if (!link) return;
  const uint64_t limit = settings_.linkUnsentLimit_;
  // The link is topped up once half of it drained, then filled to the
  // limit: writes leave in batches rather than one block per completion.
  if (link->unsentBytes() >= limit / 2) return;
  const std::string linkId = link->id();
  response_buffer_->connection_ = link;
  // Every download on the link, whatever its key, one block each in turn
  // until the link holds enough unsent.
  const auto records = cache_.downloadRecords(linkId);
  // Passes repeat until one sends no block or the link is full; with a limit of 1000, a call
  // starts below 500 unsent bytes and stops at 1000 or just above.
  for (bool progressed = true; progressed;) {
    progressed = false;
    for (const auto& entry : records) {
      const FileDataCachePtr& record = entry.second;
      std::lock_guard<std::mutex> lock(record->mutex_);
      bool onLink = false;
      for (auto it = record->downloads_.begin(); it != record->downloads_.end();) {
        FileTransferItem& item = *it;
        if (item.linkId != linkId) {
          ++it;
          continue;
        }
        onLink = true;
        // A fully sent item stays listed until the client's FOK removes it, and still counts as
        // being on the link.
        if (item.info.complete()) {
          ++it;
          continue;
        }
        if (link->unsentBytes() >= limit) return;
        // sendResponse stamps this key on the frame, so it must follow the record being served.
        connect_id_ = entry.first;
        if (prepareFileBlock(item) == 0) {
          item.lastActivity = TransferClock::now();
          record->lastUse = item.lastActivity;
          setSequence(0);
          sendResponse();
          progressed = true;
          ++it;
          continue;
        }
        // The reply takes the GUID before the erase ends the item's life.
        setFCancelResponse(item.info.FileGUID, "0");
        it = record->downloads_.erase(it);
        sendResponse();
      }
      if (!onLink) cache_.forgetDownloadKey(linkId, entry.first);
    }
  }
}

}  // namespace VoFileServer
}  // namespace TorvikServer
