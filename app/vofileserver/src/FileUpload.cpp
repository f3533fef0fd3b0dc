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

// An upload's blocks wait for their write as they came, moved and not
// copied; a small one joins the small one before it, so a client sending
// tiny blocks makes the upload hold a few dozen pieces, not one per block.
constexpr std::size_t kJoinedBlock = 16384;

void keepBlock(FileTransferItem& item, std::string block) {
  item.blockBytes.add(static_cast<int64_t>(block.size()));
  if (!item.blocks.empty() && item.blocks.back().size() < kJoinedBlock && block.size() < kJoinedBlock)
    item.blocks.back().append(block);
  else
    item.blocks.push_back(std::move(block));
}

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
  // shares the stored file. A revoked row's file is not shared: the revoke
  // deletes it once it counted no other row, which a row taken from it here
  // could come too late to be.
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    if (!it->complete() || sameGuid(it->FileGUID, fguid)) continue;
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

namespace {

// Test seams: with WEX_TEST_READBACK_GATE (WEX_TEST_CLAIM_GATE) naming a
// file, a read-back waits before it reads (a resume after its claim, its
// stored file open) until that file exists or its upload ends, so a test
// can act meanwhile. The wait is logged.
void waitAtGate(const char* seam, const std::string& fguid, const std::function<bool()>& stopped) {
  const char* gate = std::getenv(seam);
  if (!gate || !*gate || std::filesystem::exists(gate)) return;
  WexUtils::Utils::instance().writeLog(WexUtils::DEBUG, "FUPLOADHandler: fguid=%1% waits at %2%", fguid,
                                       std::string(seam));
  for (int i = 0; i < 3000 && !stopped() && !std::filesystem::exists(gate); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

std::size_t FileHandlerCommon::takeResumable(const std::string& ssid, const std::vector<FileInfoItem>& rows,
                                             std::size_t from, FileDataCache& record, ResumeTicket& ticket,
                                             DiskFilePtr& file, std::string& full, ResumeTicketPtr* waitFor) {
  UploadJournal& journal = UploadJournal::instance();
  enum class LetGo { kRelease, kForget, kDrop };
  // A row taken and then not used goes back (kRelease), or goes with
  // (kDrop) or without (kForget) its stored file, unless whatever ended the
  // resume let it go already: the record's lock decides, as it does for
  // the enders.
  const auto letGo = [&](const FileInfoItem& row, LetGo how) {
    {
      std::lock_guard<std::mutex> lock(record.mutex_);
      if (!ticket.holding) return;
      ticket.holding = false;
    }
    if (how == LetGo::kRelease) {
      releaseTakenRow(table_, ssid, row);
      return;
    }
    if (how == LetGo::kDrop)
      dropRow(ssid, row);
    else
      table_.DeleteFileInfo(ssid, row.FileGUID);
    journal.remove(ssid, row.FileStorePath);
  };
  file.reset();
  for (std::size_t i = from; i < rows.size(); ++i) {
    const FileInfoItem& row = rows[i];
    if (row.FileStatus == kFileUploading || row.FileStatus == kFileRevoked ||
        row.FileReceivedSize <= 0 || row.complete())
      continue;
    {
      // Named before it is claimed: a revoke of the row from here on finds
      // this resume and ends it.
      std::lock_guard<std::mutex> lock(record.mutex_);
      if (ticket.ended) break;
      ticket.row = row;
    }
    // In the journal before the row can be "1": a crash from here on
    // leaves the next start a row to mend, never one stuck in "1".
    journal.add(ssid, row.FileStorePath);
    bool failed = false;
    if (!table_.ClaimFileInfo(ssid, row.FileGUID, row.FileStatus, kFileUploading, &failed)) {
      // Another upload took it. A statement that failed, or whose count is
      // unknown, may have taken it all the same: its entry stays for the
      // next start.
      if (!failed) journal.remove(ssid, row.FileStorePath);
      continue;
    }
    bool taken = false;
    {
      std::lock_guard<std::mutex> lock(record.mutex_);
      taken = !ticket.ended;
      ticket.holding = taken;
    }
    if (!taken) {
      releaseTakenRow(table_, ssid, row);
      break;
    }
    if (!storedFile(row, full)) {
      letGo(row, LetGo::kForget);
      continue;
    }
    DiskResult result = DiskResult::kOk;
    file = OpenDiskFileReadWrite(full, &result);
    if (!file && result == DiskResult::kBusy) {
      // Held still by a resume that was just ended, which lets go within
      // one piece read: this upload waits for it (on no link's strand) and
      // then resumes from the stored bytes, when the caller can wait.
      const ResumeTicketPtr holder = waitFor ? ResumeTicket::endedHolder(full) : nullptr;
      letGo(row, LetGo::kRelease);
      if (holder) {
        *waitFor = holder;
        break;
      }
      continue;
    }
    if (!file) {
      letGo(row, LetGo::kForget);
      continue;
    }
    // Taken and stopped by another upload between the select and the claim.
    FileInfoItem now;
    if (!table_.SelectFileInfoByGuid(ssid, row.FileGUID, now) ||
        now.FileReceivedSize != row.FileReceivedSize || now.FileStorePath != row.FileStorePath) {
      file.reset();
      letGo(row, LetGo::kRelease);
      continue;
    }
    if (GetDiskFileSize(file) != row.FileReceivedSize) {
      file.reset();
      letGo(row, LetGo::kDrop);
      continue;
    }
    ticket.holds(full);
    waitAtGate("WEX_TEST_CLAIM_GATE", getProperty("fguid"), [&ticket] { return ticket.ended.load(); });
    return i;
  }
  file.reset();
  return rows.size();
}

namespace {

// The registered upload of the ticket in the record's uploads (under its lock).
std::list<FileTransferItem>::iterator uploadOf(FileDataCache& record, const ResumeTicketPtr& ticket) {
  return std::find_if(record.uploads_.begin(), record.uploads_.end(),
                      [&ticket](const FileTransferItem& i) { return i.resume == ticket; });
}

// How often one FUPLOAD waits for ended resumes to let go of a stored file.
constexpr int kMaxResumeWaits = 3;

}  // namespace

struct FileHandlerCommon::ReadBack {
  std::shared_ptr<FileHandlerCommon> handler;
  UploadAsk ask;
  std::vector<FileInfoItem> rows;
  std::size_t at = 0;  // the row taken
  ResumeTicketPtr ticket;
  FileDataCachePtr record;
  std::string full;
  bool finished = false;

  // The job is over: nothing of it holds the stored file any more (the
  // caller dropped its holders first).
  void finish() {
    finished = true;
    ticket->release();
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

std::shared_ptr<FileHandlerCommon> FileHandlerCommon::continuation() const {
  auto next = std::make_shared<FileHandlerCommon>();
  next->takeRequest(request_buffer_);
  next->connect_id_ = connect_id_;
  next->file_cache_ = file_cache_;
  next->resumeWaits_ = resumeWaits_;
  return next;
}

bool FileHandlerCommon::resumeUpload(const UploadAsk& ask, const std::vector<FileInfoItem>& rows) {
  auto ticket = std::make_shared<ResumeTicket>();
  // Registered before any row is claimed: a cancel, a revoke (of this GUID
  // or of the row being claimed) or a lost link meanwhile ends it as it
  // ends any upload.
  FileTransferItem item = newItem();
  item.info.FileGUID = ask.fguid;
  item.info.FileName = ask.fname;
  item.info.FileMD5 = ask.fmd5;
  item.info.FileSize = ask.size;
  item.info.FileStatus = kFileUploading;
  item.resume = ticket;
  const WexNetIO::TcpConnectionPtr link = item.link.lock();
  FileDataCachePtr record = registerUpload(item);
  if (!record) {
    ticket->release();
    if (!link || link->isClosed())
      utils_->writeLog(WexUtils::DEBUG,
                       "FUPLOADHandler: the link of fguid=%1% was gone before its read-back began", ask.fguid);
    setFCancelResponse(ask.fguid, "0");
    answer();
    return true;
  }
  DiskFilePtr file;
  std::string full;
  ResumeTicketPtr holder;
  const std::size_t at = takeResumable(ask.ssid, rows, 0, *record, *ticket, file, full,
                                       resumeWaits_ < kMaxResumeWaits ? &holder : nullptr);
  std::unique_lock<std::mutex> lock(record->mutex_);
  auto it = uploadOf(*record, ticket);
  if (ticket->ended || it == record->uploads_.end()) {
    // Ended during the claim: whatever ended it let the row go and told
    // the client what it was to hear.
    lock.unlock();
    file.reset();
    ticket->release();
    utils_->writeLog(WexUtils::DEBUG, "FUPLOADHandler: the resume of fguid=%1% ended before its read-back began",
                     ask.fguid);
    return true;
  }
  if (at == rows.size()) {
    record->uploads_.erase(it);
    lock.unlock();
    ticket->release();
    if (!holder) return false;
    // The stored bytes are held by a resume that was ended (a cancel of
    // this client's, say): this FUPLOAD runs again once they are free.
    ++resumeWaits_;
    const std::shared_ptr<FileHandlerCommon> again = continuation();
    if (!holder->whenReleased([again] { again->startUpload(); })) startUpload();
    return true;
  }
  const FileInfoItem& row = rows[at];
  it->info = row;
  it->info.FileGUID = ask.fguid;
  it->info.FileStatus = kFileUploading;
  it->fullPath = full;
  it->bufferPosition = row.FileReceivedSize;
  // The stored file waits with the ticket for a worker: an end meanwhile
  // closes it at once.
  ticket->park(std::move(file));
  lock.unlock();
  // The read-back of the stored bytes (up to MaxFileSize) runs on the file
  // server's workers: the link's other clients go on meanwhile, and this
  // client waits for the answer anyway.
  auto job = std::make_shared<ReadBack>();
  job->handler = continuation();
  job->handler->file_cache_ = record;
  job->ask = ask;
  job->rows = rows;
  job->at = at;
  job->ticket = ticket;
  job->record = record;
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
  // Null when the upload ended while the job waited: its file was closed then.
  DiskFilePtr file = ticket.unpark();
  if (!file) return ended();
  for (;;) {
    const FileInfoItem& row = job.rows[job.at];
    waitAtGate("WEX_TEST_READBACK_GATE", job.ask.fguid, stopped);
    auto digest = std::make_unique<RunningMd5>();
    const bool read = DigestOfFile(file, row.FileReceivedSize, *digest, stopped);
    std::unique_lock<std::mutex> lock(job.record->mutex_);
    if (ticket.ended) {
      lock.unlock();
      file.reset();
      return ended();
    }
    auto it = uploadOf(*job.record, job.ticket);
    if (FileWorkers::stopping() || it == job.record->uploads_.end()) {
      lock.unlock();
      file.reset();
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
        item.file = file;
        item.digest = std::make_shared<UploadDigest>(std::move(digest));
        item.bufferPosition = image.FileReceivedSize;
        item.lastActivity = TransferClock::now();
        item.resume.reset();
        ticket.holding = false;
        lock.unlock();
        // The upload holds the stored file now.
        file.reset();
        job.finish();
        setFStartResponse(job.ask.fguid, image.FileReceivedSize);
        answer();
        return;
      }
      file.reset();
      // A row that left "1" is no longer this upload's to let go. One whose
      // write failed or cannot be told goes back, its entry kept: the row
      // may be "1" under either GUID, which the next start mends.
      if (failed)
        table_.ClaimFileInfo(ssid, row.FileGUID, kFileUploading, row.FileStatus);
      else
        UploadJournal::instance().remove(ssid, row.FileStorePath);
    } else {
      // The stored bytes cannot be read: the row and its file go.
      file.reset();
      dropRow(ssid, row);
      UploadJournal::instance().remove(ssid, row.FileStorePath);
    }
    ticket.holding = false;
    lock.unlock();

    const std::size_t next = takeResumable(ssid, job.rows, job.at + 1, *job.record, ticket, file, job.full, nullptr);
    lock.lock();
    it = uploadOf(*job.record, job.ticket);
    // Ended while the next row was taken: the ender let that one go too.
    if (ticket.ended || it == job.record->uploads_.end()) {
      lock.unlock();
      file.reset();
      return ended();
    }
    if (next == job.rows.size()) {
      job.record->uploads_.erase(it);
      lock.unlock();
      job.finish();
      uploadAnew(job.ask);
      return;
    }
    job.at = next;
    it->info = job.rows[next];
    it->info.FileGUID = job.ask.fguid;
    it->info.FileStatus = kFileUploading;
    it->fullPath = job.full;
    it->bufferPosition = job.rows[next].FileReceivedSize;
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
  item.digest = std::make_shared<UploadDigest>();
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
  const int64_t n = static_cast<int64_t>(request_buffer_->content_.size());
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
  if (item.blocks.empty()) item.bufferPosition = item.info.FileReceivedSize;
  if (n > 0 && item.blockBytes.bytes() < W) {
    keepBlock(item, std::move(request_buffer_->content_));
    item.info.FileReceivedSize += n;
  }
  const int64_t B = item.blockBytes.bytes();
  // While the process holds as many blocks as it may, the run is written
  // now, as a file's tail is, and digested before the link's next frame.
  const bool pressed = KeptBlockBytes::pastBound();
  if (B < W && item.info.FileSize - item.info.FileReceivedSize >= W && !pressed) return;

  std::size_t written = 0;
  const bool ok = SeekDiskFile(item.file, item.bufferPosition) &&
                  WriteDiskFilePieces(item.file, item.blocks, written) && static_cast<int64_t>(written) == B;
  if (!ok) return stop();
  // The run is digested beside the next one's write.
  if (pressed)
    item.digest->addNow(std::move(item.blocks));
  else
    item.digest->add(std::move(item.blocks), std::move(item.blockBytes));
  item.blocks.clear();
  item.blockBytes = KeptBlockBytes();
  item.bufferPosition = item.info.FileReceivedSize;
  if (item.info.FileReceivedSize != item.info.FileSize) return;

  // Complete: only a digest computed over the stored bytes is kept, so
  // content is never shared on a client's word. The item, with its file,
  // goes once the row is written.
  const std::string digest = item.digest->hex();
  const std::string ssid = item.ssid;
  FileInfoItem info = item.info;
  if (digest.empty() || (!info.FileMD5.empty() && info.FileMD5 != digest)) {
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
  // Only the upload's own row completes: one revoked meanwhile stays so.
  bool failed = false;
  const bool done = table_.SaveClaimedFileInfo(ssid, fguid, info, &failed);
  if (failed) {
    // Not stored as far as anyone can tell: the client hears so, and the
    // row goes back from "1" so the file can be uploaded again (its entry
    // stays when that fails too, for the next start to mend).
    utils_->writeLog(WexUtils::ERROR, "FDATAHandler: the row of fguid=%1% could not be completed; upload failed",
                     fguid);
    FileInfoItem back = item.info;
    back.FileStatus = kFileIdle;
    releaseTakenRow(table_, ssid, back);
  } else {
    uploadEnded(item);
  }
  uploads.erase(it);
  lock.unlock();
  if (done) setFOkResponse(fguid, "0");
  else setFCancelResponse(fguid, "0");
  answer();
}

void FileHandlerCommon::cancelTransfer() {
  const std::string fguid = getProperty("fguid");
  std::lock_guard<std::mutex> lock(file_cache_->mutex_);
  auto match = [&fguid](const FileTransferItem& i) { return sameGuid(i.info.FileGUID, fguid); };
  auto& uploads = file_cache_->uploads_;
  auto up = std::find_if(uploads.begin(), uploads.end(), match);
  // A resume that waits for its read-back closes its stored file now; one
  // whose read-back runs lets go within one piece, and the client's next
  // FUPLOAD of the content waits for that off this link's strand.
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
