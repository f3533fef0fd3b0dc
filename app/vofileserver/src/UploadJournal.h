// The stored files of this server's uploads whose rows are in status "1",
// kept in a file of the server's own beside the stored files. The rows
// leave "1" when their upload ends, and at a clean stop; after a crash or a
// kill the next start finds here the rows this server left in "1" (and only
// those: another file server on the same tenant database keeps its own
// running uploads) and makes them resumable, so no upload stays refused for
// good and no stored bytes are lost.
//
// An entry is added before a row enters "1" and removed only after the row
// was written out of it, so a crash at any point leaves at most an entry
// too many, which the next start finds harmless. An addition is on disk
// (synced) before add returns, so a machine that fails loses none that a
// row in "1" depends on; additions that come together share one sync. A
// lost removal only leaves an entry too many, so removals are not synced.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FileInfoTable.h"

namespace TorvikServer {
namespace VoFileServer {

class UploadJournal {
 public:
  struct Entry {
    std::string ssid;
    std::string storePath;  // the row's FileStorePath
  };

  static UploadJournal& instance();
  UploadJournal() = default;
  ~UploadJournal();
  UploadJournal(const UploadJournal&) = delete;
  UploadJournal& operator=(const UploadJournal&) = delete;

  // Opens the journal file, its folder made when missing; the entries an
  // earlier run left in it (they stay until removed). Before it is open,
  // and when it cannot be opened, nothing is kept.
  std::vector<Entry> open(const std::string& path);
  void close();

  // Counted: two uploads of one stored file are two entries. Returns once
  // the entry is on disk.
  void add(const std::string& ssid, const std::string& storePath);
  void remove(const std::string& ssid, const std::string& storePath);
  // Removes every count of the entry.
  void forget(const std::string& ssid, const std::string& storePath);
  // The entries held now.
  std::size_t size() const;

  // Test seams: the syncs of the file so far, and a call made before each.
  std::size_t syncCount() const;
  void setBeforeSyncForTest(std::function<void()> hook);

 private:
  using Key = std::pair<std::string, std::string>;
  using Lock = std::unique_lock<std::mutex>;
  void appendLocked(char op, const Key& key);
  // Until the lines written up to the number are on disk: one sync at a
  // time, the lines written while it runs left to the next one.
  void syncThroughLocked(Lock& lock, uint64_t line);
  // The file is replaced or closed only while no sync runs on it.
  void waitNoSyncLocked(Lock& lock);
  // Rewrites the file with the entries held, once the removed ones
  // outnumber them.
  void compactLocked(Lock& lock);

  mutable std::mutex mutex_;
  std::condition_variable synced_;
  int fd_ = -1;
  std::string path_;
  std::map<Key, std::size_t> live_;
  std::size_t lines_ = 0;
  uint64_t written_ = 0;      // lines written since the start
  uint64_t syncedUpTo_ = 0;   // of those, on disk
  bool syncing_ = false;
  std::size_t syncs_ = 0;
  std::function<void()> beforeSync_;
};

// The file of a server's journal in its data folder.
std::string UploadJournalPath(const std::string& dataFolder, const std::string& serverName);

// What a start made of the rows an earlier run left in "1".
struct RecoveredUploads {
  std::size_t resumable = 0;  // status "0" with the bytes the stored file holds
  std::size_t complete = 0;   // every byte was on disk and its digest the declared one
  std::size_t dropped = 0;    // the file was missing, or its bytes not the declared content
};

// For each entry left: the tenant's rows of that stored file still in "1"
// get status "0" and the size of the file as FileReceivedSize, so a later
// upload of the content resumes from there; a file that holds every
// declared byte counts as complete only when its MD5 is the declared one
// (the digest kept is always the computed one), otherwise its rows go and
// the file with its last row; the rows of a missing file go. Each entry is
// removed once its rows were written.
RecoveredUploads RecoverUploads(UploadJournal& journal, const std::vector<UploadJournal::Entry>& left,
                                FileInfoTable& table, const std::string& dataFolder);

}  // namespace VoFileServer
}  // namespace TorvikServer
