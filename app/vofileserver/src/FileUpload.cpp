// Uploads: FUPLOAD (624) answers where to send from, or that the content is
// stored already; FDATA (625) frames are gathered and written in large
// pieces, and the last one is answered; FCANCEL (629) stops a transfer.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "FileHandlerCommon.h"
#include "FileWorkers.h"
#include "UploadJournal.h"
#include "common/StoredFiles.h"
#include "common/TextHelpers.h"
#include "wexnetio/TcpConnection.h"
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
    if (resumeUpload(ask, rows)) return;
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

std::size_t FileHandlerCommon::takeResumable(const std::string& ssid, const std::vector<FileInfoItem>& rows,
                                             std::size_t from, DiskFilePtr& file, std::string& full) {
  UploadJournal& journal = UploadJournal::instance();
  for (std::size_t i = from; i < rows.size(); ++i) {
    const FileInfoItem& row = rows[i];
    if (row.FileStatus == kFileUploading || row.FileStatus == kFileRevoked ||
        row.FileReceivedSize <= 0 || row.complete())
      continue;
    // In the journal before the row can be "1": a crash from here on
    // leaves the next start a row to mend, never one stuck in "1".
    journal.add(ssid, row.FileStorePath);
    bool failed = false;
    if (!table_.ClaimFileInfo(ssid, row.FileGUID, row.FileStatus, kFileUploading, &failed)) {
      // Another upload took it. A statement that failed may still have run:
      // its entry stays for the next start.
      if (!failed) journal.remove(ssid, row.FileStorePath);
      continue;
    }
    // A row whose stored file is not there for it goes.
    auto forget = [&] {
      table_.DeleteFileInfo(ssid, row.FileGUID);
      journal.remove(ssid, row.FileStorePath);
    };
    if (!storedFile(row, full)) {
      forget();
      continue;
    }
    DiskResult result = DiskResult::kOk;
    file = OpenDiskFileReadWrite(full, &result);
    // Held still by the read-back of an upload that was just ended: the row
    // is free, the file is not yet.
    if (!file && result == DiskResult::kBusy) {
      releaseTakenRow(table_, ssid, row);
      continue;
    }
    if (!file) {
      forget();
      continue;
    }
    // Taken and stopped by another upload between the select and the claim.
    FileInfoItem now;
    if (!table_.SelectFileInfoByGuid(ssid, row.FileGUID, now) ||
        now.FileReceivedSize != row.FileReceivedSize || now.FileStorePath != row.FileStorePath) {
      file.reset();
      releaseTakenRow(table_, ssid, row);
      continue;
    }
    if (GetDiskFileSize(file) != row.FileReceivedSize) {
      file.reset();
      dropRow(ssid, row);
      journal.remove(ssid, row.FileStorePath);
      continue;
    }
    return i;
  }
  file.reset();
  return rows.size();
}

namespace {

// Test seam: with WEX_TEST_READBACK_GATE naming a file, a read-back waits
// before it reads until that file exists (or its upload ends), so a test
// can act while a resume reads back.
void waitAtReadBackGate(const std::function<bool()>& stopped) {
  static const char* const gate = std::getenv("WEX_TEST_READBACK_GATE");
  if (!gate || !*gate) return;
  for (int i = 0; i < 3000 && !stopped() && !std::filesystem::exists(gate); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The registered upload of the ticket in the record's uploads (under its lock).
std::list<FileTransferItem>::iterator uploadOf(FileDataCache& record, const ResumeTicketPtr& ticket) {
  return std::find_if(record.uploads_.begin(), record.uploads_.end(),
                      [&ticket](const FileTransferItem& i) { return i.resume == ticket; });
}

}  // namespace

struct FileHandlerCommon::ReadBack {
  std::shared_ptr<FileHandlerCommon> handler;
  UploadAsk ask;
  std::vector<FileInfoItem> rows;
  std::size_t at = 0;  // the row taken
  ResumeTicketPtr ticket;
  FileDataCachePtr record;
  DiskFilePtr file;
  std::string full;
  bool finished = false;

  // The job is over: it holds the stored file no longer.
  void finish() {
    finished = true;
    file.reset();
    ticket->jobDone();
  }
  // A job the workers refused or dropped, or one that threw, still lets its
  // row go and answers.
  ~ReadBack() {
    if (finished) return;
    try {
      handler->abandonReadBack(*this);
    } catch (...) {
    }
    finish();
  }
};

bool FileHandlerCommon::resumeUpload(const UploadAsk& ask, const std::vector<FileInfoItem>& rows) {
  DiskFilePtr file;
  std::string full;
  const std::size_t at = takeResumable(ask.ssid, rows, 0, file, full);
  if (at == rows.size()) return false;
  const FileInfoItem& row = rows[at];
  auto ticket = std::make_shared<ResumeTicket>();
  ticket->row = row;
  ticket->holding = true;
  // Registered before the read-back starts: a cancel, a revoke or a lost
  // link meanwhile ends it as it ends any upload, and lets the row go.
  FileTransferItem item = newItem();
  item.info = row;
  item.info.FileGUID = ask.fguid;
  item.info.FileStatus = kFileUploading;
  item.fullPath = full;
  item.bufferPosition = row.FileReceivedSize;
  item.resume = ticket;
  FileDataCachePtr record = registerUpload(item);
  if (!record) {
    file.reset();
    releaseTakenRow(table_, ask.ssid, row);
    utils_->writeLog(WexUtils::DEBUG, "FUPLOADHandler: the link of fguid=%1% was gone before its read-back began",
                     ask.fguid);
    setFCancelResponse(ask.fguid, "0");
    answer();
    return true;
  }
  // The read-back of the stored bytes (up to MaxFileSize) runs on the file
  // server's workers: the link's other clients go on meanwhile, and this
  // client waits for the answer anyway.
  auto job = std::make_shared<ReadBack>();
  job->handler = std::make_shared<FileHandlerCommon>();
  job->handler->takeRequest(request_buffer_);
  job->handler->connect_id_ = connect_id_;
  job->handler->file_cache_ = record;
  job->ask = ask;
  job->rows = rows;
  job->at = at;
  job->ticket = ticket;
  job->record = record;
  job->file = std::move(file);
  job->full = full;
  // Refused (too many wait already) or dropped at a stop, the job lets its
  // row go and answers as it goes.
  FileWorkers::run([job] {
    try {
      job->handler->readBack(*job);
    } catch (...) {
      job->handler->abandonReadBack(*job);
      job->finish();
      throw;
    }
  });
  return true;
}

void FileHandlerCommon::readBack(ReadBack& job) {
  const std::string& ssid = job.ask.ssid;
  ResumeTicket& ticket = *job.ticket;
  const auto stopped = [&ticket] { return ticket.ended.load() || FileWorkers::stopping(); };
  // Ended meanwhile: whatever ended it let the row go.
  const auto ended = [&] {
    job.finish();
    utils_->writeLog(WexUtils::DEBUG, "FUPLOADHandler: the read-back for fguid=%1% stopped, its upload ended",
                     job.ask.fguid);
  };
  for (;;) {
    const FileInfoItem& row = job.rows[job.at];
    waitAtReadBackGate(stopped);
    auto digest = std::make_shared<RunningMd5>();
    const bool read = DigestOfFile(job.file, row.FileReceivedSize, *digest, stopped);
    std::unique_lock<std::mutex> lock(job.record->mutex_);
    if (ticket.ended) return ended();
    auto it = uploadOf(*job.record, job.ticket);
    if (FileWorkers::stopping() || it == job.record->uploads_.end()) {
      lock.unlock();
      abandonReadBack(job);
      return job.finish();
    }
    if (read) {
      if (!sameGuid(row.FileGUID, job.ask.fguid)) {
        FileInfoItem own;
        if (table_.SelectFileInfoByGuid(ssid, job.ask.fguid, own)) dropRow(ssid, own);
      }
      FileInfoItem image = row;
      image.FileGUID = job.ask.fguid;
      image.FileStatus = kFileUploading;
      bool failed = false;
      // Written only while the row is still this upload's.
      if (table_.SaveClaimedFileInfo(ssid, row.FileGUID, image, &failed)) {
        FileTransferItem& item = *it;
        item.info = image;
        item.file = job.file;
        item.digest = digest;
        item.bufferPosition = image.FileReceivedSize;
        item.lastActivity = TransferClock::now();
        item.resume.reset();
        ticket.holding = false;
        job.finish();
        lock.unlock();
        setFStartResponse(job.ask.fguid, image.FileReceivedSize);
        answer();
        return;
      }
      job.file.reset();
      // A row that left "1" is no longer this upload's to let go.
      if (failed) releaseTakenRow(table_, ssid, row);
      else UploadJournal::instance().remove(ssid, row.FileStorePath);
    } else {
      // The stored bytes cannot be read: the row and its file go.
      job.file.reset();
      dropRow(ssid, row);
      UploadJournal::instance().remove(ssid, row.FileStorePath);
    }
    ticket.holding = false;
    lock.unlock();

    DiskFilePtr file;
    std::string full;
    const std::size_t next = takeResumable(ssid, job.rows, job.at + 1, file, full);
    lock.lock();
    it = uploadOf(*job.record, job.ticket);
    // Ended while the next row was taken: that one goes back too.
    if (ticket.ended || it == job.record->uploads_.end()) {
      if (next < job.rows.size()) {
        file.reset();
        releaseTakenRow(table_, ssid, job.rows[next]);
      }
      return ended();
    }
    if (next == job.rows.size()) {
      job.record->uploads_.erase(it);
      job.finish();
      lock.unlock();
      uploadAnew(job.ask);
      return;
    }
    job.at = next;
    job.file = std::move(file);
    job.full = full;
    ticket.row = job.rows[next];
    ticket.holding = true;
    it->info = job.rows[next];
    it->info.FileGUID = job.ask.fguid;
    it->info.FileStatus = kFileUploading;
    it->fullPath = full;
    it->bufferPosition = ticket.row.FileReceivedSize;
  }
}

void FileHandlerCommon::abandonReadBack(ReadBack& job) {
  if (job.finished) return;
  {
    std::lock_guard<std::mutex> lock(job.record->mutex_);
    if (job.ticket->ended) return;
    const auto it = uploadOf(*job.record, job.ticket);
    if (it != job.record->uploads_.end()) job.record->uploads_.erase(it);
    endResume(table_, job.ask.ssid, *job.ticket);
  }
  setFCancelResponse(job.ask.fguid, "0");
  answer();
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

FileDataCachePtr FileHandlerCommon::registerUpload(const FileTransferItem& item) {
  FileDataCachePtr record = cache_.addUpload(connect_id_, item);
  const WexNetIO::TcpConnectionPtr link = item.link.lock();
  if (!record || !link || !link->isClosed()) return record;
  // The link was lost before the upload was in the record, so its loss did
  // not end it: it goes again, unless the loss came after all and ended it.
  std::lock_guard<std::mutex> lock(record->mutex_);
  auto& uploads = record->uploads_;
  const auto it = std::find_if(uploads.begin(), uploads.end(), [&item](const FileTransferItem& i) {
    return i.linkId == item.linkId && sameGuid(i.info.FileGUID, item.info.FileGUID);
  });
  if (it == uploads.end()) return record;
  uploads.erase(it);
  return nullptr;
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
  // A piece before the upload was told where to start (its read-back runs),
  // one that does not follow on, or one that reaches past the declared size.
  if (item.resume || fpointer != item.info.FileReceivedSize || fpointer + n > item.info.FileSize)
    return stop();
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
  // Only the upload's own row completes: one revoked meanwhile stays so. A
  // row that could not be written stays "1" in the journal: the next start
  // finds every byte and completes it.
  bool failed = false;
  const bool lost = !table_.SaveClaimedFileInfo(ssid, fguid, info, &failed) && !failed;
  if (!failed) uploadEnded(item);
  uploads.erase(it);
  lock.unlock();
  if (lost) setFCancelResponse(fguid, "0");
  else setFOkResponse(fguid, "0");
  answer();
}

void FileHandlerCommon::cancelTransfer() {
  const std::string fguid = getProperty("fguid");
  ResumeTicketPtr readBack;
  {
    std::lock_guard<std::mutex> lock(file_cache_->mutex_);
    auto match = [&fguid](const FileTransferItem& i) { return sameGuid(i.info.FileGUID, fguid); };
    auto& uploads = file_cache_->uploads_;
    auto up = std::find_if(uploads.begin(), uploads.end(), match);
    if (up != uploads.end()) {
      readBack = up->resume;
      stopUpload(table_, *up);
      uploads.erase(up);
    }
    auto& downloads = file_cache_->downloads_;
    auto down = std::find_if(downloads.begin(), downloads.end(), match);
    if (down != downloads.end()) downloads.erase(down);
  }
  // The row is free at once; the client's next frame (a new FUPLOAD of the
  // content, say) finds the stored file free too, as the ended read-back
  // stops within one piece.
  if (readBack && !readBack->waitJobDone(kReadBackEndWait))
    utils_->writeLog(WexUtils::WARN, "FCANCELHandler: the read-back of fguid=%1% still holds its file", fguid);
}

}  // namespace VoFileServer
}  // namespace TorvikServer
