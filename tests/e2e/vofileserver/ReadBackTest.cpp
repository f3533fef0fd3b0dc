// A resume whose stored bytes are being read back is an upload like any
// other: a revoke, a cancel or a lost link meanwhile ends it and frees its
// row, and the read-back (held at its test gate) never writes the row back.
// Ending one holds no link: a read-back still waiting for a worker lets go
// of its stored file at once, so a retry resumes from it and a revoke
// deletes it; a revoke during the claim of a row finds the resume too.
// Two servers on one tenant racing for one resumable row: one takes it.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "FileServerRig.h"
#include "core/TempDir.h"
#include "core/Wait.h"

namespace e2e {
namespace files {
namespace {

// A large partial file (sparse: the gate holds its read-back anyway).
constexpr int64_t kPartial = 64ll << 20;
constexpr int64_t kWhole = kPartial + (1 << 20);

class FileReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    // Claims go on unless a test closes their gate.
    gate_.write("claim", "");
    files_ = std::make_unique<FileServerRig>(
        FileRigOptions{{}, {gateSetting(), "WEX_TEST_CLAIM_GATE=" + gate_.file("claim")}});
    ASSERT_TRUE(files_->start()) << files_->report();
  }
  void TearDown() override {
    if (!HasFailure()) return;
    if (files_) std::cerr << files_->report() << "\n";
    if (second_) std::cerr << "--- second file server ---\n" << second_->report() << "\n";
  }

  std::string gateSetting() const { return "WEX_TEST_READBACK_GATE=" + gate_.file("open"); }
  void openGate() { gate_.write("open", ""); }
  void closeGate() { ::unlink(gate_.file("open").c_str()); }
  void closeClaimGate() { ::unlink(gate_.file("claim").c_str()); }

  // Until the log says the upload of the GUID waits at the gate.
  bool waitsAt(const std::string& guid, const std::string& gate) {
    return wextest::waitUntil([&] {
      return files_->logText().find("fguid=" + guid + " waits at " + gate) != std::string::npos;
    });
  }

  static std::string declared() { return md5Hex("the declared content"); }

  // A resumable row of the name: kWhole bytes declared, kPartial of them in
  // its stored file; the stored path.
  std::string addPartial(const std::string& guid, const std::string& name) {
    const std::string path = "/2020-01-01/" + name + "-" + guid;
    files_->tree.write("data/file" + path, "");
    EXPECT_EQ(0, ::truncate(files_->storedFile(path).c_str(), kPartial));
    files_->t1.exec(
        "INSERT INTO im_fileinfo (GID, FileName, FileGUID, FileSize, FileMD5, FileReceivedSize, "
        "FileStorePath, UploadDate, FileStatus) VALUES ('gid-" + guid + "', '" + name + "', '" + guid +
        "', " + std::to_string(kWhole) + ", '" + declared() + "', " + std::to_string(kPartial) + ", '" +
        path + "', 1, '0')");
    return path;
  }

  std::string status(const std::string& guid) {
    const auto row = files_->row(files_->t1, guid);
    return row.size() == 6 ? row[5] : std::string("none");
  }
  bool waitStatus(const std::string& guid, const std::string& wanted) {
    return wextest::waitUntil([&] { return status(guid) == wanted; });
  }

  // FUPLOAD of the partial content under the GUID.
  void askUpload(FrameClient& link, const std::string& guid, const std::string& key, uint32_t& seq,
                 const std::string& name = "part.bin") {
    link.send(fupload(name, guid, kWhole, declared(), seq++, viaLogin(key)));
  }

  // The answer of a revoke of the GUID sent on a link of its own, as the
  // login server passes one on: its result, empty when none came.
  std::vector<std::string> revoke(const std::string& guid) {
    auto revoker = files_->link("2", "RevokeLink");
    if (!revoker) return {};
    revoker->send(frame(640, {}, {{"fguid", guid}, {"_ssid_", "T1"}}, {}, 7));
    RequestPtr r = next(*revoker, Millis(20000));
    if (!r || r->command_ != 640) return {};
    return r->params_;
  }

  static void expectAnswer(const RequestPtr& r, uint16_t command, const std::string& guid,
                           const std::string& header_, const std::string& value) {
    ASSERT_TRUE(r);
    EXPECT_EQ(command, r->command_);
    EXPECT_EQ(guid, header(*r, "fguid"));
    EXPECT_EQ(value, header(*r, header_));
  }

  wextest::TempDir gate_{"readback-gate"};
  std::unique_ptr<FileServerRig> files_;
  std::unique_ptr<FileServerRig> second_;
};

TEST_F(FileReadBack, ARevokeMeanwhileWithdrawsTheFileForGood) {
  const std::string path = addPartial("G-OLD", "part.bin");
  auto link = files_->link("2");
  ASSERT_TRUE(link);
  uint32_t seq = 1;
  askUpload(*link, "G-NEW", "{R1}", seq);
  ASSERT_TRUE(waitStatus("G-OLD", "1")) << "taken: its read-back waits at the gate";

  EXPECT_EQ(std::vector<std::string>{"0"}, revoke("G-OLD")) << "the stored file was deleted";
  EXPECT_FALSE(files_->exists(path));
  ASSERT_NO_FATAL_FAILURE(expectAnswer(next(*link), 629, "G-NEW", "ferror", "0"));
  EXPECT_EQ("3", status("G-OLD"));
  openGate();

  // Never served again: described as revoked, refused, and its content is
  // not resumed from it but sent anew.
  link->send(fcommand(626, "G-OLD", seq++, viaLogin("{R1}")));
  ASSERT_NO_FATAL_FAILURE(expectAnswer(next(*link), 630, "G-OLD", "ferror", "-3"));
  link->send(frame(627, {}, with(viaLogin("{R1}"), {{"fguid", "G-OLD"}, {"fpointer", "0"}}), {}, seq++));
  ASSERT_NO_FATAL_FAILURE(expectAnswer(next(*link), 629, "G-OLD", "ferror", "0"));
  askUpload(*link, "G-NEW", "{R1}", seq);
  ASSERT_NO_FATAL_FAILURE(expectAnswer(next(*link), 627, "G-NEW", "fpointer", "0"));
  EXPECT_EQ("3", status("G-OLD"));
  EXPECT_TRUE(files_->existingRow(files_->t1, "G-OLD")[4] != files_->existingRow(files_->t1, "G-NEW")[4]);
}

TEST_F(FileReadBack, ACancelMeanwhileFreesTheRowAtOnce) {
  addPartial("G-OLD", "part.bin");
  auto link = files_->link("2");
  ASSERT_TRUE(link);
  uint32_t seq = 1;
  askUpload(*link, "G-NEW", "{C1}", seq);
  ASSERT_TRUE(waitStatus("G-OLD", "1"));
  link->send(fcommand(629, "G-NEW", seq++, viaLogin("{C1}")));
  // Answered after the cancel: the row is idle again, its bytes kept.
  link->send(fcommand(626, "G-OLD", seq++, viaLogin("{C1}")));
  expectAnswer(next(*link), 630, "G-OLD", "ferror", "-1");
  auto row = files_->row(files_->t1, "G-OLD");
  ASSERT_EQ(6u, row.size());
  EXPECT_EQ("0", row[5]);
  EXPECT_EQ(std::to_string(kPartial), row[3]);

  // Asked again, the upload resumes from the stored bytes.
  askUpload(*link, "G-NEW", "{C1}", seq);
  ASSERT_TRUE(waitStatus("G-OLD", "1"));
  openGate();
  expectAnswer(next(*link, Millis(60000)), 627, "G-NEW", "fpointer", std::to_string(kPartial));
  link->send(fcommand(629, "G-NEW", seq++, viaLogin("{C1}")));
  link->send(fcommand(626, "G-NEW", seq++, viaLogin("{C1}")));
  expectAnswer(next(*link), 630, "G-NEW", "ferror", "-1");
  EXPECT_EQ("none", status("G-OLD")) << "taken over by the new GUID";
}

TEST_F(FileReadBack, ALostLinkMeanwhileFreesTheRow) {
  addPartial("G-OLD", "part.bin");
  uint32_t seq = 1;
  {
    auto link = files_->link("2");
    ASSERT_TRUE(link);
    askUpload(*link, "G-NEW", "{L1}", seq);
    ASSERT_TRUE(waitStatus("G-OLD", "1"));
  }
  EXPECT_TRUE(waitStatus("G-OLD", "0")) << "freed with the link, not after the idle period";
  // No read-back of it runs on: the one that began saw its upload end, or
  // the link was gone already when it would have begun.
  ASSERT_TRUE(wextest::waitUntil([&] {
    const std::string log = files_->logText();
    return log.find("the read-back for fguid=G-NEW stopped") != std::string::npos ||
           log.find("the link of fguid=G-NEW was gone before its read-back began") != std::string::npos;
  }));
  openGate();
  auto other = files_->link("2", "OtherLink");
  ASSERT_TRUE(other);
  askUpload(*other, "G-OTHER", "{L2}", seq);
  expectAnswer(next(*other, Millis(60000)), 627, "G-OTHER", "fpointer", std::to_string(kPartial));
  EXPECT_EQ("none", status("G-NEW")) << "the ended resume wrote nothing";
}

// Two read-backs run (held at the gate) and ten more wait for a worker;
// their clients cancel the ten. The cancels hold no link: another client's
// frame on it is answered while the two still run (one wait of a few
// seconds a cancel would add up to most of a minute), every cancelled row
// is free with its bytes at once, and a cancelled client's retry resumes
// from its stored bytes.
TEST_F(FileReadBack, CancelsOfWaitingReadBacksHoldNoLinkAndTheirRetryResumes) {
  auto link = files_->link("2");
  ASSERT_TRUE(link);
  uint32_t seq = 1;
  constexpr int kAsked = 12;
  const auto n = [](int i) { return std::to_string(i); };
  for (int i = 0; i < kAsked; ++i) {
    addPartial("G-Q" + n(i), "queued-" + n(i) + ".bin");
    askUpload(*link, "G-N" + n(i), "{Q" + n(i) + "}", seq, "queued-" + n(i) + ".bin");
  }
  for (int i = 0; i < kAsked; ++i) ASSERT_TRUE(waitStatus("G-Q" + n(i), "1")) << i;
  // The workers took the first two; the others wait behind them.
  std::vector<int> running, waiting;
  ASSERT_TRUE(wextest::waitUntil([&] {
    running.clear();
    waiting.clear();
    const std::string log = files_->logText();
    for (int i = 0; i < kAsked; ++i) {
      const bool at = log.find("fguid=G-N" + n(i) + " waits at WEX_TEST_READBACK_GATE") != std::string::npos;
      (at ? running : waiting).push_back(i);
    }
    return running.size() == 2;
  }));
  for (int i : waiting) link->send(fcommand(629, "G-N" + n(i), seq++, viaLogin("{Q" + n(i) + "}")));
  link->send(fcommand(626, "G-Q" + n(running[0]), seq++, viaLogin("{OTHER}")));
  expectAnswer(next(*link, Millis(20000)), 630, "G-Q" + n(running[0]), "ferror", "-2");
  for (int i : waiting) {
    const auto row = files_->row(files_->t1, "G-Q" + n(i));
    ASSERT_EQ(6u, row.size());
    EXPECT_EQ("0", row[5]) << i << " was let go";
    EXPECT_EQ(std::to_string(kPartial), row[3]);
  }

  // The retry of a cancelled upload takes its row again and waits for a
  // worker like the others; all three resume from the stored bytes.
  const int retried = waiting[0];
  askUpload(*link, "G-N" + n(retried), "{Q" + n(retried) + "}", seq, "queued-" + n(retried) + ".bin");
  ASSERT_TRUE(waitStatus("G-Q" + n(retried), "1"));
  openGate();
  std::set<std::string> resumed;
  for (int k = 0; k < 3; ++k) {
    RequestPtr r = next(*link, Millis(60000));
    ASSERT_TRUE(r);
    EXPECT_EQ(627, r->command_) << header(*r, "fguid");
    EXPECT_EQ(std::to_string(kPartial), header(*r, "fpointer")) << header(*r, "fguid");
    resumed.insert(header(*r, "fguid"));
  }
  EXPECT_EQ((std::set<std::string>{"G-N" + n(running[0]), "G-N" + n(running[1]), "G-N" + n(retried)}), resumed);
}

// A revoke of a row whose read-back waits for a worker deletes the stored
// file at once (the waiting read-back held it) and answers as done.
TEST_F(FileReadBack, ARevokeOfAWaitingReadBackDeletesItsFile) {
  auto link = files_->link("2");
  ASSERT_TRUE(link);
  uint32_t seq = 1;
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "revoked-" + std::to_string(i) + ".bin";
    paths.push_back(addPartial("G-V" + std::to_string(i), name));
    askUpload(*link, "G-W" + std::to_string(i), "{V" + std::to_string(i) + "}", seq, name);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(waitStatus("G-V" + std::to_string(i), "1"));
  ASSERT_TRUE(waitsAt("G-W0", "WEX_TEST_READBACK_GATE") && waitsAt("G-W1", "WEX_TEST_READBACK_GATE"));

  EXPECT_EQ(std::vector<std::string>{"0"}, revoke("G-V2")) << "the stored file was deleted";
  EXPECT_FALSE(files_->exists(paths[2]));
  EXPECT_EQ("3", status("G-V2"));
  expectAnswer(next(*link), 629, "G-W2", "ferror", "0");
  openGate();
}

// A revoke that comes while a resume has claimed the row and opened its
// stored file, before the upload goes on: the resume ends, the partial
// file goes, and the revoke answers as done; the content is then uploaded
// anew.
TEST_F(FileReadBack, ARevokeDuringTheClaimRemovesThePartialFile) {
  closeClaimGate();
  const std::string path = addPartial("G-OLD", "claimed.bin");
  auto link = files_->link("2");
  ASSERT_TRUE(link);
  uint32_t seq = 1;
  askUpload(*link, "G-NEW", "{CL}", seq, "claimed.bin");
  ASSERT_TRUE(waitsAt("G-NEW", "WEX_TEST_CLAIM_GATE"));
  EXPECT_EQ("1", status("G-OLD"));

  EXPECT_EQ(std::vector<std::string>{"0"}, revoke("G-OLD"));
  EXPECT_FALSE(files_->exists(path)) << "the partial file was removed";
  EXPECT_EQ("3", status("G-OLD"));
  expectAnswer(next(*link), 629, "G-NEW", "ferror", "0");
  gate_.write("claim", "");
  openGate();
  askUpload(*link, "G-NEW", "{CL}", seq, "claimed.bin");
  expectAnswer(next(*link), 627, "G-NEW", "fpointer", "0");
  EXPECT_EQ("3", status("G-OLD"));
}

// Two read-backs run (held at the gate), a third waits for a worker: a stop
// ends the running ones and drops the waiting one, and each lets its row go.
TEST_F(FileReadBack, AStopMeanwhileLetsEveryTakenRowGo) {
  auto link = files_->link("2");
  ASSERT_TRUE(link);
  uint32_t seq = 1;
  const std::vector<std::string> rows = {"G-S0", "G-S1", "G-S2"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name = "stop-" + std::to_string(i) + ".bin";
    addPartial(rows[i], name);
    askUpload(*link, "G-T" + std::to_string(i), "{S" + std::to_string(i) + "}", seq, name);
  }
  for (const auto& g : rows) ASSERT_TRUE(waitStatus(g, "1")) << g;
  files_->server->signal(SIGTERM);
  ASSERT_TRUE(wextest::waitUntil([&] { return !files_->server->running(); }, std::chrono::seconds(30)));
  for (const auto& g : rows) {
    const auto row = files_->row(files_->t1, g);
    ASSERT_EQ(6u, row.size()) << g;
    EXPECT_EQ("0", row[5]) << g << " was let go";
    EXPECT_EQ(std::to_string(kPartial), row[3]);
  }
}

// Two file servers on one tenant database and one data folder: each round
// both are asked at once to resume the same row. The claim decides: one
// takes the row (held at the gate), the other at once uploads anew, and no
// row stays "1" once both uploads ended.
TEST_F(FileReadBack, TwoServersRacingForOneRowLeaveItOneOwner) {
  second_ = std::make_unique<FileServerRig>(FileRigOptions{{}, {gateSetting()}});
  FileServerRig& other = *second_;
  other.port = static_cast<uint16_t>(wextest::freePort());
  files_->addServerRow("F2", "FileE2E2", 8, other.port);
  other.ownSettings = other.ownSystemIni = true;
  other.tree.writeSettings("vofileserver", {{"ServerPort", std::to_string(other.port)},
                                            {"ServerName", "FileE2E2"},
                                            {"EdgeKey", kEdgeKey},
                                            {"LogLevel", "2"},
                                            {"ThreadNumber", "4"},
                                            {"DataPath", files_->dataFolder()}});
  other.tree.write("im_common/conf/system.ini",
                   wextest::settingsText(wextest::systemIniKeys(files_->system)));
  ASSERT_TRUE(other.start()) << other.report();

  auto a = files_->link("2");
  auto b = other.link("2");
  ASSERT_TRUE(a && b);
  uint32_t seq = 1;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    closeGate();
    const std::string n = std::to_string(round);
    const std::string name = "race-" + n + ".bin", old = "G-OLD-" + n, ga = "G-A-" + n, gb = "G-B-" + n;
    addPartial(old, name);
    askUpload(*a, ga, "{A}", seq, name);
    askUpload(*b, gb, "{B}", seq, name);
    ASSERT_TRUE(waitStatus(old, "1"));
    // The loser's own new upload (0 bytes, "1"), answered without the gate.
    std::string loser;
    ASSERT_TRUE(wextest::waitUntil([&] {
      for (const std::string& g : {ga, gb}) {
        const auto row = files_->row(files_->t1, g);
        if (row.size() == 6 && row[3] == "0" && row[5] == "1") loser = g;
      }
      return !loser.empty();
    })) << "both took the row";
    FrameClient& lost = loser == ga ? *a : *b;
    FrameClient& won = loser == ga ? *b : *a;
    const std::string winner = loser == ga ? gb : ga;
    expectAnswer(next(lost), 627, loser, "fpointer", "0");
    openGate();
    expectAnswer(next(won, Millis(60000)), 627, winner, "fpointer", std::to_string(kPartial));
    for (FrameClient* c : {&lost, &won}) {
      const std::string g = c == &lost ? loser : winner;
      const std::string key = c == a.get() ? "{A}" : "{B}";
      c->send(fcommand(629, g, seq++, viaLogin(key)));
      c->send(fcommand(626, g, seq++, viaLogin(key)));
      expectAnswer(next(*c), 630, g, "ferror", "-1");
    }
    EXPECT_EQ("0", files_->t1.query("SELECT COUNT(*) FROM im_fileinfo WHERE FileStatus = '1'")[0][0]);
    EXPECT_EQ(std::to_string(kPartial), files_->existingRow(files_->t1, winner)[3]);
    EXPECT_EQ("none", status(old));
  }
}

}  // namespace
}  // namespace files
}  // namespace e2e
