// The storing stage's journal: what rebuilds each flush round's files (their
// paths and contents) appended to one file and made durable with one
// fdatasync, in place of a flush of every file; replayed at the start after
// a machine restart, and checkpointed off the critical path.
//
// A process's journal lies in the data folder's "journal" folder, as
// segments "<name>.<number>.jnl": a head (its boot id and generation) in
// the first block, then records, each framed with its length, CRC32 and
// generation. The files themselves are written as
// before and reach the disk with the kernel's own write-back; a background
// thread at a low priority moves to a new segment every checkpoint period
// (or once a segment passes its size), writes back the file systems the old
// one's files lie on, records the highest sequence number whose files are
// thereby on the disk (the cut mark, "<name>.cut"), then removes it; a
// replay ignores every record at or below the mark, so the order in which
// segments go, or a crash while they go, never matters. What the store
// removes of the files in live segments (an acknowledged notice, a revoke,
// an undo) gets a removal record, and what it writes again outside a round
// (a read mark) a record of the new content, made durable by the next
// round's fdatasync, so a replay never brings back an older state.
//
// Segments are recycled: a segment cut is renamed "<name>.<number>.free"
// and kept as a spare (up to Options::spareSegments, the rest removed),
// and the checkpoint thread keeps that many spares made ahead, full size
// and written once, so a lane moved on writes into blocks the file system
// has allocated and written already: its rounds' fdatasync then commits
// no size change and no allocation, only the data, the device's cache and
// at most the inode's moved modification time. Each use of a segment has a generation (the number
// of its live name), written in its head and in every record's header
// under the record's checksum; a replay of a segment ends at the first
// record of another generation (an earlier use's, or the zeros of one
// never used) or a bad checksum, so an older use's records never count
// as this one's. No file holds a record of a generation above its name's
// number, and each use takes a number above every name in the folder.
//
// At the start, segments a process left are read: after a crash of the
// process only (the same boot id) the kernel still holds every file it
// wrote, so they are flushed and the segments cut; after a machine restart
// (another boot id) each file whose creation no later removal record
// follows is written again where it is missing or differs, flushed, then the
// segments cut. A record cut by the crash (short, or a bad checksum) ends
// its segment's replay.
//
// The invariant the cut rests on: every record is numbered after its file
// is placed or removed, and the mark only passes records whose files the
// write-back covered. A record above the mark is replayed, which is always
// safe; one at or below it is skipped, which is only safe when its file was
// written back. So the mark is the highest number in the segments cut (a
// lower one would let a crash while they go replay a creation whose removal
// went first), and the write-back covers, besides their files, those of the
// records at or below it that lie elsewhere (the new segments, the pending
// changes), once every round numbered below it has written its records.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/StoreWrites.h"

namespace TorvikServer {
namespace WexCommon {

class StoreJournal {
 public:
  struct Options {
    // Paths are recorded relative to it; the journal lies in its "journal"
    // folder.
    std::string dataFolder;
    // The process's: its segments' names (a plain name).
    std::string name;
    std::chrono::milliseconds checkpointPeriod{2000};
    std::size_t segmentBytes = std::size_t(64) << 20;
    // Segments kept for reuse (made ahead, or recycled once cut); 0: each
    // segment is a new file that grows with its appends.
    std::size_t spareSegments = 2;
    // Empty: the machine's (WEX_TEST_BOOT_ID overrides it).
    std::string bootId;
  };

  // What the start found of an earlier process's journal.
  struct Start {
    std::size_t segments = 0;
    bool otherBoot = false;
    std::size_t records = 0;    // creation and removal records read
    std::size_t rewritten = 0;  // files written again (missing, short or different)
    std::size_t identical = 0;  // files found as their records hold them
    std::size_t removed = 0;    // files skipped as removed later
    std::size_t torn = 0;       // segments ended by a torn record
    std::size_t belowCut = 0;   // records at or below the cut mark, ignored
  };

  // Reads what an earlier process left (replays or flushes it, then cuts
  // it), then opens the first segment; ok() false when it could not.
  explicit StoreJournal(Options options);
  // Checkpoints everything: a clean stop leaves nothing to replay.
  ~StoreJournal();
  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  bool ok() const { return ok_; }
  const Start& started() const { return start_; }

  // One flush round: every write's record appended, then one fdatasync;
  // false when either failed (nothing of the round counts as durable).
  // Writes outside the data folder are not taken: they are left in outside,
  // for a flush of their own. lane 0 takes small rounds, 1 big fan-outs, on
  // segments of their own, so a big round's bytes hold no small round.
  bool append(const std::vector<const StoreWrite*>& writes, int lane, std::vector<const StoreWrite*>& outside,
              uint64_t& bytes);
  // A file of the store removed or written again outside a round: a record
  // of it when a live segment holds the file.
  void changed(const StoreChange& change);
  // Moves every lane to a new segment, flushes the files of the old ones and
  // removes them, now; false when a flush failed (the segments stay).
  bool checkpoint();
  // Segment files in the journal's folder (tests, the counters), and
  // spare ones.
  std::size_t segmentFiles() const;
  std::size_t spareFiles() const;
  // The rounds' fdatasync times (microseconds) since the last call, the
  // latest 65,536 at most (the stage's counters, the benchmarks).
  std::vector<uint32_t> takeSyncTimes();

  static std::string BootId();

 private:
  struct Entry {
    std::string path, folder;
    bool folderMade = false;
    uint64_t seq = 0;
  };
  // Sequence numbers of records: the lowest and highest (0: none).
  struct Span {
    uint64_t low = 0, high = 0;
    void add(uint64_t seq) {
      if (low == 0 || seq < low) low = seq;
      if (seq > high) high = seq;
    }
    void add(const Span& other) {
      if (other.low != 0) add(other.low);
      if (other.high != 0) add(other.high);
    }
  };
  struct Segment {
    std::string path;
    uint64_t number = 0;  // of its name, its records' generation (0: a list of files, no segment file)
    uint64_t key = 0;     // of this use, random, in its head and in each record's checksum
    int fd = -1;
    uint64_t bytes = 0;      // with the header: where the next record goes
    uint64_t headerBytes = 0;
    uint64_t fileBytes = 0;  // the file's size (a spare's are written already)
    std::vector<Entry> files;  // paths only: what its checkpoint makes durable
    Span records;              // of the records written whole
  };
  // Framed records of changes not yet written, the files they change (a
  // removal's too: its folder is written back), and their numbers.
  struct Changes {
    std::string records;
    std::vector<Entry> files;
    Span span;
  };
  struct Lane {
    std::mutex mutex;
    std::unique_ptr<Segment> current;
    bool broken = false;  // a failed append: the next goes to a new segment
  };

  // A spare recycled or made ahead, not in use: "<name>.<number>.free".
  struct Spare {
    uint64_t number = 0;
    std::string path;
    uint64_t bytes = 0;
  };

  void recover();
  // A new file that grows with its appends.
  std::unique_ptr<Segment> openSegment();
  // A spare given the next number and its head (durable before it is
  // used); null when none is left or it cannot be made ready
  // (checkpointMutex_ held, or the start).
  std::unique_ptr<Segment> takeSpare();
  // A spare where there is one, else a new file.
  std::unique_ptr<Segment> nextSegment();
  // Spares made or extended to the size the segments use, up to the bound
  // (checkpointMutex_ held).
  void makeSpares();
  // A cut segment's file recycled into the spares or removed.
  bool retire(Segment& s);
  std::string segmentPath(uint64_t number, const char* suffix) const;
  // Segments a failed append left join those to cut (checkpointMutex_ held).
  void takeOrphansLocked();
  // upTo: the sequence number at or below which every record's file was placed
  // before the write-back began.
  bool cutSegments(std::deque<std::unique_ptr<Segment>>& segments, uint64_t upTo);
  bool writeCutMark(uint64_t upTo);
  std::string cutMarkPath() const;
  // The lane's mutex held: changes taken out of pending_ written to its
  // segment, then a round's records and the fdatasync where there is one;
  // false (the lane broken, the changes back in pending_) when a write
  // failed or the segment may end in a torn record.
  bool writePendingLocked(Lane& lane, Changes changes, std::string* round = nullptr,
                          std::vector<Entry>* roundFiles = nullptr);
  // The cut mark of the retired segments (the highest number in them), once
  // no round numbered below it is still writing; the files of the records at
  // or below it outside them join the write-back as a segment of no file.
  uint64_t cutMarkForRetired();
  // Changes a failed write did not keep, back before those noted since.
  void keepPending(Changes changes);
  uint64_t readCutMark() const;
  bool keepAside();
  void runCheckpoints();
  bool relative(const std::string& path, std::string& rel) const;

  const Options options_;
  std::string folder_;
  std::string bootId_;
  bool ok_ = false;
  bool replayFailed_ = false;  // a file of an earlier journal could not be written again
  Start start_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> nextSegment_{1};

  Lane lanes_[2];
  std::mutex pathsMutex_;
  std::unordered_map<std::string, uint64_t> live_;  // full path: the seq of its latest creation record
  Changes pending_;                                 // for the next append
  // The lowest number each round in progress may give its records, from
  // before it numbers them until they are written or failed.
  std::multiset<uint64_t> unplaced_;
  std::condition_variable placed_;  // a round left unplaced_
  uint64_t cutMark_ = 0;                            // under checkpointMutex_ (or at the start)
  std::vector<std::unique_ptr<Segment>> orphans_;   // left by a failed append, for the next checkpoint

  std::mutex checkpointMutex_;  // one checkpoint at a time
  // Under checkpointMutex_ (or at the start): one descriptor per file system.
  struct SyncFds {
    std::unordered_map<dev_t, int> fds;
    SyncFds() = default;
    SyncFds(const SyncFds&) = delete;
    SyncFds& operator=(const SyncFds&) = delete;
    ~SyncFds();
  } syncFds_;
  std::deque<std::unique_ptr<Segment>> retired_;  // moved from, not yet cut (a flush failed)
  void noteSyncTime(uint32_t micros);
  std::mutex syncTimesMutex_;
  std::vector<uint32_t> syncTimes_;
  std::size_t syncTimesNext_ = 0;
  std::vector<Spare> spares_;                      // under checkpointMutex_ (or at the start)
  uint64_t usedBytes_ = 0;  // the most a segment cut in this run held (sizes the spares)
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool rotateSoon_ = false;
  std::thread checkpointer_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
