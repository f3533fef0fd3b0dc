/*
 * Exercises the journal of running uploads on real files in temporary folders, and the recovery
 * that works from it at the next start. Two tests drive the journal alone: one closes and reopens
 * it to see which entries survive, the other counts syncs while several threads add at once. The
 * fixture joins a tenant database, a data folder and a journal, so that a row, its stored file and
 * its entry can be made to disagree, and recovery is judged by what is left of the three. Opening
 * a path returns the entries found there, so a journal is closed before its file is opened again.
 */
#include "UploadJournal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "DiskFile.h"
#include "core/IoPools.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "support/BackendRig.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::VoFileServer;
using backendtest::BackendRig;
using TorvikServer::WexCommon::SysDataOptions;

namespace {

// The environment is registered while this constant is initialised, before the tests run.
// GoogleTest owns the pointer from then on, so nothing here may delete it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

// MD5Encrypt rewrites its argument in place, so it works on a copy and the caller's data stays as
// it was.
std::string md5Of(const std::string& data) {
  std::string text = data;
  TorvikServer::WexUtils::Utils::instance().MD5Encrypt(text);
  return text;
}

// Sorting makes the comparisons independent of the order in which open returns the entries.
// Duplicates are kept, so an entry reported twice would fail a test.
std::vector<std::pair<std::string, std::string>> keys(const std::vector<UploadJournal::Entry>& entries) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : entries) out.emplace_back(e.ssid, e.storePath);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UploadJournal, WhatARunLeftIsFoundByTheNextOpen) {
  wextest::TempDir dir("upload-journal");
  const std::string path = UploadJournalPath(dir.path() + "/data", "File/Server");
  EXPECT_EQ(dir.path() + "/data/.uploads/File_Server.journal", path);
  UploadJournal journal;
  EXPECT_TRUE(journal.open(path).empty()) << "the folder is made, the file starts empty";
  // A space, a percent sign before digits and a line break in one path: it has to come back byte
  // for byte although the file is read by lines.
  const std::string odd = "/2024-03-05/a b%20\nc.txt-G";
  // The same path is added twice and removed once, and must still be listed: one removal undoes
  // one addition. With c forgotten and the unknown path ignored, T1's odd path and T2's b remain,
  // which makes the size 2.
  journal.add("T1", odd);
  journal.add("T1", odd);
  journal.add("T2", "/2024-03-05/b-G");
  journal.add("T1", "/2024-03-05/c-G");
  journal.remove("T1", odd);
  journal.forget("T1", "/2024-03-05/c-G");
  journal.remove("T1", "/never/added");
  EXPECT_EQ(2u, journal.size());
  journal.close();

  UploadJournal next;
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"T1", odd}, {"T2", "/2024-03-05/b-G"}}),
            keys(next.open(path)));
  // Many uploads later the file holds what runs, not every change.
  for (int i = 0; i < 3000; ++i) {
    next.add("T3", "/x-" + std::to_string(i));
    next.remove("T3", "/x-" + std::to_string(i));
  }
  // The entry found by this open stands for a single addition, so one removal is enough to end it
  // and only T2's entry is left for the third open.
  next.remove("T1", odd);
  next.close();
  std::ifstream in(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  // The loop made 6000 changes, so a file that only ever grew by a line for each would be far over
  // this bound.
  EXPECT_LT(lines, 1100u);
  UploadJournal third;
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"T2", "/2024-03-05/b-G"}}), keys(third.open(path)));
}

// A row goes to "1" only after its entry is on disk, so an addition is
// synced before add returns; additions that come while a sync runs share
// the next one. A lost removal leaves only an entry too many: not synced.
TEST(UploadJournal, AdditionsAreSyncedBeforeTheyReturnAndTogetherShareOneSync) {
  wextest::TempDir dir("upload-journal-sync");
  const std::string path = UploadJournalPath(dir.path(), "FileServer");
  UploadJournal journal;
  journal.open(path);
  // Counts are taken relative to this value, so the test does not care whether open syncs by
  // itself.
  const std::size_t opened = journal.syncCount();
  journal.add("T1", "/a");
  EXPECT_EQ(opened + 1, journal.syncCount());
  journal.remove("T1", "/a");
  journal.add("T1", "/b");
  journal.forget("T1", "/b");
  // Two additions, one removal and one forget have been made since the open, and only the
  // additions count.
  EXPECT_EQ(opened + 2, journal.syncCount());

  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // The hook holds the first addition just before its sync, which gives the later ones time to
  // gather. It uses the locals by reference, so the threads are joined before these go out of
  // scope. It stays installed, but once release is true it lets every later sync pass.
  journal.setBeforeSyncForTest([&] {
    std::unique_lock<std::mutex> lock(m);
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  std::vector<std::thread> adds;
  adds.emplace_back([&] { journal.add("T1", "/first"); });
  {
    std::unique_lock<std::mutex> lock(m);
    // The other additions may start only when the first is known to be inside the hook; otherwise
    // the number of syncs would depend on thread timing.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  // The index is captured by value because the loop changes it while the threads are running.
  for (int i = 0; i < 4; ++i) adds.emplace_back([&journal, i] { journal.add("T1", "/more-" + std::to_string(i)); });
  // Their lines are written; they wait for the sync that runs.
  ASSERT_TRUE(wextest::waitUntil([&] { return journal.size() == 5; }));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (auto& t : adds) t.join();
  // The count stood at opened + 2 before the threads began, so one sync is left for all five. The
  // held sync had not started when the other four lines were written, so it covers them as well.
  EXPECT_EQ(opened + 3, journal.syncCount()) << "five additions, one sync";
  journal.close();
  UploadJournal next;
  EXPECT_EQ(5u, next.open(path).size());
}

class RecoverUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.addTenant("T1", "tenant one");
    ASSERT_TRUE(rig_.db.InitDBManager());
    ASSERT_TRUE(rig_.sys.InitData());
    ASSERT_TRUE(rig_.db.InitSaasDBManager());
    journal_.open(journalPath());
  }

  std::string data() const { return dir_.path() + "/data"; }
  std::string journalPath() const { return UploadJournalPath(data(), "FileServer"); }

  // A row in the status with its stored file holding onDisk (none: no file).
  void addRow(const std::string& guid, const std::string& content, int64_t size, const std::string& md5,
              const std::string& status, bool onDisk = true, bool journaled = true) {
    FileInfoItem i;
    i.FileGUID = guid;
    i.FileName = guid + ".bin";
    i.FileMD5 = md5;
    i.FileSize = size;
    // Starting from 0 means that a received size seen after recovery can only come from the stored
    // file.
    i.FileReceivedSize = 0;
    i.FileStorePath = "/2024-03-05/" + guid;
    i.FileStatus = status;
    ASSERT_TRUE(table_.InsertFileInfo("T1", i));
    if (onDisk) dir_.write("data" + i.FileStorePath, content);
    if (journaled) journal_.add("T1", i.FileStorePath);
  }
  FileInfoItem row(const std::string& guid) {
    FileInfoItem got;
    // The select leaves this mark in place when there is no such row, which is how the tests
    // recognise a deleted one.
    got.FileStatus = "none";
    table_.SelectFileInfoByGuid("T1", guid, got);
    return got;
  }
  bool onDisk(const std::string& guid) const {
    return DiskFileExists(data() + "/2024-03-05/" + guid);
  }

  wextest::TempDir dir_{"recover-uploads"};
  BackendRig rig_{SysDataOptions::file()};
  // The table keeps a pointer to the rig's database, so it has to be declared after the rig and is
  // destroyed before it.
  FileInfoTable table_{&rig_.db};
  UploadJournal journal_;
};

TEST_F(RecoverUploadsTest, RowsLeftInOneBecomeResumableOrCompleteOrGo) {
  const std::string whole = std::string(3000, 'w');
  addRow("PARTIAL", std::string(600, 'p'), 1000, "", "1");
  addRow("WHOLE", whole, 3000, md5Of(whole), "1");
  // No digest was declared here, so there is nothing to compare and the full size alone makes the
  // upload complete.
  addRow("UNDECLARED", whole, 3000, "", "1");
  addRow("WRONG", whole, 3000, md5Of("something else"), "1");
  addRow("MISSING", "", 1000, "", "1", false);
  addRow("LONGER", std::string(20, 'l'), 10, "", "1");
  // This row has status "1" but no journal entry. Recovery goes by the entries, so it must not
  // touch it.
  addRow("OTHERS", std::string(600, 'o'), 1000, "", "1", true, false);
  addRow("IDLE", std::string(600, 'i'), 1000, "", "0");
  // The rig has no tenant of this name, so its row cannot be looked up.
  journal_.add("NOPE", "/2024-03-05/x");

  // The next start.
  journal_.close();
  const std::vector<UploadJournal::Entry> left = journal_.open(journalPath());
  // Seven of the eight rows were journaled, all but OTHERS, and NOPE makes eight.
  EXPECT_EQ(8u, left.size());
  const RecoveredUploads done = RecoverUploads(journal_, left, table_, data());
  // The three counts add up to 6 of the 8 entries: IDLE already had status "0" and NOPE could not
  // be read, so neither is counted.
  EXPECT_EQ(1u, done.resumable);
  EXPECT_EQ(2u, done.complete);
  EXPECT_EQ(3u, done.dropped);

  FileInfoItem r = row("PARTIAL");
  EXPECT_EQ("0", r.FileStatus);
  EXPECT_EQ(600, r.FileReceivedSize) << "the bytes the file holds";
  for (const char* complete : {"WHOLE", "UNDECLARED"}) {
    SCOPED_TRACE(complete);
    r = row(complete);
    EXPECT_EQ("0", r.FileStatus);
    EXPECT_EQ(3000, r.FileReceivedSize);
    EXPECT_EQ(md5Of(whole), r.FileMD5) << "the computed digest";
  }
  for (const char* gone : {"WRONG", "MISSING", "LONGER"}) {
    EXPECT_EQ("none", row(gone).FileStatus) << gone;
    EXPECT_FALSE(onDisk(gone)) << gone;
  }
  r = row("OTHERS");
  EXPECT_EQ("1", r.FileStatus) << "a row another server runs is not this one's to mend";
  EXPECT_EQ(0, r.FileReceivedSize);
  EXPECT_EQ("0", row("IDLE").FileStatus);
  // What was mended leaves the journal; a tenant that could not be read stays.
  journal_.close();
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"NOPE", "/2024-03-05/x"}}),
            keys(journal_.open(journalPath())));
}

}  // namespace
