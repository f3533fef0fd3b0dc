// Uploads: FUPLOAD (624) answers where to send from, or that the content is
// stored already; FDATA (625) frames are gathered and written in large
// pieces, and the last one is answered; FCANCEL (629) stops a transfer.
#include <algorithm>

#include "FileHandlerCommon.h"
#include "FileWorkers.h"
#include "UploadJournal.h"
#include "common/StoredFiles.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

using WexCommon::CompareNoCase;

namespace {

// A declared size: decimal digits only.
bool parseSize(const std::string& text, uint64_t& size) {
  if (text.empty() || text.size() > 19) return false;
  size = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool sameGuid(const std::string& a, const std::string& b) { return CompareNoCase(a, b) == 0; }

// A row of the GUID that describes other content than the request does.
bool otherContent(const FileInfoItem& row, const std::string& name, int64_t size,
                  const std::string& digest) {
  return row.FileName != name || row.FileSize != size ||
         (!digest.empty() && CompareNoCase(row.FileMD5, digest) != 0);
}

}  // namespace

void FileHandlerCommon::startUpload() {
  resetResponse();
  const std::string fname = getProperty("fname");
  const std::string fsize = getProperty("fsize");
  const std::string fmd5 = utils_->toLower(getProperty("fmd5"));
  const std::string fguid = getProperty("fguid");
  const std::string ssid = getProperty("_ssid_");

  uint64_t declared = 0;
  if (!parseSize(fsize, declared) || declared > settings_.maxFileSize) {
    setFCancelResponse(fguid, "0");
    answer();
    return;
  }
  const int64_t size = static_cast<int64_t>(declared);

  // A GUID names one row of the tenant: it may not come to name other
  // content, and a running upload of it is not started twice.
  FileInfoItem own;
  bool hasOwn = table_.SelectFileInfoByGuid(ssid, fguid, own);
  if (hasOwn) {
    if (otherContent(own, fname, size, fmd5) || own.FileStatus == kFileUploading) {
      setFCancelResponse(fguid, "0");
      answer();
      return;
    }
    if (own.complete() && storedFileExists(own)) {
      // The content is stored under this GUID: a revoked row is stored again.
      if (own.FileStatus == kFileRevoked) table_.UpdateFileInfo(ssid, fguid, kFileIdle);
      setFOkResponse(fguid, "1");
      answer();
      return;
    }
  }

  std::vector<FileInfoItem> rows;
  table_.SelectFileInfoByContent(ssid, fname, std::to_string(size), fmd5, rows);

  // The content is stored already: the GUID gets a row of its own that
  // shares the stored file.
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (!it->complete() || sameGuid(it->FileGUID, fguid)) continue;
    if (it->FileStatus == kFileRevoked) it->FileStatus = kFileIdle;
    if (it->FileStatus != kFileIdle) continue;
    if (storedFileExists(*it)) {
      if (hasOwn) dropRow(ssid, own);
      FileInfoItem image = *it;
      image.FileGUID = fguid;
      image.FileStatus = kFileIdle;
      if (table_.InsertFileInfo(ssid, image))
        setFOkResponse(fguid, "1");
      else
        setFCancelResponse(fguid, "0");
      answer();
      return;
    }
    table_.DeleteFileInfo(ssid, it->FileGUID);
    rows.erase(it);
    break;
  }

  UploadAsk ask{ssid, fguid, fname, fmd5, size};
  if (!rows.empty()) {
    std::stable_sort(rows.begin(), rows.end(), [](const FileInfoItem& a, const FileInfoItem& b) {
      return a.FileReceivedSize > b.FileReceivedSize;
    });
    // The GUID's own partial row is resumed before any other.
    if (hasOwn) {
      std::stable_partition(rows.begin(), rows.end(),
                            [&fguid](const FileInfoItem& r) { return sameGuid(r.FileGUID, fguid); });
    }
    if (resumeUpload(ask, rows, 0, false)) return;
  }
  uploadAnew(ask);
}

void FileHandlerCommon::uploadAnew(const UploadAsk& ask) {
  // What is left of an earlier row of the GUID makes room.
  FileInfoItem own;
  if (table_.SelectFileInfoByGuid(ask.ssid, ask.fguid, own)) {
    if (own.FileStatus == kFileUploading) {
      setFCancelResponse(ask.fguid, "0");
      answer();
      return;
    }
    dropRow(ask.ssid, own);
  }
  FileInfoItem image;
  image.FileGUID = ask.fguid;
  image.FileName = ask.fname;
  image.FileMD5 = ask.fmd5;
  image.FileSize = ask.size;
  image.FileReceivedSize = 0;
  image.FileStatus = kFileUploading;
  newUpload(ask.ssid, image);
  answer();
}

bool FileHandlerCommon::resumeUpload(const UploadAsk& ask, const std::vector<FileInfoItem>& rows,
                                     std::size_t from, bool onWorker) {
  const std::string& ssid = ask.ssid;
  UploadJournal& journal = UploadJournal::instance();
  for (std::size_t i = from; i < rows.size(); ++i) {
    const FileInfoItem& row = rows[i];
    if (row.FileStatus == kFileUploading || row.FileStatus == kFileRevoked ||
        row.FileReceivedSize <= 0 || row.complete())
      continue;
    // In the journal before the row can be "1": a crash from here on
    // leaves the next start a row to mend, never one stuck in "1".
    journal.add(ssid, row.FileStorePath);
    auto letGo = [&] { journal.remove(ssid, row.FileStorePath); };
    if (!table_.ClaimFileInfo(ssid, row.FileGUID, row.FileStatus, kFileUploading)) {
      letGo();
      continue;
    }
    std::string full;
    if (!storedFile(row, full)) {
      table_.DeleteFileInfo(ssid, row.FileGUID);
      letGo();
      continue;
    }
    DiskResult result = DiskResult::kOk;
    DiskFilePtr file = OpenDiskFileReadWrite(full, &result);
    // Held by another upload: that one took the row.
    if (!file && result == DiskResult::kBusy) {
      letGo();
      continue;
    }
    if (!file) {
      table_.DeleteFileInfo(ssid, row.FileGUID);
      letGo();
      continue;
    }
    // Taken and finished by another upload between the select and the open.
    FileInfoItem now;
    if (!table_.SelectFileInfoByGuid(ssid, row.FileGUID, now) ||
        now.FileReceivedSize != row.FileReceivedSize || now.FileStorePath != row.FileStorePath) {
      letGo();
      continue;
    }
    if (GetDiskFileSize(file) != row.FileReceivedSize) {
      file.reset();
      dropRow(ssid, row);
      letGo();
      continue;
    }
    if (onWorker) {
      if (readBackAndResume(ask, rows, i, std::move(file), full)) return true;
      continue;
    }
    // The read-back of the stored bytes (up to MaxFileSize) runs on the
    // file server's workers: the link's other clients go on meanwhile, and
    // this client waits for the answer anyway.
    auto job = std::make_shared<FileHandlerCommon>();
    job->takeRequest(request_buffer_);
    job->connect_id_ = connect_id_;
    job->file_cache_ = file_cache_;
    auto work = [job, ask, rows, i, file, full]() mutable {
      // The file moves on, so nothing here holds it once the row is done.
      if (!job->readBackAndResume(ask, rows, i, std::move(file), full) && !FileWorkers::stopping()) {
        if (!job->resumeUpload(ask, rows, i + 1, true)) job->uploadAnew(ask);
      }
    };
    if (!FileWorkers::run(std::move(work))) {
      // Too many read-backs wait already: the row stays as it was, the
      // client may ask again.
      table_.UpdateFileInfo(ssid, row.FileGUID, row.FileStatus);
      letGo();
      setFCancelResponse(ask.fguid, "0");
      answer();
    }
    return true;
  }
  return false;
}

bool FileHandlerCommon::readBackAndResume(const UploadAsk& ask, const std::vector<FileInfoItem>& rows,
                                          std::size_t at, DiskFilePtr file, const std::string& full) {
  const std::string& ssid = ask.ssid;
  const FileInfoItem& row = rows[at];
  UploadJournal& journal = UploadJournal::instance();
  auto digest = std::make_shared<RunningMd5>();
  if (!DigestOfFile(file, row.FileReceivedSize, *digest, &FileWorkers::stopping)) {
    file.reset();
    if (FileWorkers::stopping()) {
      // The server stops: the row is as it was before the claim.
      table_.UpdateFileInfo(ssid, row.FileGUID, row.FileStatus);
    } else {
      dropRow(ssid, row);
    }
    journal.remove(ssid, row.FileStorePath);
    return false;
  }
  if (!sameGuid(row.FileGUID, ask.fguid)) {
    FileInfoItem own;
    if (table_.SelectFileInfoByGuid(ssid, ask.fguid, own)) dropRow(ssid, own);
  }
  FileInfoItem image = row;
  image.FileGUID = ask.fguid;
  image.FileStatus = kFileUploading;
  if (!table_.SaveFileInfo(ssid, row.FileGUID, image)) {
    table_.UpdateFileInfo(ssid, row.FileGUID, kFileIdle);
    journal.remove(ssid, row.FileStorePath);
    return false;
  }
  FileTransferItem item = newItem();
  item.info = image;
  item.fullPath = full;
  item.file = file;
  item.bufferPosition = image.FileReceivedSize;
  item.digest = digest;
  if (!registerUpload(item)) {
    // The key uploads that GUID already: the row goes back to resumable.
    item.file.reset();
    stopUpload(table_, item);
    setFCancelResponse(ask.fguid, "0");
    answer();
    return true;
  }
  setFStartResponse(ask.fguid, image.FileReceivedSize);
  answer();
  return true;
}

void FileHandlerCommon::newUpload(const std::string& ssid, const FileInfoItem& proposed) {
  FileInfoItem image = proposed;
  const std::string date = utils_->gmtDate();
  std::string full;
  DiskFilePtr file;
  // A taken name gets a suffix: a new stored file never replaces another.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    image.FileStorePath = WexCommon::StoredFilePath(date, image.FileName, image.FileGUID, attempt);
    if (!storedFile(image, full)) break;
    DiskResult result = DiskResult::kOk;
    file = CreateDiskFile(full, &result);
    if (!file && result != DiskResult::kExists) break;
  }
  UploadJournal& journal = UploadJournal::instance();
  if (file) journal.add(ssid, image.FileStorePath);
  if (!file || !table_.InsertFileInfo(ssid, image)) {
    if (file) {
      file.reset();
      DeleteDiskFile(full);
      journal.remove(ssid, image.FileStorePath);
    }
    setFCancelResponse(image.FileGUID, "0");
    return;
  }
  FileTransferItem item = newItem();
  item.info = image;
  item.fullPath = full;
  item.file = file;
  item.digest = std::make_shared<RunningMd5>();
  if (image.FileSize == 0) {
    const std::string digest = item.digest->hex();
    item.file.reset();
    if (!image.FileMD5.empty() && image.FileMD5 != digest) {
      dropRow(ssid, image);
      uploadEnded(item);
      setFCancelResponse(image.FileGUID, "0");
      return;
    }
    item.info.FileMD5 = digest;
    item.info.FileStatus = kFileIdle;
    if (table_.SaveFileInfo(ssid, image.FileGUID, item.info)) uploadEnded(item);
    setFOkResponse(image.FileGUID, "1");
    return;
  }
  if (!registerUpload(item)) {
    // The key uploads that GUID already: this new row and its file go.
    item.file.reset();
    dropRow(ssid, image);
    uploadEnded(item);
    setFCancelResponse(image.FileGUID, "0");
    return;
  }
  setFStartResponse(image.FileGUID, 0);
}

bool FileHandlerCommon::registerUpload(const FileTransferItem& item) {
  {
    std::lock_guard<std::mutex> lock(file_cache_->mutex_);
    for (const auto& running : file_cache_->uploads_)
      if (sameGuid(running.info.FileGUID, item.info.FileGUID)) return false;
  }
  cache_.addUpload(connect_id_, item);
  return true;
}

void FileHandlerCommon::writeFileData() {
  resetResponse();
  const int64_t fpointer = getPropertyInt("fpointer");
  const std::string fguid = getProperty("fguid");
  const std::string& body = request_buffer_->content_;
  const int64_t n = static_cast<int64_t>(body.size());
  const int64_t W = settings_.writeCacheSize_;

  std::unique_lock<std::mutex> lock(file_cache_->mutex_);
  auto& uploads = file_cache_->uploads_;
  auto it = std::find_if(uploads.begin(), uploads.end(), [&fguid](const FileTransferItem& i) {
    return sameGuid(i.info.FileGUID, fguid);
  });
  if (it == uploads.end()) {
    lock.unlock();
    setFCancelResponse(fguid, "1");
    answer();
    return;
  }
  FileTransferItem& item = *it;
  item.lastActivity = TransferClock::now();
  file_cache_->lastUse = item.lastActivity;
  // The upload ends; its row keeps what reached the disk.
  auto stop = [&] {
    stopUpload(table_, item);
    uploads.erase(it);
    lock.unlock();
    setFCancelResponse(fguid, "0");
    answer();
  };
  // A piece that does not follow on, or reaches past the declared size.
  if (fpointer != item.info.FileReceivedSize || fpointer + n > item.info.FileSize) return stop();
  CWexBuffer& buffer = *item.buffer;
  if (buffer.readable() == 0) {
    item.bufferPosition = item.info.FileReceivedSize;
    buffer.retrieveAll();
    buffer.ensureWritable(static_cast<std::size_t>(W));
  }
  if (n > 0 && buffer.readable() < W) {
    buffer.append(body.data(), body.size());
    item.info.FileReceivedSize += n;
  }
  const int64_t B = buffer.readable();
  if (B < W && item.info.FileSize - item.info.FileReceivedSize >= W) return;

  std::size_t written = 0;
  const bool ok = SeekDiskFile(item.file, item.bufferPosition) &&
                  WriteDiskFile(item.file, buffer.peek(), static_cast<std::size_t>(B), written) &&
                  static_cast<int64_t>(written) == B;
  if (!ok) return stop();
  item.digest->update(buffer.peek(), written);
  buffer.retrieveAll();
  item.bufferPosition = item.info.FileReceivedSize;
  if (item.info.FileReceivedSize != item.info.FileSize) return;

  // Complete: only a digest computed over the stored bytes is kept, so
  // content is never shared on a client's word. The item, with its file,
  // goes once the row is written.
  const std::string digest = item.digest->hex();
  const std::string ssid = item.ssid;
  FileInfoItem info = item.info;
  if (!info.FileMD5.empty() && info.FileMD5 != digest) {
    utils_->writeLog(WexUtils::WARN,
                     "FDATAHandler: digest of fguid=%1% is %2%, %3% was declared; upload refused",
                     fguid, digest, info.FileMD5);
    item.file.reset();
    dropRow(ssid, info);
    uploadEnded(item);
    uploads.erase(it);
    lock.unlock();
    setFCancelResponse(fguid, "0");
    answer();
    return;
  }
  info.FileMD5 = digest;
  info.FileStatus = kFileIdle;
  if (table_.SaveFileInfo(ssid, fguid, info)) uploadEnded(item);
  uploads.erase(it);
  lock.unlock();
  setFOkResponse(fguid, "0");
  answer();
}

void FileHandlerCommon::cancelTransfer() {
  const std::string fguid = getProperty("fguid");
  std::lock_guard<std::mutex> lock(file_cache_->mutex_);
  auto match = [&fguid](const FileTransferItem& i) { return sameGuid(i.info.FileGUID, fguid); };
  auto& uploads = file_cache_->uploads_;
  auto up = std::find_if(uploads.begin(), uploads.end(), match);
  if (up != uploads.end()) {
    stopUpload(table_, *up);
    uploads.erase(up);
  }
  auto& downloads = file_cache_->downloads_;
  auto down = std::find_if(downloads.begin(), downloads.end(), match);
  if (down != downloads.end()) downloads.erase(down);
}

}  // namespace VoFileServer
}  // namespace TorvikServer
