#include "StoreJournal.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/MessageStore.h"
#include "common/StorePaths.h"
#include "common/StoreWrites.h"
#include "core/TempDir.h"

using namespace TorvikServer::WexCommon;
namespace fs = std::filesystem;

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A data folder with a journal on it, and what the machine's restart does
// to both: the process "crashes" (its segments are kept as they are on
// disk) and the files the page cache lost are taken away.
class StoreJournalTest : public ::testing::Test {
 protected:
  StoreJournalTest() : data_("journal"), store_(data_.path()) {}

  std::string path(const std::string& rel) const { return data_.path() + "/" + rel; }
  // The receiver's pc notice of the name, where the store keeps it.
  std::string notice(const std::string& user, const std::string& name, const char* platform = "pc") const {
    return NoticeFolder(data_.path(), "T1", user, platform) + "/" + name + ".nte";
  }
  std::string journalFolder() const { return data_.path() + "/journal"; }

  void open(const std::string& boot, std::size_t spares = StoreJournal::Options().spareSegments) {
    StoreJournal::Options o;
    o.dataFolder = data_.path();
    o.name = "vomessageserver-MsgServer";
    o.bootId = boot;
    o.spareSegments = spares;
    // Checkpoints only when a test asks.
    o.checkpointPeriod = std::chrono::hours(1);
    journal_ = std::make_unique<StoreJournal>(o);
    ASSERT_TRUE(journal_->ok());
  }

  // One flush round of what write places, through the store's own writers.
  void round(const std::function<void()>& write, int lane = 0) {
    std::vector<StoreWrite> made;
    {
      const CollectStoreWrites collect(made, true);
      write();
    }
    std::vector<const StoreWrite*> writes, outside;
    for (const StoreWrite& w : made) writes.push_back(&w);
    uint64_t bytes = 0;
    ASSERT_TRUE(journal_->append(writes, lane, outside, bytes));
    EXPECT_TRUE(outside.empty());
    EXPECT_GT(bytes, 0u);
  }
  void put(const std::string& file, const std::string& content, int lane = 0) {
    round([&] { ASSERT_TRUE(WriteStoredFile(file, content, true)); }, lane);
  }

  // The journal's files of a kind (".jnl": segments, ".free": spares).
  std::vector<fs::path> files(const std::string& suffix) const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(journalFolder()))
      if (e.path().extension() == suffix) found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  }

  // The process ends without its clean stop: the segments stay as they are.
  void crash() {
    const std::string kept = data_.path() + "/kept-journal";
    fs::copy(journalFolder(), kept);
    journal_.reset();
    fs::remove_all(journalFolder());
    fs::rename(kept, journalFolder());
  }

  wextest::TempDir data_;
  MessageStore store_;
  std::unique_ptr<StoreJournal> journal_;
};

// What a machine restart left of each file, and what the replay makes of it.
TEST_F(StoreJournalTest, AfterAnotherBootEachFileIsAsItsLastRecordSays) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> lost;  // what the restart did to the file
    bool kept;                                           // the replay gives its content back
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string& f) { fs::remove(f); }, true},
      {"folder-missing", [](const std::string& f) { fs::remove_all(fs::path(f).parent_path()); }, true},
      {"truncated", [](const std::string& f) { fs::resize_file(f, 5); }, true},
      {"empty", [](const std::string& f) { fs::resize_file(f, 0); }, true},
      {"different", [](const std::string& f) { std::ofstream(f) << "something else, just as long...."; }, true},
      {"identical", [](const std::string&) {}, true},
  };
  open("boot-A");
  for (const Case& c : cases) put(notice(std::string("U-") + c.name, "M1"), std::string("notice of ") + c.name);
  // Removed after its record: an acknowledged notice stays gone.
  put(notice("U-acked", "M1"), "notice acked");
  ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "U-acked", "M1", "pc"));
  // Removed, then written again: the later record holds.
  put(notice("U-again", "M1"), "first");
  ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "U-again", "M1", "pc"));
  put(notice("U-again", "M1"), "second");
  crash();
  const ino_t identical = inodeOf(notice("U-identical", "M1"));
  for (const Case& c : cases) c.lost((notice(std::string("U-") + c.name, "M1")));
  fs::remove(notice("U-again", "M1"));

  open("boot-B");
  for (const Case& c : cases) {
    const std::string file = (notice(std::string("U-") + c.name, "M1"));
    EXPECT_EQ(std::string("notice of ") + c.name, contentOf(file)) << c.name;
  }
  EXPECT_EQ(identical, inodeOf(notice("U-identical", "M1"))) << "an identical file is left";
  EXPECT_FALSE(fs::exists(notice("U-acked", "M1"))) << "an acknowledged notice does not come back";
  EXPECT_EQ("second", contentOf(notice("U-again", "M1")));
  EXPECT_TRUE(journal_->started().otherBoot);
  EXPECT_EQ(6u, journal_->started().rewritten);
  EXPECT_EQ(1u, journal_->started().identical);
  EXPECT_EQ(0u, journal_->started().torn);

  // Replayed once: the segments are cut, a second restart finds nothing.
  crash();
  fs::remove(notice("U-missing", "M1"));
  open("boot-C");
  EXPECT_EQ(0u, journal_->started().records);
  EXPECT_FALSE(fs::exists(notice("U-missing", "M1")));
}

// A message file and its claim are one file under two names: the replay
// gives them one file again, so the claim still goes with its message.
TEST_F(StoreJournalTest, AClaimIsReplayedAsASecondNameOfItsMessageFile) {
  open("boot-A");
  round([&] {
    EXPECT_EQ(FileClaim::Created,
              store_.ClaimMsgFile("T1/message/20261228", "MSG-1", {{"sender", "alice"}}, "hello", nullptr));
  });
  const std::string msg = store_.MsgFilePath("T1/message/20261228", "MSG-1");
  crash();
  fs::remove_all(fs::path(msg).parent_path());
  open("boot-B");
  ASSERT_TRUE(fs::exists(msg));
  const fs::path claim = fs::path(msg).parent_path() / ".msg-1.claim";
  ASSERT_TRUE(fs::exists(claim));
  EXPECT_EQ(inodeOf(msg), inodeOf(claim.string()));
  EXPECT_EQ(StoreRemoval::Removed, store_.RemoveMsgFileOf("T1/message/20261228", "MSG-1",
                                                          [](const MsgHeaders&) { return true; }));
  EXPECT_FALSE(fs::exists(claim)) << "the claim went with its message file";
}

// Several segments (the small rounds' lane and the big fan-outs'): a removal recorded in one segment holds for a creation in another; a
// record cut by the crash ends its segment's replay, the others go on.
TEST_F(StoreJournalTest, SegmentsReplayInTheirRecordsOrderAndATornTailEndsOnlyItsSegment) {
  open("boot-A");
  put(notice("BIG", "F1"), "fan-out notice", 1);
  put(notice("BIG", "F2"), "fan-out notice removed", 1);
  ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "BIG", "F2", "pc"));
  put(notice("SMALL", "S1"), "small notice");
  put(notice("SMALL", "S2"), "small notice torn");
  crash();
  // The small lane's segment holds the removal and both small notices: its
  // last record loses its last bytes.
  std::vector<fs::path> segments;
  for (const auto& e : fs::directory_iterator(journalFolder())) segments.push_back(e.path());
  ASSERT_EQ(2u, segments.size());
  std::sort(segments.begin(), segments.end());
  fs::resize_file(segments[0], fs::file_size(segments[0]) - 3);
  fs::remove_all(path("T1"));

  open("boot-B");
  EXPECT_EQ("fan-out notice", contentOf(notice("BIG", "F1")));
  EXPECT_FALSE(fs::exists(notice("BIG", "F2"))) << "removed in the other segment";
  EXPECT_EQ("small notice", contentOf(notice("SMALL", "S1")));
  EXPECT_FALSE(fs::exists(notice("SMALL", "S2"))) << "its record was torn";
  EXPECT_EQ(1u, journal_->started().torn);
  EXPECT_EQ(2u, journal_->started().segments);
}

// After a crash of the process only, the kernel still holds what it wrote:
// nothing is written again, and the segments are cut.
TEST_F(StoreJournalTest, OnTheSameBootNothingIsReplayed) {
  open("boot-A");
  put(notice("U1", "M1"), "notice");
  crash();
  fs::remove(notice("U1", "M1"));
  open("boot-A");
  EXPECT_FALSE(journal_->started().otherBoot);
  EXPECT_EQ(2u, journal_->started().segments) << "one of each lane";
  EXPECT_EQ(0u, journal_->started().rewritten);
  EXPECT_FALSE(fs::exists(notice("U1", "M1")));
  // The old segment is gone; the new lanes' are there.
  EXPECT_EQ(2u, journal_->segmentFiles());
}

// A checkpoint flushes the files of the segments it leaves and cuts them:
// a later restart has nothing of them to replay; a clean stop does the
// same for everything.
TEST_F(StoreJournalTest, ACheckpointCutsTheSegmentsAndACleanStopLeavesNothing) {
  open("boot-A");
  put(notice("U1", "M1"), "before the checkpoint");
  ASSERT_TRUE(journal_->checkpoint());
  EXPECT_EQ(2u, journal_->segmentFiles());
  // Removed after the checkpoint: no record is needed, none brings it back.
  ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "U1", "M1", "pc"));
  put(notice("U2", "M2"), "after the checkpoint");
  crash();
  fs::remove(notice("U2", "M2"));
  open("boot-B");
  EXPECT_EQ(1u, journal_->started().records) << "only the round after the checkpoint";
  EXPECT_FALSE(fs::exists(notice("U1", "M1")));
  EXPECT_EQ("after the checkpoint", contentOf(notice("U2", "M2")));

  put(notice("U3", "M3"), "before a clean stop");
  journal_.reset();
  // Spares may stay; no segment, no cut mark.
  EXPECT_TRUE(files(".jnl").empty());
  EXPECT_TRUE(files(".cut").empty());
  fs::remove(notice("U3", "M3"));
  open("boot-C");
  EXPECT_EQ(0u, journal_->started().segments);
}

// A crash while a checkpoint removes segments: the small lane's segment,
// which holds the removal of a notice the big lane's created, is gone, the
// big lane's is left. Whatever a crash leaves of them, nothing the
// checkpoint wrote back is replayed.
TEST_F(StoreJournalTest, SegmentsACheckpointLeavesBehindReplayNothingItWroteBack) {
  open("boot-A");
  put(notice("BIG", "F1"), "fan-out notice", 1);
  put(notice("SMALL", "S1"), "small notice");
  ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "SMALL", "S1", "pc"));
  put(notice("BIG", "F2"), "fan-out notice kept", 1);
  ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "BIG", "F1", "pc"));
  put(notice("SMALL", "S2"), "small notice kept");
  std::vector<fs::path> segments;
  for (const auto& e : fs::directory_iterator(journalFolder()))
    if (e.path().extension() == ".jnl") segments.push_back(e.path());
  ASSERT_EQ(2u, segments.size());
  std::sort(segments.begin(), segments.end());
  // The crash leaves the big lane's segment: the small one's went first.
  const std::string left = data_.path() + "/left.jnl";
  fs::copy_file(segments[1], left);
  ASSERT_TRUE(journal_->checkpoint());
  fs::rename(left, segments[1]);
  crash();

  open("boot-B");
  EXPECT_FALSE(fs::exists(notice("BIG", "F1"))) << "a notice removed before the checkpoint came back";
  EXPECT_EQ("fan-out notice kept", contentOf(notice("BIG", "F2")));
  EXPECT_EQ("small notice kept", contentOf(notice("SMALL", "S2")));
  EXPECT_EQ(0u, journal_->started().records);
  EXPECT_EQ(2u, journal_->started().belowCut) << "the big lane's two creations";
  // The numbers go on above the mark: what this run journals is replayed.
  put(notice("U1", "M1"), "after the start");
  crash();
  fs::remove(notice("U1", "M1"));
  open("boot-C");
  EXPECT_EQ("after the start", contentOf(notice("U1", "M1")));
}

// A notice read on the other platform (603) is written again outside any
// round: a replay gives back the marked notice, not its first record,
// whether the restart kept the file or lost it.
TEST_F(StoreJournalTest, AReadMarkWrittenAfterANoticesRecordHolds) {
  const std::string text = "800 a b%20c\ncontent-length: 3\nmsgid: M1\n\nxyz\n";
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "file lost" : "file kept");
    const std::string user = lost ? "U-lost" : "U-kept";
    const std::string mob = notice(user, "M1", "mob");
    open("boot-A");
    put(mob, text);
    ASSERT_TRUE(store_.MarkNotifyMsgRead("T1", user, "M1", "pc"));
    const std::string marked = contentOf(mob);
    ASSERT_NE(std::string::npos, marked.find("isreaded: 1"));
    // Written to the journal at once (a crash of the process keeps it); the
    // next round makes it durable.
    if (lost) put(notice(user, "M2"), "another notice");
    crash();
    if (lost) fs::remove(mob);
    open("boot-B");
    EXPECT_EQ(marked, contentOf(mob));
    journal_.reset();
  }
  // Read, then acknowledged: it stays gone.
  open("boot-A");
  const std::string mob = notice("U-acked", "M1", "mob");
  put(mob, text);
  ASSERT_TRUE(store_.MarkNotifyMsgRead("T1", "U-acked", "M1", "pc"));
  ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "U-acked", "M1", "mob"));
  crash();
  open("boot-B");
  EXPECT_FALSE(fs::exists(mob));
}

// A record never names a file outside the data folder: a write there is
// left to a flush of its own.
TEST_F(StoreJournalTest, WritesOutsideTheDataFolderAreLeftToTheirOwnFlush) {
  open("boot-A");
  wextest::TempDir elsewhere("elsewhere");
  std::vector<StoreWrite> made;
  {
    const CollectStoreWrites collect(made, true);
    ASSERT_TRUE(WriteStoredFile(elsewhere.path() + "/x.nte", "x", true));
  }
  std::vector<const StoreWrite*> writes{&made[0]}, outside;
  uint64_t bytes = 0;
  ASSERT_TRUE(journal_->append(writes, 0, outside, bytes));
  EXPECT_EQ(1u, outside.size());
  EXPECT_EQ(0u, bytes);
}

}  // namespace

namespace {

// A replay that cannot write a file back (its folder's name is taken by a
// file) keeps the earlier journal aside and journals anew: a later start
// does not replay it over what changed meanwhile.
TEST_F(StoreJournalTest, AJournalThatCannotBeReplayedIsKeptAsideAndNotReplayedAgain) {
  open("boot-A");
  const std::string blocked = notice("U-blocked", "M1");
  const std::string later = notice("U-later", "M1");
  put(blocked, "cannot come back");
  put(later, "first");
  crash();
  fs::remove_all(fs::path(blocked).parent_path());
  std::ofstream(fs::path(blocked).parent_path().string()) << "a file where the folder was";
  fs::remove(later);

  open("boot-B");
  EXPECT_TRUE(fs::is_directory(journalFolder() + "/kept")) << "the earlier journal is kept for the operator";
  EXPECT_FALSE(fs::is_empty(journalFolder() + "/kept"));
  // Written and removed in this run: no earlier segment may bring it back.
  put(later, "second");
  ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "U-later", "M1", "pc"));
  ASSERT_TRUE(journal_->checkpoint());
  crash();
  open("boot-C");
  EXPECT_FALSE(fs::exists(later)) << "a notice removed after the kept journal stays gone";
}

// A read mark's record cut short a few bytes in (the disk full), at the end
// of a small lane's segment that held no record yet: the checkpoint moves
// the lane on and writes the mark where a replay reads it, above the cut
// mark (no segment it cut holds it), whatever the restart left of the file.
TEST_F(StoreJournalTest, AChangeCutShortIsReplayedFromTheNextSegment) {
  open("boot-A");
  const std::string mob = notice("U1", "M1", "mob");
  put(mob, "unread", 1);
  fs::path small;
  for (const auto& e : fs::directory_iterator(journalFolder()))
    if (e.path().extension() == ".jnl" && (small.empty() || e.path() < small)) small = e.path();
  const auto header = fs::file_size(small);
  const std::string marked = "read";
  std::ofstream(mob, std::ios::binary | std::ios::trunc) << marked;
  {
    rlimit was {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &was));
    const auto signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit full = was;
    full.rlim_cur = header + 5;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &full));
    journal_->changed(StoreChange{mob, false, &marked});
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, signal);
  }
  ASSERT_EQ(header + 5, fs::file_size(small)) << "the record cut short";
  ASSERT_TRUE(journal_->checkpoint());
  crash();
  fs::remove(mob);

  open("boot-B");
  EXPECT_EQ(marked, contentOf(mob));
  EXPECT_EQ(0u, journal_->started().torn) << "the segment with the torn record is cut";
  EXPECT_EQ(1u, journal_->started().records);
}

}  // namespace

namespace {

// Segments are reused: after a clean stop (no cut mark, the numbers start
// again) the lanes write into the spares the stop recycled, over an earlier
// run's records of the same size, so a record's frame ends exactly where
// an older one begins, valid and numbered above the new ones. A replay
// takes only this use's records, and a torn one ends it there.
TEST_F(StoreJournalTest, ARecycledSegmentReplaysOnlyItsOwnUsesRecords) {
  for (const bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "the last record torn" : "whole");
    open("boot-A");
    // Four records in each lane, so whichever spare a lane takes holds them.
    std::vector<std::string> old;
    for (int i = 1; i <= 8; ++i) {
      old.push_back(notice("OLD" + std::to_string(i), "M1"));
      put(old.back(), "content-" + std::to_string(i), i <= 4 ? 0 : 1);
    }
    journal_.reset();
    std::map<ino_t, uintmax_t> spares;
    for (const fs::path& f : files(".free")) spares[inodeOf(f.string())] = fs::file_size(f);
    ASSERT_EQ(2u, spares.size()) << "both lanes' segments recycled";
    // Acknowledged while no segment holds them: no record needed.
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(store_.DeleteNotifyMsg("T1", "OLD" + std::to_string(i), "M1", "pc"));

    open("boot-A");
    EXPECT_EQ(0u, journal_->spareFiles());
    const std::string first = notice("NEW1", "M1"), second = notice("NEW2", "M1");
    put(first, "content-a");
    put(second, "content-b");
    fs::path written;
    for (const fs::path& f : files(".jnl")) {
      ASSERT_EQ(1u, spares.count(inodeOf(f.string()))) << "a lane took a new file";
      EXPECT_EQ(spares[inodeOf(f.string())], fs::file_size(f)) << "a reused segment does not grow";
      if (contentOf(f.string()).find("content-b") != std::string::npos) written = f;
    }
    ASSERT_FALSE(written.empty());
    crash();
    fs::remove_all(path("T1"));
    if (torn) {
      // The end of the second record's frame never reached the disk.
      std::fstream f(written, std::ios::in | std::ios::out | std::ios::binary);
      const std::string text = contentOf(written.string());
      f.seekp(static_cast<std::streamoff>(text.find("content-b") + 7));
      f << "??";
    }

    open("boot-B");
    EXPECT_EQ("content-a", contentOf(first));
    EXPECT_EQ(!torn, fs::exists(second));
    for (const std::string& o : old) EXPECT_FALSE(fs::exists(o)) << o << ": an earlier use's record counted";
    EXPECT_EQ(torn ? 1u : 2u, journal_->started().records);
    EXPECT_EQ(torn ? 1u : 0u, journal_->started().torn);
    journal_.reset();
    fs::remove_all(journalFolder());
    fs::remove_all(path("T1"));
  }
}

// A client's content is written into the journal as it is: framed as a
// record of the segment's own generation (its number is in the file's
// name) and left right behind the last record, as an earlier use of a
// reused segment can leave it, it is still no record of this use.
TEST_F(StoreJournalTest, ContentFramedAsARecordOfTheSegmentsUseIsNotReplayed) {
  open("boot-A", 0);
  const std::string good = notice("GOOD", "M1"), forged = notice("FORGED", "M1");
  put(good, "content-a");
  fs::path segment;
  for (const fs::path& f : files(".jnl"))
    if (contentOf(f.string()).find("content-a") != std::string::npos) segment = f;
  ASSERT_FALSE(segment.empty());
  const std::string name = segment.stem().string();
  const uint64_t generation = std::stoull(name.substr(name.rfind('.') + 1));
  const auto u32 = [](std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto u64 = [](std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const std::string rel = forged.substr(data_.path().size() + 1);
  std::string payload(1, 'C');
  u64(payload, 1ull << 40);
  u32(payload, static_cast<uint32_t>(rel.size()));
  payload += rel;
  u32(payload, 0);
  payload += "forged";
  std::string gen;
  u64(gen, generation);
  uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(gen.data()), 8);
  std::string frame;
  u32(frame, static_cast<uint32_t>(payload.size()));
  u32(frame, static_cast<uint32_t>(crc));
  u64(frame, generation);
  frame += payload;
  crash();
  {
    const std::string text = contentOf(segment.string());
    const std::size_t end = text.find("content-a");
    ASSERT_NE(std::string::npos, end);
    std::fstream f(segment, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(end + 9));
    f.write(frame.data(), static_cast<std::streamsize>(frame.size()));
  }
  fs::remove_all(path("T1"));
  open("boot-B", 0);
  EXPECT_EQ("content-a", contentOf(good));
  EXPECT_FALSE(fs::exists(forged)) << "a client's content passed for a record";
}

// Spares are kept up to their bound, made ahead full size and written
// (no holes), and segments cut beyond the bound are removed; a start with
// a lower bound removes the spares above it.
TEST_F(StoreJournalTest, SparesAreKeptUpToTheirBoundAndTheRestRemoved) {
  open("boot-A", 1);
  for (int round = 0; round < 2; ++round) {
    put(notice("U1", "M" + std::to_string(round)), "small", 0);
    put(notice("U2", "M" + std::to_string(round)), "big", 1);
    ASSERT_TRUE(journal_->checkpoint());
    EXPECT_EQ(1u, journal_->spareFiles()) << "round " << round;
    EXPECT_EQ(2u, journal_->segmentFiles());
    const fs::path spare = files(".free").at(0);
    struct stat st {};
    ASSERT_EQ(0, ::stat(spare.c_str(), &st));
    EXPECT_GE(st.st_size, 4 << 20) << "made ahead full size";
    EXPECT_GE(st.st_blocks * 512, st.st_size) << "its blocks written, not a hole";
  }
  journal_.reset();
  EXPECT_EQ(1u, files(".free").size()) << "a clean stop keeps spares to the bound";
  open("boot-A", 0);
  EXPECT_EQ(0u, journal_->spareFiles());
  put(notice("U1", "M9"), "small", 0);
  ASSERT_TRUE(journal_->checkpoint());
  EXPECT_EQ(0u, journal_->spareFiles()) << "a cut segment is removed";
  journal_.reset();
  EXPECT_TRUE(fs::is_empty(journalFolder()));
}

}  // namespace
