/*
 * Logs on disk which uploads are under way, so that the next start can settle those a crash cut
 * short. add() appends a "+" line and waits for a sync, remove() and forget() append "-" lines
 * without one, and live_ holds the resulting count per key. open() replays the file into live_,
 * compacts it and returns the keys left, which RecoverUploads() compares with the table's rows and
 * the stored file before it forgets them. mutex_ guards the state; a sync runs without it, marked
 * by syncing_, and whoever closes or replaces the descriptor waits for that first.
 */
#include "UploadJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "DataCacheManager.h"
#include "DiskFile.h"
#include "common/StoredFiles.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

namespace {

// A line per change: "+" or "-", the tenant and the stored path, escaped
// as frame texts are (no blank or line feed is left in them).
std::string lineOf(char op, const std::string& ssid, const std::string& storePath) {
  const WexUtils::Utils& u = WexUtils::Utils::instance();
  return std::string(1, op) + " " + u.encodeURL(ssid) + " " + u.encodeURL(storePath) + "\n";
}

// A rename or a new name in the folder is on disk once the folder is synced.
void syncFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "a/b.journal" gives "a", "/b.journal" gives "/", and a bare name gives the current folder.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal before any byte was written is no failure. After a short write, say 4 of 10 bytes,
    // the loop goes on at offset 4.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UploadJournal& UploadJournal::instance() {
  static UploadJournal journal;
  return journal;
}

UploadJournal::~UploadJournal() { close(); }

std::string UploadJournalPath(const std::string& dataFolder, const std::string& serverName) {
  std::string name = serverName.empty() ? std::string("FileServer") : serverName;
  // A separator in the name would lead to another folder: "a/b" becomes "a_b.journal".
  for (char& c : name)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return dataFolder + "/.uploads/" + name + ".journal";
}

std::vector<UploadJournal::Entry> UploadJournal::open(const std::string& path) {
  Lock lock(mutex_);
  // A sync under way uses the old descriptor without the lock; closed now, its number could go to
  // another file in the middle of it.
  waitNoSyncLocked(lock);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  live_.clear();
  lines_ = 0;
  path_ = path;
  const WexUtils::Utils& u = WexUtils::Utils::instance();
  {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t a = line.find(' ');
      const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
      // The operation is one character, so the first blank is at index 1. A line cut short before
      // its second blank, such as "+ t1", is skipped.
      if (a != 1 || b == std::string::npos) continue;
      Key key(u.decodeURL(line.substr(a + 1, b - a - 1)), u.decodeURL(line.substr(b + 1)));
      if (line[0] == '+') {
        ++live_[key];
      } else if (line[0] == '-') {
        auto it = live_.find(key);
        // Two "+" and one "-" leave a count of 1; a "-" whose key is not live changes nothing.
        if (it != live_.end() && --it->second == 0) live_.erase(it);
      }
    }
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) u.createPathDirs(path.substr(0, slash));
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    u.writeLog(WexUtils::ERROR, "UploadJournal::open: %1%: %2%; uploads a crash stops stay in status 1",
               path, std::string(std::strerror(errno)));
  } else {
    // Besides the finished pairs, this removes a last line without its line feed, to which the
    // next append would otherwise be joined.
    compactLocked(lock);
  }
  std::vector<Entry> left;
  // One entry per key whatever its count, since forget() later clears the whole count at once.
  for (const auto& e : live_) left.push_back({e.first.first, e.first.second});
  return left;
}

void UploadJournal::close() {
  Lock lock(mutex_);
  waitNoSyncLocked(lock);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  live_.clear();
  lines_ = 0;
}

void UploadJournal::add(const std::string& ssid, const std::string& storePath) {
  Lock lock(mutex_);
  if (fd_ < 0) return;
  const Key key(ssid, storePath);
  ++live_[key];
  appendLocked('+', key);
  // written_ is passed by value and is the number of the line just appended, so the caller waits
  // for its own line and not for later ones.
  syncThroughLocked(lock, written_);
}

void UploadJournal::remove(const std::string& ssid, const std::string& storePath) {
  Lock lock(mutex_);
  if (fd_ < 0) return;
  const Key key(ssid, storePath);
  auto it = live_.find(key);
  if (it == live_.end()) return;
  if (--it->second == 0) live_.erase(it);
  // Not synced: a "-" lost in a crash only brings the entry back at the next start.
  appendLocked('-', key);
  // With 10 live keys the limit is 1064 lines, so the 1065th starts a rewrite. The limit grows
  // with the live keys, which keeps rewrites rare when many uploads run.
  if (lines_ > 1024 + 4 * live_.size()) compactLocked(lock);
}

void UploadJournal::forget(const std::string& ssid, const std::string& storePath) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ < 0) return;
  const Key key(ssid, storePath);
  auto it = live_.find(key);
  if (it == live_.end()) return;
  // Replay takes off one per "-", so a count of 2 needs two lines to be gone after a restart.
  for (std::size_t i = it->second; i > 0; --i) appendLocked('-', key);
  live_.erase(it);
}

std::size_t UploadJournal::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : live_) n += e.second;
  return n;
}

std::size_t UploadJournal::syncCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return syncs_;
}

void UploadJournal::setBeforeSyncForTest(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  beforeSync_ = std::move(hook);
}

void UploadJournal::appendLocked(char op, const Key& key) {
  if (!writeAll(fd_, lineOf(op, key.first, key.second)))
    WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "UploadJournal: %1% could not be written: %2%", path_,
                                         std::string(std::strerror(errno)));
  // lines_ starts anew with each rewrite and decides when the next is due; written_ only grows and
  // numbers the lines for syncThroughLocked().
  ++lines_;
  ++written_;
}

void UploadJournal::syncThroughLocked(Lock& lock, uint64_t line) {
  // Checked again after each wait: another caller's sync may have covered this line, or close()
  // may have run meanwhile, which ends the wait.
  while (syncedUpTo_ < line && fd_ >= 0) {
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // The sync runs without the lock, so the lines others write meanwhile
    // wait for the next one, which then covers them all.
    syncing_ = true;
    const int fd = fd_;
    const std::function<void()> hook = beforeSync_;
    lock.unlock();
    if (hook) hook();
    lock.lock();
    const uint64_t upTo = written_;
    lock.unlock();
    const bool done = ::fdatasync(fd) == 0;
    // Saved at once, since later calls may change errno before it is logged.
    const int error = errno;
    lock.lock();
    syncing_ = false;
    ++syncs_;
    // A failed sync is logged and not tried again for the same lines: the
    // uploads go on, safe against a kill as before.
    if (!done)
      WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "UploadJournal: %1% could not be synced: %2%", path_,
                                           std::string(std::strerror(error)));
    syncedUpTo_ = std::max(syncedUpTo_, upTo);
    synced_.notify_all();
  }
}

void UploadJournal::waitNoSyncLocked(Lock& lock) {
  synced_.wait(lock, [this] { return !syncing_; });
}

void UploadJournal::compactLocked(Lock& lock) {
  // The wait can let go of the lock and live_ may change meanwhile, so the text is built only
  // afterwards.
  waitNoSyncLocked(lock);
  std::string text;
  for (const auto& e : live_)
    for (std::size_t i = 0; i < e.second; ++i) text += lineOf('+', e.first.first, e.first.second);
  // The new file replaces the old one whole, so a crash meanwhile leaves
  // one or the other.
  const std::string fresh = path_ + ".new";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Synced before the rename; otherwise a crash could leave the journal's name on a file whose
  // content never reached the disk.
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(fresh.c_str(), path_.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return;
  }
  syncFolderOf(path_);
  // fd_ still refers to the replaced file, which no longer has a name: lines appended there would
  // be lost to the next start.
  const int reopened = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (reopened < 0) return;
  ::close(fd_);
  fd_ = reopened;
  lines_ = 0;
  for (const auto& e : live_) lines_ += e.second;
  // The new file holds every entry and is on disk.
  syncedUpTo_ = written_;
}

// Settles each entry by the length on disk. For a FileSize of 100, a file of 40 bytes is
// resumable, one of 100 is complete if its digest agrees, and a missing file or one of 120 drops
// the row.
RecoveredUploads RecoverUploads(UploadJournal& journal, const std::vector<UploadJournal::Entry>& left,
                                FileInfoTable& table, const std::string& dataFolder) {
  RecoveredUploads done;
  WexUtils::Utils& utils = WexUtils::Utils::instance();
  for (const auto& entry : left) {
    std::vector<FileInfoItem> rows;
    // A tenant that cannot be read now keeps its entry for the next start.
    if (!table.SelectUploadingByPath(entry.ssid, entry.storePath, rows)) continue;
    std::string full;
    DiskFilePtr file;
    if (!rows.empty() && WexCommon::StoredFileFullPath(dataFolder, entry.storePath, full))
      file = OpenDiskFileRead(full);
    // -1 stands for a file that could not be opened, so that it falls under the drop below.
    const int64_t onDisk = file ? GetDiskFileSize(file) : -1;
    std::string digest;
    bool written = true;
    for (FileInfoItem& row : rows) {
      if (onDisk < 0 || onDisk > row.FileSize) {
        file.reset();
        DropFileRow(table, dataFolder, entry.ssid, row);
        ++done.dropped;
        continue;
      }
      row.FileReceivedSize = onDisk;
      row.FileStatus = kFileIdle;
      if (onDisk == row.FileSize) {
        // Every byte reached the disk, but the upload was not checked: only
        // its own digest makes it content that others may share.
        if (digest.empty() && file) {
          RunningMd5 md5;
          // Computed once and used for the path's other rows too. "-" marks a failed read and
          // equals no MD5 text, so such rows are dropped even when they have no FileMD5 to
          // compare.
          digest = DigestOfFile(file, onDisk, md5) ? md5.hex() : std::string("-");
        }
        if (digest == "-" || (!row.FileMD5.empty() && WexCommon::CompareNoCase(row.FileMD5, digest) != 0)) {
          file.reset();
          DropFileRow(table, dataFolder, entry.ssid, row);
          ++done.dropped;
          continue;
        }
        row.FileMD5 = digest;
        ++done.complete;
      } else {
        ++done.resumable;
      }
      // The save stands first so that it runs for this row even after an earlier one failed.
      written = table.SaveFileInfo(entry.ssid, row.FileGUID, row) && written;
    }
    file.reset();
    // One unsaved row keeps the entry in the journal, and the next start tries the path again.
    if (!written) continue;
    journal.forget(entry.ssid, entry.storePath);
  }
  if (done.resumable + done.complete + done.dropped > 0)
    utils.writeLog(WexUtils::INFO,
                   "UploadJournal: uploads stopped by the last run: %1% resumable, %2% complete, %3% dropped",
                   done.resumable, done.complete, done.dropped);
  return done;
}

}  // namespace VoFileServer
}  // namespace TorvikServer
