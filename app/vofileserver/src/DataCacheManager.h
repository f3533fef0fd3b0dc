// The running transfers in memory, grouped by transfer key (the client's
// _connect_id_): one record per key holds its uploads and downloads, each
// with its open file, the position reached, its byte buffer and the image of
// its row. An item also keeps the tenant and user of the request that made
// it and the link it came on, so whatever ends it (a lost link, idleness, a
// revoke) can write its row and tell its client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CWexBuffer.h"
#include "DiskFile.h"
#include "FileInfoTable.h"
#include "KeptBlockBytes.h"
#include "UploadDigest.h"
#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexCommon {
class DBManager;
}
namespace VoFileServer {

using TransferClock = std::chrono::steady_clock;

// The MD5 of an upload's stored bytes, taken as they reach the disk.
class RunningMd5 {
 public:
  RunningMd5();
  ~RunningMd5();
  RunningMd5(const RunningMd5&) = delete;
  RunningMd5& operator=(const RunningMd5&) = delete;
  void update(const void* data, std::size_t n);
  // 32 lower-case hex digits of what was given so far.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A resumed upload, from the claim of a partial row until the stored bytes
// were read back and the upload takes data. The upload is in its record
// from before the claim, so whatever ends an upload (a cancel, a revoke, a
// lost link, a stop) ends this one too, a revoke of the row it tries
// included. The ticket owns the stored file while the read-back waits for
// a worker: whoever ends the resume then closes the file at once. Only a
// claim or a read-back that is working with the file holds it a little
// longer (it stops within one piece), and whoever needs the file waits for
// it through whenReleased, on no link's strand. row and holding are
// guarded by the record's mutex.
class ResumeTicket : public std::enable_shared_from_this<ResumeTicket> {
 public:
  ResumeTicket() = default;
  ResumeTicket(const ResumeTicket&) = delete;
  ResumeTicket& operator=(const ResumeTicket&) = delete;

  FileInfoItem row;       // the row tried or taken, with the status it had before
  bool holding = false;   // the row is in "1" for this resume
  // The upload was ended: the claim and the read-back stop, and its row was let go.
  std::atomic<bool> ended{false};

  // Ends the resume: a stored file that waits for its read-back closes now.
  void end();
  // The claim opened the stored file at the path: it is this resume's.
  void holds(const std::string& path);
  // The claim is done: the file waits here for the read-back (closed at
  // once when the resume ended meanwhile), and no one works with it.
  void park(DiskFilePtr file);
  // The read-back begins: the parked file, or null when the resume ended
  // while it waited (the file was closed then).
  DiskFilePtr unpark();
  // Whoever worked with the stored file let go of it for good (the caller
  // dropped its own holders first); those waiting for it go on.
  void release();
  // Runs then once nothing of this resume holds the stored file, on the
  // asynchronous pool; false (then not kept) when nothing does now.
  bool whenReleased(std::function<void()> then);

  // The ended resume whose claim or read-back still holds the stored file
  // at the path; null when none does.
  static std::shared_ptr<ResumeTicket> endedHolder(const std::string& path);

 private:
  // Closes what is parked, forgets the path and lets the waiting go on;
  // unlocks.
  void letGo(std::unique_lock<std::mutex>& lock);
  // Drops the path's entry of the resume holders when it names this resume
  // (the caller holds their lock).
  void forgetHolder(std::map<std::string, std::weak_ptr<ResumeTicket>>& byPath,
                    const std::string& path);

  std::mutex mutex_;
  bool working_ = true;  // the claim works from the start
  std::string path_;     // the stored file held, while it is
  DiskFilePtr parked_;
  std::vector<std::function<void()>> waiting_;
};
using ResumeTicketPtr = std::shared_ptr<ResumeTicket>;

struct FileTransferItem {
  FileInfoItem info;  // in a download, FileReceivedSize is the next byte to send
  DiskFilePtr file;
  std::string fullPath;
  // Download: bytes read ahead.
  std::shared_ptr<CWexBuffer> buffer = std::make_shared<CWexBuffer>();
  // Upload: the blocks received and not yet written, as they came (a block
  // is kept, not copied; small ones are joined), and their bytes.
  std::vector<std::string> blocks;
  KeptBlockBytes blockBytes;
  // Upload: the bytes on disk; download: the offset of the buffer's first
  // unread byte (0 before the first read).
  int64_t bufferPosition = 0;

  // The request that made the item.
  std::string ssid;
  std::string userId;
  std::string key;
  std::string linkId;
  std::weak_ptr<WexNetIO::TcpConnection> link;
  // The last frame (upload) or block sent (download).
  TransferClock::time_point lastActivity = TransferClock::now();
  // Uploads only: the digest of the bytes written.
  std::shared_ptr<UploadDigest> digest;
  // Set while the upload waits for its read-back: it takes no data.
  ResumeTicketPtr resume;
};

struct FileDataCache {
  std::list<FileTransferItem> downloads_;
  std::list<FileTransferItem> uploads_;
  // Guards both lists, every item in them and the fields below.
  std::mutex mutex_;
  // Set once the record left the manager: nothing is added to it any more.
  bool dropped_ = false;
  TransferClock::time_point lastUse = TransferClock::now();
};
using FileDataCachePtr = std::shared_ptr<FileDataCache>;

// The MD5 of the first length bytes of the file, read back from its start;
// false when they cannot be read or stopped() (when given) turns true on
// the way.
bool DigestOfFile(const DiskFilePtr& file, int64_t length, RunningMd5& digest,
                  const std::function<bool()>& stopped = {});

// A transfer that was ended for its client's sake: where to send the 629.
struct EndedTransfer {
  std::weak_ptr<WexNetIO::TcpConnection> link;
  std::string key;
  std::string guid;
  // An upload ended without its row written (a revoke writes it): its
  // tenant and stored file, for the journal once the row is written.
  bool upload = false;
  std::string ssid;
  std::string storePath;
  // A resume that was reading back: its job may still hold the stored file.
  ResumeTicketPtr resume;
};

// Lets go of a row this server took for an upload: it goes back from "1" to
// the status it had (row.FileStatus), unless it left "1" meanwhile (a
// revoke marked it); then it leaves the journal, unless the statement
// failed (the row may still be "1": the next start mends it).
void releaseTakenRow(FileInfoTable& table, const std::string& ssid, const FileInfoItem& row);
// Ends a resume that reads back: the job stops, the row it holds is let go.
// Under the record's lock.
void endResume(FileInfoTable& table, const std::string& ssid, ResumeTicket& ticket);
// Stops an upload item: its row records the bytes on disk (buffered bytes
// are dropped) in status "0", so a later upload resumes from there; once
// written, the upload leaves the journal. A resume still reading back ends,
// its row let go. Under the record's lock. False when the row could not be
// written.
bool stopUpload(FileInfoTable& table, FileTransferItem& item);
// The upload's row left status "1": it leaves the journal.
void uploadEnded(const FileTransferItem& item);

class DataCacheManager {
 public:
  static DataCacheManager& instance();
  DataCacheManager();
  virtual ~DataCacheManager();
  DataCacheManager(const DataCacheManager&) = delete;
  DataCacheManager& operator=(const DataCacheManager&) = delete;

  // The database the ending steps write rows to (tests give their own).
  void setDBManager(WexCommon::DBManager* db) { db_ = db; }

  FileDataCachePtr GetFileDataCache(const std::string& key);
  FileDataCachePtr GetFileDataCacheCreate(const std::string& key);
  void SetFileDataCache(const std::string& key, const FileDataCachePtr& record);
  void RemoveFileDataCache(const std::string& key);
  std::size_t recordCount();

  // Appends the item to the key's uploads (downloads) in a record that is
  // in the manager; that record. An upload is refused (null) when the key
  // uploads its GUID already. A download also enters the link's push list.
  FileDataCachePtr addUpload(const std::string& key, FileTransferItem item);
  void addDownload(const std::string& key, FileTransferItem item);

  // The records with downloads on the link, each key once, starting one
  // key further at every call so that no download waits behind the others.
  std::vector<std::pair<std::string, FileDataCachePtr>> downloadRecords(const std::string& linkId);
  void forgetDownloadKey(const std::string& linkId, const std::string& key);

  // Every transfer that came on the link ends: uploads stop (stopUpload),
  // downloads are dropped; records left empty leave the manager.
  void onLinkLost(const std::string& linkId);
  // The server stops: every upload stops as on a lost link, every download
  // is dropped.
  void stopAll();
  // The same for transfers without a frame or progress for the idle period;
  // empty records unused for that long leave the manager.
  void endIdle(TransferClock::time_point now, std::chrono::milliseconds idle);
  // Ends the transfers of the tenant's GUID (a revoke): no row is written,
  // the revoke marks it; a resume reading back, of that GUID or taking its
  // row, lets its row go. The records stay, so their clients' next frames
  // are answered as for any ended transfer. The ended ones, for their 629.
  std::vector<EndedTransfer> endTransfersOf(const std::string& ssid, const std::string& guid);

  void clearForTest();

 private:
  using ItemFilter = std::function<bool(const FileTransferItem&)>;
  // Takes the matching items out of every record (uploads stopped when
  // saveUploads), drops the records it emptied when dropEmptied and, with
  // unusedSince, the empty ones unused since then; the ended items.
  std::vector<EndedTransfer> endMatching(const ItemFilter& match, bool saveUploads,
                                         bool dropEmptied,
                                         const TransferClock::time_point* unusedSince);
  FileDataCachePtr add(const std::string& key, FileTransferItem item, bool download);
  std::vector<std::pair<std::string, FileDataCachePtr>> snapshot();
  // Under the record's lock: takes it out of the manager when it is still there.
  void dropRecordLocked(const std::string& key, const FileDataCachePtr& record);

  struct LinkDownloads {
    std::set<std::string> keys;
    std::string after;
  };

  WexCommon::DBManager* db_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, FileDataCachePtr> records_;
  std::map<std::string, LinkDownloads> downloadLinks_;
};

}  // namespace VoFileServer
}  // namespace TorvikServer
