/*
 * Keeps the running uploads and downloads in records by transfer key and ends them by link, by
 * idleness, by tenant and GUID, or all at once. Those endings go through endMatching, which walks
 * a copy of the record map; an upload's row is written through stopUpload, or let go through
 * endResume when the upload is still a resume. A ResumeTicket passes the stored file between
 * claim, waiting read-back and whoever ends the resume. Where a record's lock and the manager's
 * are both held, the record's is taken first; a ticket's lock and the resume holders' lock are not
 * held together.
 */
#include "DataCacheManager.h"

#include <openssl/evp.h>

#include <algorithm>

#include "UploadJournal.h"

#include <boost/asio/post.hpp>

#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/HexText.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

// ---- RunningMd5 -------------------------------------------------------------------

struct RunningMd5::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

RunningMd5::RunningMd5() : impl_(std::make_unique<Impl>()) {
  EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr);
}

RunningMd5::~RunningMd5() = default;

void RunningMd5::update(const void* data, std::size_t n) {
  // An empty piece is skipped, so data may be null when n is 0.
  if (n > 0) EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string RunningMd5::hex() {
  // A copy is finished, so the running digest can go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, impl_->ctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, digest, &length);
  EVP_MD_CTX_free(copy);
  return WexUtils::hexText(digest, length);
}

// ---- items ------------------------------------------------------------------------

bool DigestOfFile(const DiskFilePtr& file, int64_t length, RunningMd5& digest,
                  const std::function<bool()>& stopped) {
  // Reads in pieces of 1 MiB: a length of 2.5 MiB takes reads of 1, 1 and 0.5 MiB, and stopped is
  // asked before each.
  std::string chunk(1 << 20, '\0');
  if (!SeekDiskFile(file, 0)) return false;
  int64_t left = length;
  while (left > 0) {
    if (stopped && stopped()) return false;
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, chunk.size()));
    std::size_t got = 0;
    // ReadDiskFile reports the end of the file as success with fewer bytes, so the count is
    // checked too: a file shorter than length fails. The digest has then taken in the earlier
    // pieces and is of no further use.
    if (!ReadDiskFile(file, &chunk[0], want, got) || got != want) return false;
    digest.update(chunk.data(), got);
    left -= static_cast<int64_t>(got);
  }
  return true;
}

namespace {

// The stored files that resumes hold, by path: a new upload that finds one
// busy learns whether an ended resume still lets go of it.
struct ResumeHolders {
  std::mutex mutex;
  // Weak, so an entry here does not keep a ticket alive.
  std::map<std::string, std::weak_ptr<ResumeTicket>> byPath;
};

ResumeHolders& resumeHolders() {
  static ResumeHolders h;
  return h;
}

}  // namespace

void ResumeTicket::end() {
  std::unique_lock<std::mutex> lock(mutex_);
  ended = true;
  // While the claim or read-back works with the file, only the flag is set; its own park or
  // release then does the letting go.
  if (!working_) letGo(lock);
}

void ResumeTicket::holds(const std::string& path) {
  std::string previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old path is carried out of this block because the holders' lock is taken only after the
    // ticket's is free, as in letGo.
    previous = std::move(path_);
    path_ = path;
  }
  ResumeHolders& h = resumeHolders();
  std::lock_guard<std::mutex> lock(h.mutex);
  // A read-back that goes on to another row let go of the file before: left
  // here, the old path would name this resume for good, and a new upload of
  // that file would wait on it.
  if (previous != path) forgetHolder(h.byPath, previous);
  // A later resume of the same path replaces the entry. shared_from_this needs the ticket to be
  // owned by a shared_ptr already.
  h.byPath[path] = shared_from_this();
}

void ResumeTicket::forgetHolder(std::map<std::string, std::weak_ptr<ResumeTicket>>& byPath,
                                const std::string& path) {
  if (path.empty()) return;
  const auto it = byPath.find(path);
  // The entry may by now name another resume that took over the path, so it is erased only when it
  // still points to this one.
  if (it != byPath.end() && it->second.lock().get() == this) byPath.erase(it);
}

void ResumeTicket::park(DiskFilePtr file) {
  std::unique_lock<std::mutex> lock(mutex_);
  working_ = false;
  parked_ = std::move(file);
  // An end that came while the claim was working left the closing to this call.
  if (ended) letGo(lock);
}

DiskFilePtr ResumeTicket::unpark() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set even when null is returned, so release has to follow in both cases: without it, callbacks
  // given to whenReleased from here on would not be posted.
  working_ = true;
  return ended ? nullptr : std::move(parked_);
}

void ResumeTicket::release() {
  std::unique_lock<std::mutex> lock(mutex_);
  working_ = false;
  letGo(lock);
}

bool ResumeTicket::whenReleased(std::function<void()> then) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the same lock that letGo holds while it takes the waiting list, so a callback is
  // either refused here or posted later, not lost between the two.
  if (!working_ && !parked_) return false;
  waiting_.push_back(std::move(then));
  return true;
}

void ResumeTicket::letGo(std::unique_lock<std::mutex>& lock) {
  // File, callbacks and path are moved out under the lock, so a second call finds nothing left to
  // close, post or forget.
  DiskFilePtr file = std::move(parked_);
  std::vector<std::function<void()>> waiting;
  waiting.swap(waiting_);
  const std::string path = std::move(path_);
  path_.clear();
  lock.unlock();
  // Closed before anyone waiting for the file goes on.
  file.reset();
  if (!path.empty()) {
    ResumeHolders& h = resumeHolders();
    std::lock_guard<std::mutex> held(h.mutex);
    forgetHolder(h.byPath, path);
  }
  // Posted, never run here: the caller may hold the record's lock, which
  // what waits (a revoke, a new upload) takes.
  boost::asio::io_context& pool = WexUtils::Utils::instance().AsyncIoService();
  for (auto& then : waiting) boost::asio::post(pool, std::move(then));
}

ResumeTicketPtr ResumeTicket::endedHolder(const std::string& path) {
  ResumeTicketPtr ticket;
  {
    ResumeHolders& h = resumeHolders();
    std::lock_guard<std::mutex> lock(h.mutex);
    const auto it = h.byPath.find(path);
    if (it != h.byPath.end()) ticket = it->second.lock();
  }
  return ticket && ticket->ended ? ticket : nullptr;
}

void releaseTakenRow(FileInfoTable& table, const std::string& ssid, const FileInfoItem& row) {
  bool failed = false;
  // The claim is conditional on status "1". Its result is not needed: a row that has left "1" is
  // done with as well, and only a failed statement keeps the journal entry.
  table.ClaimFileInfo(ssid, row.FileGUID, kFileUploading, row.FileStatus, &failed);
  if (!failed) UploadJournal::instance().remove(ssid, row.FileStorePath);
}

void endResume(FileInfoTable& table, const std::string& ssid, ResumeTicket& ticket) {
  // The file first: the row let go is free for a new upload of the content,
  // which then finds the file free too, unless a claim or read-back still
  // works with it.
  ticket.end();
  if (ticket.holding) releaseTakenRow(table, ssid, ticket.row);
  // Cleared so that ending the same ticket again does not touch the row a second time.
  ticket.holding = false;
}

bool stopUpload(FileInfoTable& table, FileTransferItem& item) {
  if (item.resume) {
    endResume(table, item.ssid, *item.resume);
    return true;
  }
  // Only bytes on disk count. With 5000 bytes written and 300 still in blocks, the row records
  // 5000 and the client sends the 300 again.
  item.info.FileReceivedSize = item.bufferPosition;
  item.info.FileStatus = kFileIdle;
  // A row left in "1" stays in the journal, for the next start to mend; a
  // row that left "1" (revoked meanwhile) is not the upload's to write.
  bool failed = false;
  // Three outcomes: the row was saved, or it had left "1" (not saved, not failed), and both take
  // the upload out of the journal; a failed statement returns false and leaves the entry there.
  if (!table.SaveClaimedFileInfo(item.ssid, item.info.FileGUID, item.info, &failed) && failed)
    return false;
  uploadEnded(item);
  return true;
}

void uploadEnded(const FileTransferItem& item) {
  UploadJournal::instance().remove(item.ssid, item.info.FileStorePath);
}

// ---- DataCacheManager ---------------------------------------------------------------

DataCacheManager& DataCacheManager::instance() {
  static DataCacheManager manager;
  return manager;
}

DataCacheManager::DataCacheManager() = default;
DataCacheManager::~DataCacheManager() = default;

FileDataCachePtr DataCacheManager::GetFileDataCache(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The shared pointer keeps the record alive after the lock is gone, though the record may leave
  // the manager meanwhile; dropped_, read under the record's own lock, tells.
  const auto it = records_.find(key);
  return it == records_.end() ? nullptr : it->second;
}

FileDataCachePtr DataCacheManager::GetFileDataCacheCreate(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& record = records_[key];
  // Filled under the same lock as the insertion, so callers asking for one new key at once share
  // one record.
  if (!record) record = std::make_shared<FileDataCache>();
  return record;
}

void DataCacheManager::SetFileDataCache(const std::string& key, const FileDataCachePtr& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_[key] = record;
}

void DataCacheManager::RemoveFileDataCache(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.erase(key);
}

std::size_t DataCacheManager::recordCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

FileDataCachePtr DataCacheManager::addUpload(const std::string& key, FileTransferItem item) {
  return add(key, std::move(item), false);
}

void DataCacheManager::addDownload(const std::string& key, FileTransferItem item) {
  add(key, std::move(item), true);
}

FileDataCachePtr DataCacheManager::add(const std::string& key, FileTransferItem item, bool download) {
  // Looks the record up again until it locks one still in the manager. dropRecordLocked takes the
  // record out of the map before its lock is free, so the next round does not meet the same
  // dropped record.
  for (;;) {
    const FileDataCachePtr record = GetFileDataCacheCreate(key);
    std::lock_guard<std::mutex> lock(record->mutex_);
    // A record emptied and dropped meanwhile takes nothing: the item would be
    // lost with it.
    if (record->dropped_) continue;
    if (!download) {
      for (const auto& running : record->uploads_)
        if (WexCommon::CompareNoCase(running.info.FileGUID, item.info.FileGUID) == 0) return nullptr;
    }
    record->lastUse = TransferClock::now();
    // Copied first, because the item is moved into the list on the next line.
    const std::string linkId = item.linkId;
    (download ? record->downloads_ : record->uploads_).push_back(std::move(item));
    if (download) {
      // The manager's lock is taken inside the record's here, so code holding the manager's lock
      // must not wait for a record's: the two threads could block each other.
      std::lock_guard<std::mutex> managerLock(mutex_);
      downloadLinks_[linkId].keys.insert(key);
    }
    return record;
  }
}

std::vector<std::pair<std::string, FileDataCachePtr>> DataCacheManager::downloadRecords(
    const std::string& linkId) {
  std::vector<std::pair<std::string, FileDataCachePtr>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto link = downloadLinks_.find(linkId);
  if (link == downloadLinks_.end()) return out;
  LinkDownloads& d = link->second;
  // With keys a, b, c and after empty, the first call gives a, b, c and sets after to a; the next
  // gives b, c, a, then c, a, b, and past c it wraps to a again. The key in after need not exist
  // any more, since upper_bound only needs its place in the order.
  auto start = d.keys.upper_bound(d.after);
  if (start == d.keys.end()) start = d.keys.begin();
  auto it = start;
  for (std::size_t i = 0, n = d.keys.size(); i < n; ++i) {
    const auto record = records_.find(*it);
    // A key can outlast its record, since endIdle drops records without touching the link's keys;
    // such a key is passed over.
    if (record != records_.end()) out.emplace_back(*it, record->second);
    if (++it == d.keys.end()) it = d.keys.begin();
  }
  if (!out.empty()) d.after = out.front().first;
  return out;
}

void DataCacheManager::forgetDownloadKey(const std::string& linkId, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto link = downloadLinks_.find(linkId);
  if (link == downloadLinks_.end()) return;
  link->second.keys.erase(key);
  // The rotation mark goes with the link's entry, so a link that gets downloads again starts from
  // its first key.
  if (link->second.keys.empty()) downloadLinks_.erase(link);
}

std::vector<std::pair<std::string, FileDataCachePtr>> DataCacheManager::snapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, so that endMatching can lock each record without holding the manager's lock.
  return {records_.begin(), records_.end()};
}

void DataCacheManager::dropRecordLocked(const std::string& key, const FileDataCachePtr& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = records_.find(key);
  // Another record may stand under the key by now, and that one must stay.
  if (it != records_.end() && it->second == record) records_.erase(it);
  record->dropped_ = true;
}

std::vector<EndedTransfer> DataCacheManager::endMatching(
    const ItemFilter& match, bool saveUploads, bool dropEmptied,
    const TransferClock::time_point* unusedSince) {
  std::vector<EndedTransfer> ended;
  FileInfoTable table(db_);
  // Records added after this copy are not visited.
  for (const auto& entry : snapshot()) {
    const FileDataCachePtr& record = entry.second;
    std::lock_guard<std::mutex> lock(record->mutex_);
    bool changed = false;
    for (auto* list : {&record->uploads_, &record->downloads_}) {
      for (auto it = list->begin(); it != list->end();) {
        if (!match(*it)) {
          ++it;
          continue;
        }
        const bool upload = list == &record->uploads_;
        // A resume that reads back lets its row go whatever ends it; a
        // revoke then marks the row itself.
        const ResumeTicketPtr resume = upload ? it->resume : nullptr;
        // The result is not used: the item leaves the list even when its row could not be written,
        // and the journal entry then remains.
        if (upload && (saveUploads || resume)) stopUpload(table, *it);
        // Filled before the erase, which destroys the item. The upload flag is set only when no
        // row was dealt with here, so the caller knows that the row and the journal are left to
        // it.
        ended.push_back({it->link, entry.first, it->info.FileGUID, upload && !saveUploads && !resume,
                         it->ssid, it->info.FileStorePath, resume});
        it = list->erase(it);
        changed = true;
      }
    }
    if (changed) record->lastUse = TransferClock::now();
    const bool empty = record->uploads_.empty() && record->downloads_.empty();
    // An emptied record goes at once with dropEmptied. Otherwise it stays, with lastUse just
    // renewed, until a later call with unusedSince finds it old enough.
    if (empty && ((changed && dropEmptied) || (unusedSince && record->lastUse <= *unusedSince)))
      dropRecordLocked(entry.first, record);
  }
  return ended;
}

void DataCacheManager::onLinkLost(const std::string& linkId) {
  // Runs before the manager's lock is taken, because endMatching takes that lock itself and a
  // std::mutex cannot be locked twice by one thread.
  endMatching([&linkId](const FileTransferItem& item) { return item.linkId == linkId; }, true,
              true, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  downloadLinks_.erase(linkId);
}

void DataCacheManager::stopAll() {
  endMatching([](const FileTransferItem&) { return true; }, true, true, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  downloadLinks_.clear();
}

void DataCacheManager::endIdle(TransferClock::time_point now, std::chrono::milliseconds idle) {
  // With now at 100 s and idle at 30 s, since is 70 s: an item last active at 70 s ends, one at 71
  // s stays.
  const TransferClock::time_point since = now - idle;
  // A read-back is progress of its own: it ends by itself.
  endMatching([since](const FileTransferItem& item) { return !item.resume && item.lastActivity <= since; },
              true, true, &since);
}

std::vector<EndedTransfer> DataCacheManager::endTransfersOf(const std::string& ssid,
                                                            const std::string& guid) {
  using WexCommon::CompareNoCase;
  return endMatching(
      [&](const FileTransferItem& item) {
        // A resume reading back is of the client's GUID and of the row it took.
        return CompareNoCase(item.ssid, ssid) == 0 &&
               (CompareNoCase(item.info.FileGUID, guid) == 0 ||
                (item.resume && CompareNoCase(item.resume->row.FileGUID, guid) == 0));
      },
      false, false, nullptr);
}

void DataCacheManager::clearForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Drops the items without stopUpload, so no row is written and no journal entry removed.
  records_.clear();
  downloadLinks_.clear();
}

}  // namespace VoFileServer
}  // namespace TorvikServer
