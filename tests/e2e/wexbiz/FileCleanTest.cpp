// The clean-up of old files: scheduled and through /goapi, which rows and
// files go and which stay, large runs, a run at a time, and files the real
// file server stored.
#include <fcntl.h>
#include <linux/fs.h>
#include <mysql.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "FileServerRig.h"
#include "WexBizRig.h"

namespace e2e {
namespace biz {
namespace {

// The answer of a run that went through: "清理成功" only when every row it
// meant to remove went, and the counts and paths of what went, stayed and
// failed.
struct CleanRun {
  // Holds "not a report: " and the body when the answer is no report, so a comparison with the
  // expected message fails and shows what came.
  std::string msg;
  // Full counts, which can exceed the length of the lists below: a run over 2500 rows names only
  // 100 paths.
  std::size_t removed = 0, kept = 0, failed = 0;
  // Paths as the rows store them, relative to the file folder and with a leading slash.
  std::vector<std::string> removedFiles, keptFiles, failedFiles;
};

// Turns an answer into a CleanRun without throwing on text that is not JSON. An answer whose data
// is a string, as failedWith builds, also counts as no report and leaves all counts at 0.
CleanRun runOf(const std::string& body) {
  CleanRun run;
  // With false as third argument a syntax error gives a discarded value instead of an exception,
  // and is_object then rejects it.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  // The order of the checks matters: value() throws on anything but an object, and reading a
  // missing key of a const object is undefined, so contains comes before j["data"].
  if (!j.is_object() || j.value("status", 0) != 1 || !j.contains("data") || !j["data"].is_object()) {
    run.msg = "not a report: " + body;
    return run;
  }
  const auto& d = j["data"];
  run.msg = j.value("msg", "");
  run.removed = d.value("removed", 0u);
  run.kept = d.value("kept", 0u);
  run.failed = d.value("failed", 0u);
  run.removedFiles = d.value("removed_files", std::vector<std::string>());
  run.keptFiles = d.value("kept_files", std::vector<std::string>());
  run.failedFiles = d.value("failed_files", std::vector<std::string>());
  return run;
}

// Cleaned: every row meant to go went; removed rows, no other kind.
void expectCleaned(const std::string& body, std::size_t removed) {
  const CleanRun run = runOf(body);
  EXPECT_EQ("清理成功", run.msg) << body;
  EXPECT_EQ(removed, run.removed) << body;
  // Both counts are unsigned, so a sum of 0 means that each is 0.
  EXPECT_EQ(0u, run.kept + run.failed) << body;
}

// The request was accepted, hence status 1, but the clean-up did not run through; data carries the
// reason as plain text.
std::string failedWith(const std::string& data) {
  return "{\"status\":1,\"data\":\"" + data + "\",\"msg\":\"清理失败\"}";
}
// The request itself was turned down: status 0 and a null data, with the reason in msg.
std::string refusedWith(const std::string& msg) { return "{\"status\":0,\"data\":null,\"msg\":\"" + msg + "\"}"; }

// UploadDate is kept in microseconds since the epoch, so test rows need the same unit.
int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// lstat does not follow links, so a symbolic link counts as existing by itself, whatever its
// target. The test with links relies on this.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes removing the file fail, for root too (the immutable flag) and for
// other users (a folder without write permission). Undone by the object.
class Unremovable {
 public:
  // The path must hold a slash, as the folder is everything before the last one. Both means are
  // applied, and works() tells afterwards whether one of them takes effect for this user.
  explicit Unremovable(const std::string& file) : file_(file), folder_(file.substr(0, file.rfind('/'))) {
    int fd = ::open(file_.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // Added to the flags just read, so the other flags of the file stay as they were.
      flags |= FS_IMMUTABLE_FL;
      // Stays false when the file system or the user's rights do not allow the flag.
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
    ::chmod(folder_.c_str(), 0555);
  }
  // Reads the flags afresh and clears only the immutable bit, then makes the folder writable
  // again. Without this the test's own files could not be removed afterwards.
  ~Unremovable() {
    int fd = ::open(file_.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
    ::chmod(folder_.c_str(), 0755);
  }
  // Root ignores the folder's missing write permission, so for root only the immutable flag
  // counts; for other users the folder mode is enough.
  bool works() const { return immutable_ || ::geteuid() != 0; }

 private:
  std::string file_, folder_;
  bool immutable_ = false;
};

// Leaves the start of the service to each test, because environment, settings and rows must be in
// place before the run at start.
class FileClean : public ::testing::Test {
 protected:
  void SetUp() override {
    // With this value scheduled runs only log that clean-up is off, so a row cannot vanish before
    // a test calls the API.
    rig.setConfig("server_config", "0");
    // Files older than one day go, and 0 sets no lower size. The default upload time of addFile,
    // one microsecond after the epoch, is always old enough.
    rig.setConfig("clear_config", "{\"clear_time\":1,\"clear_filesize\":0,\"clear_filetype\":0}", "server_ext");
  }

  std::string data() const { return rig.tree.file("data/file"); }

  // A row and, unless the path is given as not to be made, its file.
  void addFile(const std::string& guid, const std::string& path, int64_t size = 10, int64_t uploaded = 1,
               const std::string& status = "0", bool onDisk = true) {
    // The size is written to the row only; the file on disk holds a few bytes. Size limits are
    // therefore tested against the row, not the disk.
    rig.tenant.exec("INSERT INTO im_fileinfo (GID, FileName, FileGUID, FileSize, FileStorePath, UploadDate, "
                    "FileStatus) VALUES (" + q("gid-" + guid) + ", 'f', " + q(guid) + ", " + std::to_string(size) +
                    ", " + q(path) + ", " + std::to_string(uploaded) + ", " + q(status) + ")");
    // The path has to begin with a slash, since it is appended directly to the folder name.
    if (onDisk) rig.tree.write("data/file" + path, "content of " + guid);
  }
  bool hasRow(const std::string& guid) {
    return !rig.tenant.query("SELECT 1 FROM im_fileinfo WHERE FileGUID = " + q(guid)).empty();
  }
  // COUNT(*) gives one row even for an empty table, so [0][0] is always there.
  std::size_t rows() { return std::stoul(rig.tenant.query("SELECT COUNT(*) FROM im_fileinfo")[0][0]); }

  WexBizRig rig;
};

TEST_F(FileClean, WithAutomaticCleanUpOffOnlyTheApiCleans) {
  // Shortens the time between scheduled runs so that several fall within the test.
  rig.env.push_back("WEX_TEST_CLEAR_PERIOD_MS=100");
  addFile("G1", "/2020-01-01/a.txt-G1");
  rig.startOrThrow();
  // The run at start and at least one scheduled run.
  ASSERT_TRUE(rig.waitLog("没有开启 清理缓存", 2)) << rig.report();
  EXPECT_TRUE(exists(data() + "/2020-01-01/a.txt-G1"));
  EXPECT_TRUE(hasRow("G1"));
  const std::string body = rig.goapi("clear_file").body;
  expectCleaned(body, 1);
  EXPECT_EQ(std::vector<std::string>{"/2020-01-01/a.txt-G1"}, runOf(body).removedFiles);
  EXPECT_FALSE(exists(data() + "/2020-01-01/a.txt-G1"));
  EXPECT_FALSE(hasRow("G1"));
  // A second run finds no row left, and that is answered as a failure with a reason, not as a
  // report of zero rows.
  EXPECT_EQ(failedWith("没有可删除的文件"), rig.goapi("clear_file").body);
}

TEST_F(FileClean, WithAutomaticCleanUpOnTheScheduleCleans) {
  rig.env.push_back("WEX_TEST_CLEAR_PERIOD_MS=100");
  // The value with which the schedule cleans; with the fixture's "0" it does not.
  rig.setConfig("server_config", "17");
  addFile("G1", "/2020-01-01/a.txt-G1");
  rig.startOrThrow();
  EXPECT_TRUE(wextest::waitUntil([&] { return !hasRow("G1"); })) << rig.report();
  // Checked without waiting once the row is gone, which holds only if the file is removed before
  // its row.
  EXPECT_FALSE(exists(data() + "/2020-01-01/a.txt-G1"));
  // Added after G1 has gone, so the run that took G1 cannot account for it and the schedule must
  // have come round again.
  addFile("G2", "/2020-01-02/b.txt-G2");
  EXPECT_TRUE(wextest::waitUntil([&] { return !hasRow("G2"); })) << "the next scheduled run";
}

TEST_F(FileClean, TheApiNeedsTheAdminToken) {
  addFile("G1", "/2020-01-01/a.txt-G1");
  rig.startOrThrow();
  // An empty token and two that begin alike but differ in length; none may pass, so a partial
  // match is not enough.
  for (const char* token : {"", "admin-token-of-the-test", "admin-token-of-the-testsx"}) {
    const auto reply = rig.goapi("clear_file", token);
    EXPECT_EQ(403, reply.status) << token;
    EXPECT_EQ(refusedWith("未授权"), reply.body);
  }
  EXPECT_TRUE(hasRow("G1"));
  // The service is stopped before the settings change and started again, so that it runs without
  // an admin token.
  rig.stop();
  rig.conf["auth"].erase("admin_token");
  rig.startOrThrow();
  // With nothing configured, an empty token would equal the empty setting; it must still be
  // refused.
  EXPECT_EQ(403, rig.goapi("clear_file", "").status) << "no token set: refused";
  EXPECT_EQ(403, rig.goapi("clear_file", WexBizRig::kAdminToken).status);
  EXPECT_TRUE(hasRow("G1"));
}

// A missing or unknown op is refused with status 0, while a clean-up that cannot run answers
// status 1 with its reason.
TEST_F(FileClean, AnswersOfTheApi) {
  rig.startOrThrow();
  EXPECT_EQ(refusedWith("参数错误"), rig.goapi("").body);
  EXPECT_EQ(refusedWith("清理失败"), rig.goapi("clear").body);
  EXPECT_EQ(failedWith("没有可删除的文件"), rig.goapi("clear_file").body);
  // A number written as text is not converted, a missing clear_time is treated like 0, and
  // negative times are invalid.
  struct Case {
    std::string config, answer;
  } cases[] = {
      {"not json", "json转换失败"},
      {"{\"clear_time\":\"7\"}", "json转换失败"},
      {"{\"clear_time\":0,\"clear_filesize\":0}", "清理时间无效"},
      {"{\"clear_filesize\":0}", "清理时间无效"},
      {"{\"clear_time\":-3}", "清理时间无效"},
  };
  // An old row that a valid setting would remove. It shows that the bad settings themselves stop
  // the run, not a lack of work.
  addFile("G1", "/2020-01-01/a.txt-G1");
  for (const auto& c : cases) {
    rig.setConfig("clear_config", c.config, "server_ext");
    EXPECT_EQ(failedWith(c.answer), rig.goapi("clear_file").body) << c.config;
  }
  // A missing setting is answered like one that is not JSON.
  rig.tenant.exec("DELETE FROM im_config WHERE CFG_NAME = 'clear_config'");
  EXPECT_EQ(failedWith("json转换失败"), rig.goapi("clear_file").body);
  EXPECT_TRUE(hasRow("G1")) << "nothing was cleaned";
  EXPECT_TRUE(exists(data() + "/2020-01-01/a.txt-G1"));
}

TEST_F(FileClean, OnlyOldAndLargeEnoughFilesGo) {
  // clear_time counts days and clear_filesize units of 1 << 20 bytes, so this means older than 2
  // days and at least 1048576 bytes.
  rig.setConfig("clear_config", "{\"clear_time\":2,\"clear_filesize\":1}", "server_ext");
  // 86400 seconds times 1000000, one day in the unit of UploadDate.
  const int64_t day = 86400ll * 1000000;
  addFile("OLD-BIG", "/2020-01-01/old-big", 2 << 20, nowMicros() - 3 * day);
  // Exactly 1048576 bytes still goes, while OLD-SMALL with 1048575 stays: the size limit is
  // inclusive.
  addFile("OLD-EXACT", "/2020-01-01/old-exact", 1 << 20, nowMicros() - 3 * day);
  addFile("OLD-SMALL", "/2020-01-01/old-small", (1 << 20) - 1, nowMicros() - 3 * day);
  addFile("NEW-BIG", "/2020-01-01/new-big", 2 << 20, nowMicros() - day);
  // Old and large enough, so only its status "1" can keep it.
  addFile("UPLOADING", "/2020-01-01/uploading", 2 << 20, 1, "1");
  // A revoked row has no file here and still goes, without counting as failed.
  addFile("REVOKED", "/2020-01-01/revoked", 2 << 20, 1, "3", false);
  rig.startOrThrow();
  expectCleaned(rig.goapi("clear_file").body, 3);
  for (const char* gone : {"OLD-BIG", "OLD-EXACT", "REVOKED"}) EXPECT_FALSE(hasRow(gone)) << gone;
  for (const char* kept : {"OLD-SMALL", "NEW-BIG", "UPLOADING"}) {
    EXPECT_TRUE(hasRow(kept)) << kept;
  }
  EXPECT_FALSE(exists(data() + "/2020-01-01/old-big"));
  EXPECT_TRUE(exists(data() + "/2020-01-01/old-small"));
  EXPECT_TRUE(exists(data() + "/2020-01-01/uploading")) << "a running upload is left alone";
}

TEST_F(FileClean, RowsThatNameNoStoredFileAreKeptAndNothingIsTouched) {
  // Bait for paths that leave the file folder: "/../x" below data/file would resolve to data/x.
  rig.tree.write("data/x", "outside the file folder");
  rig.tree.write("outside/secret", "secret");
  addFile("EMPTY", "", 10, 1, "0", false);
  addFile("ROOT", "/", 10, 1, "0", false);
  addFile("UP", "/../x", 10, 1, "0", false);
  addFile("FOLDER", "/2020-01-01", 10, 1, "0", false);
  // Also creates the folder that the FOLDER row names and in which the link is made next, so it
  // must come before symlink.
  rig.tree.write("data/file/2020-01-01/inside-the-folder", "kept");
  addFile("LINK", "/2020-01-01/link", 10, 1, "0", false);
  // Here the last part of the path is a link; the VIA-LINK row below has the link in the middle
  // and an ordinary file at its end. Both must be kept.
  ASSERT_EQ(0, ::symlink(rig.tree.file("outside/secret").c_str(), (data() + "/2020-01-01/link").c_str()));
  ASSERT_EQ(0, ::symlink(rig.tree.file("outside").c_str(), (data() + "/linked").c_str()));
  addFile("VIA-LINK", "/linked/secret", 10, 1, "0", false);
  rig.startOrThrow();
  const std::string body = rig.goapi("clear_file").body;
  const CleanRun run = runOf(body);
  // With six rows kept and none removed, the run reports failure even though nothing went wrong
  // while deleting.
  EXPECT_EQ("清理失败", run.msg) << "nothing it meant to remove went: " << body;
  EXPECT_EQ(0u, run.removed) << body;
  EXPECT_EQ(6u, run.kept) << body;
  // Sorted because the order in which a run names its files is not part of the check.
  std::vector<std::string> kept = run.keptFiles;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ((std::vector<std::string>{"", "/", "/../x", "/2020-01-01", "/2020-01-01/link", "/linked/secret"}),
            kept);
  EXPECT_EQ(6u, rows()) << "every row kept";
  EXPECT_EQ("outside the file folder", wextest::readFile(rig.tree.file("data/x")));
  EXPECT_EQ("secret", wextest::readFile(rig.tree.file("outside/secret")));
  EXPECT_EQ("kept", wextest::readFile(data() + "/2020-01-01/inside-the-folder"));
  EXPECT_TRUE(exists(data() + "/2020-01-01/link"));
  // Two reasons are logged: paths that are invalid as such, and paths that lead to something other
  // than a regular file.
  EXPECT_TRUE(rig.waitLog("文件路径无效,保留记录"));
  EXPECT_TRUE(rig.waitLog("不是普通文件,保留记录"));
}

TEST_F(FileClean, AStoredFileGoesWithItsLastUnrevokedRow) {
  const int64_t now = nowMicros();
  // Both SHARED rows name one path but only the old one is due, so the row goes and the file
  // stays.
  addFile("SHARED-OLD", "/2020-01-01/shared", 10, 1);
  addFile("SHARED-NEW", "/2020-01-01/shared", 10, now);
  addFile("PAIR-1", "/2020-01-01/pair", 10, 1);
  // Both PAIR rows are due. The file must go in the same run, though each row is at first held by
  // the other.
  addFile("PAIR-2", "/2020-01-01/pair", 10, 2);
  addFile("WITH-REVOKED", "/2020-01-01/with-revoked", 10, 1);
  addFile("REVOKED-NEW", "/2020-01-01/with-revoked", 10, now, "3", false);
  addFile("MISSING", "/2020-01-01/missing", 10, 1, "0", false);
  rig.startOrThrow();
  // SHARED-OLD, PAIR-1, PAIR-2, WITH-REVOKED and MISSING make 5; SHARED-OLD counts as removed
  // although its file stays.
  expectCleaned(rig.goapi("clear_file").body, 5);
  EXPECT_FALSE(hasRow("SHARED-OLD"));
  EXPECT_TRUE(hasRow("SHARED-NEW"));
  EXPECT_TRUE(exists(data() + "/2020-01-01/shared")) << "a newer row holds it";
  EXPECT_FALSE(hasRow("PAIR-1"));
  EXPECT_FALSE(hasRow("PAIR-2"));
  EXPECT_FALSE(exists(data() + "/2020-01-01/pair")) << "both rows went, so the file did";
  EXPECT_FALSE(hasRow("WITH-REVOKED"));
  EXPECT_FALSE(exists(data() + "/2020-01-01/with-revoked")) << "a revoked row holds nothing";
  EXPECT_TRUE(hasRow("REVOKED-NEW"));
  EXPECT_FALSE(hasRow("MISSING")) << "a missing file is handled";
}

TEST_F(FileClean, AFailedRemovalKeepsItsRow) {
  addFile("STUCK", "/2020-01-01/stuck");
  // In a folder of its own, because the write protection of STUCK's folder would block this file
  // as well.
  addFile("FREE", "/2020-01-02/free");
  // Made after the files are written, as the folder is read-only from here on. As a local it is
  // undone before the fixture and its tree go.
  Unremovable stuck(data() + "/2020-01-01/stuck");
  if (!stuck.works()) GTEST_SKIP() << "the file system cannot make a file unremovable here";
  rig.startOrThrow();
  const std::string body = rig.goapi("clear_file").body;
  const CleanRun run = runOf(body);
  EXPECT_EQ("清理失败", run.msg) << "a row it meant to remove stays: " << body;
  EXPECT_EQ(1u, run.removed) << body;
  EXPECT_EQ(1u, run.failed) << body;
  EXPECT_EQ(std::vector<std::string>{"/2020-01-01/stuck"}, run.failedFiles);
  EXPECT_EQ(std::vector<std::string>{"/2020-01-02/free"}, run.removedFiles);
  EXPECT_TRUE(hasRow("STUCK"));
  EXPECT_TRUE(exists(data() + "/2020-01-01/stuck"));
  EXPECT_FALSE(hasRow("FREE")) << "the run goes on";
  EXPECT_TRUE(rig.waitLog("删除失败"));
}

TEST_F(FileClean, EveryMatchingRowOfALargeRunIsHandled) {
  // Enough rows to go far beyond the hundred paths that a report names.
  const int n = 2500;
  std::string values;
  for (int i = 0; i < n; ++i) {
    const std::string guid = "BULK-" + std::to_string(i);
    // Spreads the files over ten folders: i = 13 gives /2020-02-13/BULK-13.
    const std::string path = "/2020-02-" + std::to_string(10 + i % 10) + "/" + guid;
    // One INSERT takes all rows. i % 7 leaves only seven upload times, so some 357 rows share each
    // one and the time alone cannot tell rows apart.
    values += std::string(values.empty() ? "" : ",") + "(" + q("gid-" + guid) + ", " + q(guid) + ", 10, " + q(path) +
              ", " + std::to_string(1 + i % 7) + ", '0')";
    rig.tree.write("data/file" + path, guid);
  }
  rig.tenant.exec("INSERT INTO im_fileinfo (GID, FileGUID, FileSize, FileStorePath, UploadDate, FileStatus) VALUES " +
                  values);
  rig.startOrThrow();
  const std::string body = rig.goapi("clear_file").body;
  expectCleaned(body, n);
  EXPECT_EQ(100u, runOf(body).removedFiles.size()) << "the first hundred named";
  EXPECT_EQ(0u, rows());
  EXPECT_EQ("", wextest::readFilesBelow(data())) << "every file went";
}

TEST_F(FileClean, OneRunAtATime) {
  addFile("G1", "/2020-01-01/a.txt-G1");
  rig.startOrThrow();
  // The test holds the table, so the first run waits in its first query.
  MYSQL* holder = wextest::connectMariaDb(wextest::MariaDbFixture::instance().endpoint(), rig.tenant.name());
  ASSERT_TRUE(holder);
  // A write lock blocks readers too, so the first run stops at its first access to the table and
  // stays in progress for as long as the test wants.
  ASSERT_EQ(0, mysql_query(holder, "LOCK TABLES im_fileinfo WRITE"));
  // launch::async forces a thread of its own; a deferred task would not send its request before
  // get(), and nothing would ever wait. The direct curlRequest leaves the rig's own request path
  // to the main thread.
  auto first = std::async(std::launch::async, [&] {
    return wextest::curlRequest("GET", rig.url("/goapi?op=clear_file"), {{"X-Admin-Token", WexBizRig::kAdminToken}});
  });
  // The server's process list shows when the first run is blocked. Without this wait the second
  // request could arrive first and be the one that hangs on the lock.
  const bool waiting = wextest::waitUntil([&] {
    return !rig.tenant
                .query("SELECT 1 FROM information_schema.PROCESSLIST WHERE DB = " + q(rig.tenant.name()) +
                       " AND STATE LIKE 'Waiting for table%'")
                .empty();
  });
  // Sent only when the first run is known to hold its place; otherwise it could block on the table
  // itself.
  const std::string second = waiting ? rig.goapi("clear_file").body : std::string();
  // Released before any ASSERT can return: the destructor of the future waits for its thread,
  // which would hang with the lock still held.
  mysql_query(holder, "UNLOCK TABLES");
  mysql_close(holder);
  ASSERT_TRUE(waiting) << rig.report();
  // Answered while the first run was still blocked, so a second run is turned away rather than
  // queued.
  EXPECT_EQ(failedWith("清理正在进行"), second);
  expectCleaned(first.get().body, 1);
  EXPECT_FALSE(hasRow("G1"));
}

// Joins two real services on one database and one folder, to show that the clean-up agrees with
// how the file server stores and shares files.
TEST(FileCleanWithTheFileServer, FilesStoredByTheFileServerGoWithTheirLastRow) {
  using namespace e2e::files;
  FileServerRig files;
  ASSERT_TRUE(files.start()) << files.report();
  auto link = files.link("2");
  ASSERT_TRUE(link);
  const std::string bytes = content(150000, 7);
  uint32_t seq = 1;
  RequestPtr r = uploadFile(*link, "report.pdf", "G-ONE", bytes, seq, viaLogin("{C1}"));
  ASSERT_TRUE(r && r->command_ == 628) << files.report();
  // The same content again: a second row for the same stored file.
  link->send(fupload("report.pdf", "G-TWO", bytes.size(), md5Hex(bytes), seq++, viaLogin("{C1}")));
  // The request sent just before carried only name, size and MD5. The same final answer comes at
  // once, without the bytes being sent again.
  r = next(*link);
  ASSERT_TRUE(r && r->command_ == 628);
  const std::string stored = files.row(files.t1, "G-ONE")[4];
  // Equal stored paths prove that the two rows share one file, on which the rest of the test
  // depends.
  ASSERT_EQ(stored, files.row(files.t1, "G-TWO")[4]);
  ASSERT_TRUE(files.exists(stored));

  // Declared after the file server's rig and so destroyed first, while the databases and the
  // folder it uses still exist.
  WexBizRig rig;
  // The service under test is pointed at the file server's databases and data folder, which has to
  // happen before startOrThrow.
  rig.conf["mysql"]["mysqldb"] = files.system.name();
  rig.conf["mysql"]["mysqldb_pro"] = files.t1.name();
  rig.conf["file"]["data_path"] = files.dataFolder();
  // Written straight into files.t1, since that is the tenant database of this run.
  files.t1.exec("INSERT INTO im_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE) VALUES ('c', 'clear_config', "
                "'{\"clear_time\":1,\"clear_filesize\":0}', 'server_ext')");
  // Both rows are fresh from the upload, so only the one set back in time is due.
  files.t1.exec("UPDATE im_fileinfo SET UploadDate = 1 WHERE FileGUID = 'G-ONE'");
  rig.startOrThrow();
  expectCleaned(rig.goapi("clear_file").body, 1);
  EXPECT_TRUE(files.row(files.t1, "G-ONE").empty());
  EXPECT_TRUE(files.exists(stored)) << "G-TWO holds it";
  std::string got;
  // Goes through the file server, which proves that the remaining row is still usable and not
  // merely that a file exists.
  EXPECT_TRUE(downloadFile(*link, "G-TWO", bytes.size(), seq, got, viaLogin("{C1}")));
  EXPECT_EQ(bytes, got);
  files.t1.exec("UPDATE im_fileinfo SET UploadDate = 1 WHERE FileGUID = 'G-TWO'");
  // Now the last row goes, and the stored file with it.
  expectCleaned(rig.goapi("clear_file").body, 1);
  EXPECT_TRUE(files.row(files.t1, "G-TWO").empty());
  EXPECT_FALSE(files.exists(stored));
}

}  // namespace
}  // namespace biz
}  // namespace e2e
