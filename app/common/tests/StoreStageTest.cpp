#include "common/StoreStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/DBManager.h"
#include "common/MessageStore.h"
#include "common/StoreWrites.h"
#include "core/Gate.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "net/TcpRelay.h"

using TorvikServer::WexCommon::DBManager;
using TorvikServer::WexCommon::StoreOrder;
using TorvikServer::WexCommon::StoreStage;
using wextest::MariaDbFixture;
using wextest::TestDatabase;

namespace {

// A gate a file task waits at until the test opens it (the shared gate,
// which opens when it goes, so a failed test leaves no worker waiting).
struct Gate {
  void pass() {
    reached = true;
    gate.wait();
  }
  void open() { gate.open(); }
  std::atomic<bool> reached{false};
  wextest::Gate gate;
};

// What the messages of a test saw, in the order it happened.
struct Journal {
  std::mutex m;
  std::vector<std::string> done, undone;
  std::vector<std::pair<std::string, bool>> outcomes;
  std::vector<std::string> files;
  std::vector<std::string> notices;
  void record(std::vector<std::string>& list, const std::string& what) {
    std::lock_guard<std::mutex> hold(m);
    list.push_back(what);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(m);
    return outcomes.size();
  }
};

class StoreStageTest : public ::testing::Test {
 protected:
  StoreStageTest() : db_("stage") {
    const auto& f = MariaDbFixture::instance();
    db_.exec("CREATE TABLE msgs (GID VARCHAR(64) PRIMARY KEY, BODY TEXT, STATUS INT)");
    db_.exec("CREATE TABLE rece (GID VARCHAR(64) PRIMARY KEY, MSGID VARCHAR(64))");
    dbio_ = DBManager::MakeDBIO("mysql", db_.name());
    EXPECT_TRUE(dbio_->initConnectionPool(f.host(), f.user(), f.password(), db_.name(), 4,
                                          static_cast<uint64_t>(f.port())));
  }
  ~StoreStageTest() override {
    if (relay_) relay_->resume();
    DBIO::setPoolStallPeriod(0);
    stage_.reset();
    if (dbio_) dbio_->close();
    if (relayed_) relayed_->close();
    DBIO::setStatementTimeouts(0, 0);
  }

  void start(StoreStage::Settings s = StoreStage::Settings()) {
    stage_ = std::make_unique<StoreStage>(s, [this](const std::string& tenant) {
      return tenant == "T1" ? dbio_ : tenant == "T2" ? relayed_ : DBIOPtr();
    });
  }

  // Tenant T2: the same database reached through a relay, with statements
  // that give up after a second (or after timeout seconds; 0: the default),
  // on a pool of the given connections.
  wextest::TcpRelay& relayTenant(unsigned timeout = 1, unsigned connections = 4) {
    const auto& f = MariaDbFixture::instance();
    relay_ = std::make_unique<wextest::TcpRelay>(f.host(), static_cast<uint16_t>(f.port()));
    DBIO::setStatementTimeouts(timeout, timeout);
    relayed_ = DBManager::MakeDBIO("mysql", db_.name());
    EXPECT_TRUE(relayed_->initConnectionPool("127.0.0.1", f.user(), f.password(), db_.name(), connections, relay_->port()));
    return *relay_;
  }

  std::vector<std::pair<std::string, bool>> outcomes() {
    std::lock_guard<std::mutex> hold(journal_.m);
    return journal_.outcomes;
  }

  // A message of id with its row and a receipt, and a file task on lane.
  // A message whose one file the store's writer places in the data folder
  // (its undo takes the file's folder back).
  StoreStage::Message written(const std::string& data, const std::string& id) {
    StoreStage::Message m = message(id);
    const std::string folder = data + "/T1/" + id;
    m.files.push_back({id, [folder, id](bool) {
                         return TorvikServer::WexCommon::WriteStoredFile(folder + "/" + id + ".msg", "body " + id,
                                                                         true);
                       }});
    m.undo = [this, folder, id] {
      std::filesystem::remove_all(folder);
      journal_.record(journal_.undone, id);
    };
    return m;
  }

  // A tenant's message in a lane of its own, ordered behind nothing else.
  StoreStage::Message ownLaneMessage(const std::string& tenant, const std::string& id) {
    StoreStage::Message m = message(id, tenant + "/" + id);
    m.database = tenant;
    m.orderedBy = {tenant + "/" + id};
    return m;
  }

  StoreStage::Message message(const std::string& id, const std::string& lane = "r1") {
    StoreStage::Message m;
    m.database = "T1";
    m.key = id;
    m.kept = {"msgs", "GID"};
    m.orderedBy = {"sender", lane};
    m.files.push_back({lane, [this, id](bool) {
                         journal_.record(journal_.files, id);
                         return true;
                       }});
    m.rows = [id](bool withdrawn) {
      return std::vector<StoreStage::Row>{{"msgs", "GID, BODY, STATUS", "'" + id + "', 'b', " + (withdrawn ? "1" : "0")},
                                          {"rece", "GID, MSGID", "'R" + id + "', '" + id + "'"}};
    };
    m.undo = [this, id] { journal_.record(journal_.undone, id); };
    m.done = [this, id](bool stored, bool withdrawn) {
      std::lock_guard<std::mutex> hold(journal_.m);
      journal_.done.push_back(id);
      journal_.outcomes.emplace_back(id, stored);
      (void)withdrawn;
    };
    return m;
  }

  // A message whose second file task waits at the gate: it holds back
  // every batch after it until the gate opens.
  StoreStage::Message gated(const std::string& id, Gate& gate) {
    StoreStage::Message m = message(id);
    m.files.push_back({"gate", [&gate](bool) {
                         gate.pass();
                         return true;
                       }});
    return m;
  }

  std::string count(const std::string& sql) { return db_.query(sql).at(0).at(0); }

  TestDatabase db_;
  DBIOPtr dbio_;
  std::unique_ptr<wextest::TcpRelay> relay_;
  DBIOPtr relayed_;
  std::unique_ptr<StoreStage> stage_;
  Journal journal_;
};

TEST_F(StoreStageTest, ManyMessagesAreKeptAndReleasedInTheOrderTheyCame) {
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < 300; ++i) {
    ids.push_back("M" + std::to_string(i));
    // Lanes spread over the workers: the order must hold across them.
    ASSERT_TRUE(stage_->submit(message(ids.back(), "lane" + std::to_string(i % 7))));
  }
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == ids.size(); }));
  EXPECT_EQ(ids, journal_.done);
  for (const auto& o : journal_.outcomes) EXPECT_TRUE(o.second) << o.first;
  EXPECT_EQ("300", count("SELECT COUNT(*) FROM msgs"));
  EXPECT_EQ("300", count("SELECT COUNT(*) FROM rece"));
  EXPECT_TRUE(journal_.undone.empty());
  EXPECT_EQ(0u, stage_->pending());
}

TEST_F(StoreStageTest, FilesOfOneLaneAreWrittenInTheOrderTheMessagesCame) {
  StoreStage::Settings s;
  s.fileWorkers = 4;
  start(s);
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    ids.push_back("L" + std::to_string(i));
    ASSERT_TRUE(stage_->submit(message(ids.back(), "one receiver")));
  }
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == ids.size(); }));
  EXPECT_EQ(ids, journal_.files);
}

// One worker: a big fan-out's files are queued first, its first one held at
// a gate; the small messages that come meanwhile are written before the
// rest of it, except on a lane it shares, where the order holds.
TEST_F(StoreStageTest, ABigFanOutsFilesGiveWayToSmallMessagesLaneByLane) {
  StoreStage::Settings s;
  s.fileWorkers = 1;
  start(s);
  Gate gate;
  StoreStage::Message big = message("BIG", "b0");
  big.files.clear();
  for (int i = 0; i < 1200; ++i) {
    const std::string lane = "b" + std::to_string(i);
    big.files.push_back({lane, [this, &gate, lane](bool) {
                           if (lane == "b0") gate.pass();
                           journal_.record(journal_.files, "BIG " + lane);
                           return true;
                         }});
  }
  ASSERT_TRUE(stage_->submit(std::move(big)));
  ASSERT_TRUE(wextest::waitUntil([&] { return gate.reached.load(); }));
  ASSERT_TRUE(stage_->submit(message("FREE", "r1")));
  ASSERT_TRUE(stage_->submit(message("SHARED", "b900")));
  // Admitted after the two (claims run in order), with no file and no name
  // of theirs: once it is done, their files are queued.
  StoreStage::Message probe = message("PROBE", "p");
  probe.files.clear();
  probe.orderedBy = {"probe"};
  ASSERT_TRUE(stage_->submit(std::move(probe)));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  gate.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 4; }));
  std::lock_guard<std::mutex> hold(journal_.m);
  const auto at = [&](const std::string& what) {
    return std::find(journal_.files.begin(), journal_.files.end(), what) - journal_.files.begin();
  };
  EXPECT_EQ(1, at("FREE")) << "right after the file that was running";
  EXPECT_LT(at("BIG b900"), at("SHARED"));
  EXPECT_EQ(1202u, journal_.files.size());
  for (const auto& o : journal_.outcomes) EXPECT_TRUE(o.second) << o.first;
}

TEST_F(StoreStageTest, ABadRowCostsOnlyItsOwnMessage) {
  db_.exec("INSERT INTO msgs VALUES ('TAKEN', 'x', 0)");
  start();
  // The first message's file task holds the batch back until all came, so
  // the three go in one batch.
  Gate gate;
  ASSERT_TRUE(stage_->submit(gated("A", gate)));
  ASSERT_TRUE(stage_->submit(message("TAKEN")));
  ASSERT_TRUE(stage_->submit(message("C")));
  ASSERT_TRUE(wextest::waitUntil([&] { return gate.reached.load(); }));
  gate.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 3; }));
  const std::vector<std::pair<std::string, bool>> expected{{"A", true}, {"TAKEN", false}, {"C", true}};
  EXPECT_EQ(expected, journal_.outcomes);
  EXPECT_EQ(std::vector<std::string>{"TAKEN"}, journal_.undone);
  EXPECT_EQ("0", count("SELECT COUNT(*) FROM rece WHERE MSGID = 'TAKEN'")) << "all of its rows or none";
  EXPECT_EQ("2", count("SELECT COUNT(*) FROM rece"));
}

TEST_F(StoreStageTest, AFailedFileKeepsTheMessageOutOfTheDatabase) {
  start();
  StoreStage::Message m = message("F");
  m.files.push_back({"r2", [](bool) { return false; }});
  ASSERT_TRUE(stage_->submit(std::move(m)));
  ASSERT_TRUE(stage_->submit(message("G")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }));
  const std::vector<std::pair<std::string, bool>> expected{{"F", false}, {"G", true}};
  EXPECT_EQ(expected, journal_.outcomes);
  EXPECT_EQ(std::vector<std::string>{"F"}, journal_.undone);
  EXPECT_EQ("0", count("SELECT COUNT(*) FROM msgs WHERE GID = 'F'"));
}

TEST_F(StoreStageTest, AMissingTableIsMadeAndTheBatchTriedAgain) {
  start();
  std::atomic<int> made{0};
  StoreStage::Message m = message("N");
  m.rows = [](bool) { return std::vector<StoreStage::Row>{{"later_202601", "GID", "'N'"}}; };
  m.makeTables = [&] {
    ++made;
    db_.exec("CREATE TABLE IF NOT EXISTS later_202601 (GID VARCHAR(64) PRIMARY KEY)");
    return true;
  };
  ASSERT_TRUE(stage_->submit(std::move(m)));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  EXPECT_TRUE(journal_.outcomes[0].second);
  EXPECT_EQ(1, made.load());
  EXPECT_EQ("1", count("SELECT COUNT(*) FROM later_202601"));
}

TEST_F(StoreStageTest, NoDatabaseFailsTheMessagesAtOnceAndKilledSessionsAreReplaced) {
  start();
  StoreStage::Message lost = message("X");
  lost.database = "T2";  // no database
  ASSERT_TRUE(stage_->submit(std::move(lost)));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  EXPECT_FALSE(journal_.outcomes[0].second);
  EXPECT_EQ(std::vector<std::string>{"X"}, journal_.undone);

  // Every session of the pool killed, as a restarted database leaves them.
  ASSERT_TRUE(stage_->submit(message("Y")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }));
  for (const std::string& id : MariaDbFixture::instance().sessionIds(db_.name()))
    MariaDbFixture::instance().killSession(id);
  ASSERT_TRUE(stage_->submit(message("Z")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 3; }));
  EXPECT_TRUE(journal_.outcomes[2].second) << "a dead connection is replaced, not a failure";
  EXPECT_EQ("1", count("SELECT COUNT(*) FROM msgs WHERE GID = 'Z'"));
}

TEST_F(StoreStageTest, AWithdrawnMessageIsKeptWithdrawnAndItsLaterFilesAreNotWritten) {
  start();
  Gate gate;
  std::vector<bool> seen;
  StoreStage::Message m = message("W");
  m.files.clear();
  m.files.push_back({"a", [&](bool withdrawn) {
                       seen.push_back(withdrawn);
                       gate.pass();
                       return true;
                     }});
  m.files.push_back({"a", [&](bool withdrawn) {
                       seen.push_back(withdrawn);
                       return true;
                     }});
  bool doneWithdrawn = false;
  m.done = [&](bool stored, bool withdrawn) {
    doneWithdrawn = stored && withdrawn;
    journal_.record(journal_.done, "W");
  };
  ASSERT_TRUE(stage_->submit(std::move(m)));
  ASSERT_TRUE(wextest::waitUntil([&] { return gate.reached.load(); }));
  std::atomic<bool> returned{false};
  std::thread revoker([&] {
    EXPECT_TRUE(stage_->withdraw("T1", "W"));
    returned = true;
  });
  ASSERT_TRUE(wextest::waitUntil([&] { return stage_->isWithdrawn("T1", "W"); }));
  EXPECT_FALSE(returned.load()) << "withdraw waits until the message settled";
  gate.open();
  revoker.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(doneWithdrawn);
  EXPECT_EQ("1", count("SELECT STATUS FROM msgs WHERE GID = 'W'"));
  ASSERT_EQ(2u, seen.size());
  EXPECT_TRUE(seen[1]) << "the task after the withdrawal knew of it";
  EXPECT_FALSE(stage_->withdraw("T1", "W")) << "nothing of it left in the stage";
}

TEST_F(StoreStageTest, AMessageWithdrawnBeforeItCameRunsNoFile) {
  start();
  // The mark is the tenant's and ignores case, as the tables' ids do.
  EXPECT_FALSE(stage_->withdraw("t1", "v"));
  EXPECT_FALSE(stage_->isWithdrawn("T2", "V"));
  ASSERT_TRUE(stage_->submit(message("V")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  EXPECT_TRUE(journal_.files.empty());
  EXPECT_EQ("1", count("SELECT STATUS FROM msgs WHERE GID = 'V'"));
}

TEST_F(StoreStageTest, ClaimsAreAskedBeforeAnyFileAndDecideWhetherTheMessageGoesOn) {
  db_.exec("INSERT INTO msgs VALUES ('OLD', 'earlier', 0)");
  start();
  std::mutex m;
  std::vector<std::string> decided;
  auto claimed = [&](const std::string& id, const std::string& table) {
    StoreStage::Message msg = message(id);
    msg.claim = {table, "GID", "BODY", id, [&, id](const DBIO::Row& found, bool failed) {
                   std::lock_guard<std::mutex> hold(m);
                   decided.push_back(id + (failed ? " failed" : found.empty() ? " none" : " " + found.at(1)));
                   return found.empty();
                 }};
    return msg;
  };
  ASSERT_TRUE(stage_->submit(claimed("OLD", "msgs")));
  ASSERT_TRUE(stage_->submit(claimed("NEW", "msgs")));
  ASSERT_TRUE(stage_->submit(claimed("ODD", "no_such_table")));
  ASSERT_TRUE(stage_->submit(claimed("BAD", "msgs; DROP TABLE msgs")));
  ASSERT_TRUE(wextest::waitUntil([&] {
    std::lock_guard<std::mutex> hold(m);
    return decided.size() == 4 && journal_.count() == 3;
  }));
  ASSERT_TRUE(wextest::waitUntil([&] { return stage_->pending() == 0; }));
  std::sort(decided.begin(), decided.end());
  EXPECT_EQ((std::vector<std::string>{"BAD failed", "NEW none", "ODD failed", "OLD earlier"}), decided);
  // A claim not answered (no table, or a name that never goes into SQL)
  // is the message's to decide: these go on.
  EXPECT_EQ((std::vector<std::string>{"NEW", "ODD", "BAD"}), journal_.done);
  EXPECT_EQ(0, std::count(journal_.files.begin(), journal_.files.end(), "OLD")) << "no file before its claim";
  EXPECT_EQ("earlier", count("SELECT BODY FROM msgs WHERE GID = 'OLD'"));
  EXPECT_FALSE(stage_->withdraw("T1", "OLD")) << "a message that went no further left the stage";
}

TEST_F(StoreStageTest, AFullStageRefusesAtOnce) {
  StoreStage::Settings s;
  s.backlog = 2;
  start(s);
  Gate gate;
  ASSERT_TRUE(stage_->submit(gated("H1", gate)));
  ASSERT_TRUE(stage_->submit(message("H2")));
  EXPECT_FALSE(stage_->submit(message("H3")));
  gate.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }));
  EXPECT_TRUE(stage_->submit(message("H4")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 3; }));
}

// Release keeps the order of each name a message orders by (its sender,
// its receivers' lanes) and no other: a message held back holds only the
// messages that share a name with it.
TEST_F(StoreStageTest, ReleaseWaitsOnlyForEarlierMessagesOfTheSameSenderOrLane) {
  start();
  Gate gate;
  auto from = [&](const std::string& id, const std::string& sender, const std::string& lane) {
    StoreStage::Message m = message(id, lane);
    m.orderedBy = {sender, lane};
    return m;
  };
  StoreStage::Message first = from("S1-A", "s1", "r1");
  first.files.push_back({"gate", [&gate](bool) {
                           gate.pass();
                           return true;
                         }});
  ASSERT_TRUE(stage_->submit(std::move(first)));
  ASSERT_TRUE(wextest::waitUntil([&] { return gate.reached.load(); }));
  ASSERT_TRUE(stage_->submit(from("S1-B", "s1", "r2")));  // the same sender
  ASSERT_TRUE(stage_->submit(from("S2-A", "s2", "r1")));  // the same receiver
  ASSERT_TRUE(stage_->submit(from("S3-A", "s3", "r3")));  // neither
  ASSERT_TRUE(stage_->submit(from("S4-A", "s4", "r4")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }));
  std::vector<std::string> early = journal_.done;
  std::sort(early.begin(), early.end());
  EXPECT_EQ((std::vector<std::string>{"S3-A", "S4-A"}), early);
  EXPECT_EQ(3u, stage_->pending());
  gate.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 5; }));
  const std::vector<std::string> done = journal_.done;
  auto at = [&](const std::string& id) { return std::find(done.begin(), done.end(), id) - done.begin(); };
  EXPECT_LT(at("S1-A"), at("S1-B"));
  EXPECT_LT(at("S1-A"), at("S2-A"));
  for (const auto& o : outcomes()) EXPECT_TRUE(o.second) << o.first;
}

// A tenant whose database host stops answering (the relay holds every
// byte) holds none of another tenant's messages; its own fail after the
// statements' time-out, all at once, and it stores again once it answers.
TEST_F(StoreStageTest, ATenantWhoseDatabaseHangsHoldsOnlyItsOwnMessages) {
  wextest::TcpRelay& relay = relayTenant();
  start();
  auto of = [&](const std::string& tenant, const std::string& id) {
    StoreStage::Message m = message(id, tenant + "/r");
    m.database = tenant;
    m.orderedBy = {tenant + "/sender", tenant + "/r"};
    return m;
  };
  ASSERT_TRUE(stage_->submit(of("T2", "B0")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  relay.hold();
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(stage_->submit(of("T2", "B" + std::to_string(i))));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(stage_->submit(of("T1", "A" + std::to_string(i))));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 51; }, std::chrono::milliseconds(900)))
      << "the other tenant's messages are released within the time-out";
  for (const auto& o : outcomes()) EXPECT_EQ(o.first[0] == 'A' || o.first == "B0", o.second) << o.first;
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 71; }, std::chrono::seconds(20)));
  for (const auto& o : outcomes()) EXPECT_EQ(o.first[0] == 'A' || o.first == "B0", o.second) << o.first;
  relay.resume();
  ASSERT_TRUE(stage_->submit(of("T2", "B99")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 72; }, std::chrono::seconds(20)));
  EXPECT_TRUE(outcomes().back().second) << "stored again once the database answers";
  EXPECT_EQ("2", count("SELECT COUNT(*) FROM msgs WHERE GID LIKE 'B%'"));
}

// The connection lost right after the COMMIT passed: the outcome is read
// back from the database, and the messages whose rows are there are kept.
TEST_F(StoreStageTest, ACommitOfUnknownOutcomeIsSettledFromTheDatabase) {
  wextest::TcpRelay& relay = relayTenant();
  start();
  auto of = [&](const std::string& id) {
    StoreStage::Message m = message(id);
    m.database = "T2";
    return m;
  };
  relay.cutAfter(std::string("\x03") + "COMMIT");
  ASSERT_TRUE(stage_->submit(of("U1")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(1u, relay.cuts());
  EXPECT_EQ("1", count("SELECT COUNT(*) FROM msgs WHERE GID = 'U1'"));
  EXPECT_TRUE(outcomes().at(0).second) << "kept: its rows are there";
  EXPECT_TRUE(journal_.undone.empty());

  // Cut right after its INSERT, before the COMMIT: nothing of it is kept.
  relay.cutAfter("INSERT INTO msgs");
  ASSERT_TRUE(stage_->submit(of("U2")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ("0", count("SELECT COUNT(*) FROM msgs WHERE GID = 'U2'"));
  EXPECT_FALSE(outcomes().at(1).second);
  EXPECT_EQ(std::vector<std::string>{"U2"}, journal_.undone);
}

// The id authority: a later job of a key held in the stage (the same id in
// another letter case) runs nothing until the earlier left, holds no lane
// meanwhile, and is then told the earlier's outcome and owner.
TEST_F(StoreStageTest, ALaterJobOfAKeyWaitsHoldingNoLaneAndIsToldTheEarliersOutcome) {
  start();
  Gate gate;
  StoreStage::Message first = gated("K1", gate);
  first.owner = "601 from s1";
  ASSERT_TRUE(stage_->submit(std::move(first)));
  ASSERT_TRUE(wextest::waitUntil([&] { return gate.reached.load(); }));

  struct Told {
    std::atomic<int> calls{0};
    bool kept = false, withdrawn = true;
    std::string owner;
  } told;
  StoreStage::Message later = message("k1", "r2");
  later.database = "t1";
  later.afterEarlier = [&told](bool kept, bool withdrawn, const std::string& owner) {
    told.kept = kept;
    told.withdrawn = withdrawn;
    told.owner = owner;
    ++told.calls;
    return false;  // answered as the repeat it is
  };
  ASSERT_TRUE(stage_->submit(std::move(later)));
  // Another message of the later one's lane and of no shared sender.
  StoreStage::Message other = message("K2", "r2");
  other.orderedBy = {"sender2", "r2"};
  ASSERT_TRUE(stage_->submit(std::move(other)));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  EXPECT_EQ("K2", outcomes().at(0).first) << "the waiting job holds no lane";
  EXPECT_EQ(0, told.calls.load());
  {
    std::lock_guard<std::mutex> hold(journal_.m);
    EXPECT_EQ(0, std::count(journal_.files.begin(), journal_.files.end(), "k1")) << "no file while it waits";
  }
  gate.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return told.calls.load() == 1 && stage_->pending() == 0; }));
  EXPECT_TRUE(told.kept);
  EXPECT_FALSE(told.withdrawn);
  EXPECT_EQ("601 from s1", told.owner);
  EXPECT_EQ(2u, journal_.count()) << "the later one answered itself: its done does not run";
  EXPECT_EQ("1", count("SELECT COUNT(*) FROM msgs WHERE GID = 'K1'"));
  EXPECT_TRUE(journal_.undone.empty()) << "nothing of the earlier's taken back";

  // An earlier that was not kept: the later one goes on as a fresh message.
  StoreStage::Message bad = message("K3");
  bad.rows = [](bool) { return std::vector<StoreStage::Row>{{"msgs", "GID, NOPE", "'K3', 1"}}; };
  Gate second;
  bad.files.push_back({"gate", [&second](bool) {
                         second.pass();
                         return true;
                       }});
  ASSERT_TRUE(stage_->submit(std::move(bad)));
  ASSERT_TRUE(wextest::waitUntil([&] { return second.reached.load(); }));
  StoreStage::Message retry = message("K3");
  retry.afterEarlier = [&told](bool kept, bool, const std::string&) {
    told.kept = kept;
    ++told.calls;
    return true;
  };
  ASSERT_TRUE(stage_->submit(std::move(retry)));
  second.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 4; }));
  EXPECT_EQ(2, told.calls.load());
  EXPECT_FALSE(told.kept);
  EXPECT_FALSE(outcomes().at(2).second);
  EXPECT_TRUE(outcomes().at(3).second) << "stored as a fresh message";
  EXPECT_EQ("1", count("SELECT COUNT(*) FROM msgs WHERE GID = 'K3'"));
}

// A message's rows that cannot be made: it is not kept.
TEST_F(StoreStageTest, AMessageWhoseRowsCannotBeMadeIsNotKept) {
  start();
  StoreStage::Message m = message("E1");
  m.rows = [](bool) { return std::vector<StoreStage::Row>(); };
  ASSERT_TRUE(stage_->submit(std::move(m)));
  ASSERT_TRUE(stage_->submit(message("E2")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }));
  EXPECT_FALSE(outcomes().at(0).second);
  EXPECT_TRUE(outcomes().at(1).second);
  EXPECT_EQ(std::vector<std::string>{"E1"}, journal_.undone);
}

// The reply leaves in its sender's turn, taken when the frame came, not
// when it was handed in; a message's reply and notices do not wait for a
// message of its receivers still being stored, and each lane's notices
// follow the replies.
TEST_F(StoreStageTest, RepliesLeaveInTheSendersTurnAndEachLanesNoticesFollowThem) {
  start();
  Gate gate;
  const auto firstTurn = StoreOrder::Take("from T1/s/pc");
  const auto secondTurn = StoreOrder::Take("from T1/s/pc");
  auto notice = [this](const std::string& what) {
    return StoreStage::Notice{"T1/R", [this, what] { journal_.record(journal_.notices, what); }};
  };
  // The second frame handed in first, and stored first.
  StoreStage::Message second = message("B", "rb");
  second.turn = secondTurn;
  second.notices = {notice("B to R")};
  StoreStage::Message first = gated("A", gate);
  first.turn = firstTurn;
  first.notices = {notice("A to R")};
  ASSERT_TRUE(stage_->submit(std::move(first)));
  ASSERT_TRUE(wextest::waitUntil([&] { return gate.reached.load(); }));
  ASSERT_TRUE(stage_->submit(std::move(second)));
  // Another sender's message to R: its reply leaves at once.
  StoreStage::Message third = message("C", "rc");
  third.orderedBy = {"another sender"};
  third.notices = {notice("C to R")};
  ASSERT_TRUE(stage_->submit(std::move(third)));
  ASSERT_TRUE(wextest::waitUntil([&] { return count("SELECT COUNT(*) FROM msgs WHERE GID = 'B'") == "1"; }));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  EXPECT_EQ("C", outcomes().at(0).first) << "no message still being stored holds a reply";
  ASSERT_TRUE(wextest::waitUntil([&] {
    std::lock_guard<std::mutex> hold(journal_.m);
    return journal_.notices == std::vector<std::string>{"C to R"};
  })) << "nor a notice";
  gate.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 3 && stage_->pending() == 0; }));
  EXPECT_EQ((std::vector<std::string>{"C", "A", "B"}), journal_.done);
  EXPECT_EQ((std::vector<std::string>{"C to R", "A to R", "B to R"}), journal_.notices)
      << "the sender's in the order its frames came";
}

// A send answered as a repeat, once an earlier job of its key left or from
// the row its claim found, is answered in its sender's turn: after the
// reply to the sender's earlier frame still being stored.
TEST_F(StoreStageTest, ARepeatIsAnsweredInItsSendersTurn) {
  db_.exec("INSERT INTO msgs VALUES ('OLD', 'earlier', 0)");
  start();
  // A message held in the stage at a gate of its own lane.
  auto held = [this](const std::string& id, Gate& gate) {
    StoreStage::Message m = message(id, "r" + id);
    m.files.push_back({"gate" + id, [&gate](bool) {
                         gate.pass();
                         return true;
                       }});
    return m;
  };
  Gate other, first;
  StoreStage::Message holder = held("K", other);
  holder.orderedBy = {"another sender"};
  ASSERT_TRUE(stage_->submit(std::move(holder)));
  ASSERT_TRUE(wextest::waitUntil([&] { return other.reached.load(); }));

  const auto firstTurn = StoreOrder::Take("from T1/s/pc");
  StoreStage::Message earlier = held("A", first);
  earlier.turn = firstTurn;
  ASSERT_TRUE(stage_->submit(std::move(earlier)));
  ASSERT_TRUE(wextest::waitUntil([&] { return first.reached.load(); }));
  auto answered = [this](const std::string& what) {
    journal_.record(journal_.done, what);
    return false;
  };
  // Its key held by the other sender's message, then told it was kept.
  StoreStage::Message repeat = message("k", "rk");
  repeat.turn = StoreOrder::Take("from T1/s/pc");
  repeat.afterEarlier = [answered](bool, bool, const std::string&) { return answered("k repeat"); };
  ASSERT_TRUE(stage_->submit(std::move(repeat)));
  // Its claim finds the row of the first send.
  StoreStage::Message resend = message("OLD", "rold");
  resend.turn = StoreOrder::Take("from T1/s/pc");
  resend.claim = {"msgs", "GID", "BODY", "OLD",
                  [answered](const DBIO::Row&, bool) { return answered("OLD repeat"); }};
  ASSERT_TRUE(stage_->submit(std::move(resend)));

  other.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  first.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2 && stage_->pending() == 0; }));
  EXPECT_EQ((std::vector<std::string>{"K", "A", "k repeat", "OLD repeat"}), journal_.done);
  EXPECT_EQ(0u, StoreOrder::OpenSenders()) << "every place of the sender ended";
  // The sender's next frame is answered: no place of a repeat stays open.
  StoreStage::Message next = message("N");
  next.turn = StoreOrder::Take("from T1/s/pc");
  ASSERT_TRUE(stage_->submit(std::move(next)));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 3; }));
}

// Two sends of one id by one sender whose handlers hand them in out of
// their order of arrival: the later frame's send holds the id when the
// earlier frame's comes. Neither waits for the other: the later is stored
// and answered, the earlier is told it is a repeat, and the sender's next
// frame is answered.
TEST_F(StoreStageTest, TwoSendsOfOneIdHandedInOutOfTheirOrderWaitForNeitherOther) {
  start();
  const auto firstTurn = StoreOrder::Take("from T1/twice/pc");
  const auto secondTurn = StoreOrder::Take("from T1/twice/pc");
  Gate gate;
  StoreStage::Message second = gated("TWICE", gate);
  second.turn = secondTurn;
  ASSERT_TRUE(stage_->submit(std::move(second)));
  ASSERT_TRUE(wextest::waitUntil([&] { return gate.reached.load(); }));
  std::atomic<int> told{0};
  StoreStage::Message first = message("twice", "r1");
  first.turn = firstTurn;
  first.afterEarlier = [this, &told](bool kept, bool, const std::string&) {
    ++told;
    journal_.record(journal_.done, kept ? "repeat" : "fresh");
    return false;
  };
  ASSERT_TRUE(stage_->submit(std::move(first)));
  gate.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return told.load() == 1 && stage_->pending() == 0; }))
      << "the sends of the id wait for each other";
  EXPECT_EQ((std::vector<std::string>{"TWICE", "repeat"}), journal_.done);
  StoreStage::Message next = message("AFTER-TWICE");
  next.turn = StoreOrder::Take("from T1/twice/pc");
  ASSERT_TRUE(stage_->submit(std::move(next)));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }));
}

// A tenant's backlog is its own: a hung tenant fills it and is refused,
// another tenant is not; once its oldest message waited past the wait
// limit, it is refused at once (shed) before the statements' time-out.
TEST_F(StoreStageTest, AHungTenantFillsItsOwnBacklogAndIsShedPastTheWaitLimit) {
  wextest::TcpRelay& relay = relayTenant(5);
  StoreStage::Settings s;
  s.backlog = 5;
  s.waitLimit = std::chrono::milliseconds(300);
  start(s);
  auto of = [&](const std::string& tenant, const std::string& id) {
    StoreStage::Message m = message(id, tenant + "/r");
    m.database = tenant;
    m.orderedBy = {tenant + "/sender"};
    return m;
  };
  relay.hold();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stage_->submit(of("T2", "B" + std::to_string(i))));
  EXPECT_FALSE(stage_->submit(of("T2", "B5"))) << "its backlog is full";
  for (std::size_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(stage_->submit(of("T1", "A" + std::to_string(i)))) << i;
    ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == i + 1; }));
  }
  for (const auto& o : outcomes()) EXPECT_TRUE(o.second) << o.first;
  relay.resume();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 25; }, std::chrono::seconds(20)));
  // Late: the tenant's oldest waits past the limit while its database
  // hangs, its backlog far from full.
  stage_.reset();
  s.backlog = 100000;
  start(s);
  relay.hold();
  ASSERT_TRUE(stage_->submit(of("T2", "C0")));
  int next = 1;
  ASSERT_TRUE(wextest::waitUntil([&] { return !stage_->submit(of("T2", "C" + std::to_string(next++))); },
                                 std::chrono::seconds(4)))
      << "refused once the oldest waited past the limit";
  ASSERT_TRUE(stage_->submit(of("T1", "A99"))) << "the other tenant is not";
  relay.resume();
}

// A tenant whose database stopped answering keeps one database thread:
// its later messages do not take the others', whose messages go on long
// before the hung statements' time-out.
TEST_F(StoreStageTest, ATenantWhoseDatabaseStoppedAnsweringKeepsOneThread) {
  wextest::TcpRelay& relay = relayTenant(30);
  DBIO::setPoolStallPeriod(200);
  StoreStage::Settings s;
  s.databaseThreads = 2;
  s.maxBatch = 1;
  start(s);
  auto of = [&](const std::string& tenant, const std::string& id) { return ownLaneMessage(tenant, id); };
  ASSERT_TRUE(stage_->submit(of("T2", "B0")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  relay.hold();
  ASSERT_TRUE(stage_->submit(of("T2", "B1")));
  ASSERT_TRUE(wextest::waitUntil([&] { return relayed_->stalled(); }));
  for (int i = 2; i < 6; ++i) ASSERT_TRUE(stage_->submit(of("T2", "B" + std::to_string(i))));
  ASSERT_TRUE(stage_->submit(of("T1", "A0")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }, std::chrono::seconds(10)))
      << "the healthy tenant's message waits for no hung statement";
  EXPECT_EQ("A0", outcomes().at(1).first);
  EXPECT_TRUE(outcomes().at(1).second);
  relay.resume();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 7; }, std::chrono::seconds(40)));
}

// Three tenants whose database stopped answering (one host, its
// statements' time-out the default 30 s), each with commits hung on the
// database threads, fill the pool and its reserve before their hang is
// told; once it is, spares make up for the threads each holds beyond one,
// and a healthy tenant's messages are stored long before the time-out.
TEST_F(StoreStageTest, HungTenantsThreadsBeyondOneAreMadeUpForBySpares) {
  wextest::TcpRelay& relay = relayTenant(30, 8);
  DBIO::setPoolStallPeriod(200);
  StoreStage::Settings s;
  s.databaseThreads = 4;
  s.committers = 2;
  s.maxBatch = 1;
  stage_ = std::make_unique<StoreStage>(s, [this](const std::string& tenant) {
    return tenant == "T1" ? dbio_ : relayed_;
  });
  auto of = [&](const std::string& tenant, const std::string& id) { return ownLaneMessage(tenant, id); };
  ASSERT_TRUE(stage_->submit(of("T2", "B0")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  relay.hold();
  int n = 0;
  for (const char* tenant : {"T2", "T3", "T4"})
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(stage_->submit(of(tenant, tenant + std::to_string(n++))));
  ASSERT_TRUE(wextest::waitUntil([&] { return relayed_->stalled(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stage_->submit(of("T1", "A" + std::to_string(i))));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 4; }, std::chrono::seconds(10)))
      << "the healthy tenant's messages wait for no hung statement";
  for (const auto& o : outcomes()) EXPECT_TRUE(o.first[0] != 'A' || o.second) << o.first;
  relay.resume();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 16; }, std::chrono::seconds(60)));
}

// Flushed file by file, each batch flushes the files its tasks placed; a
// flush that fails (the disk's EIO, at the test seam) fails its message:
// not kept, its files taken back, while the other message of the same
// flush is kept.
TEST_F(StoreStageTest, AFailedFlushFailsItsMessageAndTakesItsFilesBack) {
  ::setenv("WEX_TEST_FLUSH_FAIL", "BADFLUSH", 1);
  wextest::TempDir data("stageflush");
  StoreStage::Settings s;
  s.flushFolder = data.path();
  s.flushWay = StoreStage::Settings::FlushWay::Files;
  start(s);
  ASSERT_TRUE(stage_->submit(written(data.path(), "BADFLUSH1")));
  ASSERT_TRUE(stage_->submit(written(data.path(), "GOOD1")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }));
  for (const auto& o : outcomes()) EXPECT_EQ(o.first == "GOOD1", o.second) << o.first;
  EXPECT_EQ(std::vector<std::string>{"BADFLUSH1"}, journal_.undone);
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/T1/BADFLUSH1"));
  EXPECT_TRUE(std::filesystem::exists(data.path() + "/T1/GOOD1/GOOD1.msg"));
  EXPECT_EQ("0", count("SELECT COUNT(*) FROM msgs WHERE GID = 'BADFLUSH1'"));
  ::unsetenv("WEX_TEST_FLUSH_FAIL");
}

// Two workers, one of them held by a big fan-out's file: a small message
// whose lane waits behind that fan-out's tasks waits for the fan-out, not
// for a disk that does not keep up, and past the wait limit the others'
// sends are still taken. Its own wait is bounded all the same: past the
// limit it is answered as not stored at once, while the fan-out still
// waits, the file it wrote in another lane taken back, and its task behind
// the fan-out writes nothing when its turn comes.
TEST_F(StoreStageTest, AMessageBehindABigFanOutsLaneIsNoSignOfASlowDisk) {
  wextest::TempDir data("stagebehind");
  StoreStage::Settings s;
  s.fileWorkers = 2;
  s.waitLimit = std::chrono::milliseconds(300);
  start(s);
  // Lanes as the stage spreads them over its workers.
  const auto workerOf = [](const std::string& lane) { return std::hash<std::string>{}(lane) % 2; };
  std::vector<std::string> held, free;
  for (int i = 0; i < 1200; ++i) {
    const std::string lane = "b" + std::to_string(i);
    (workerOf(lane) == 0 ? held : free).push_back(lane);
  }
  ASSERT_GT(held.size(), 2u);
  Gate gate;
  StoreStage::Message big = message("BIG", held[0]);
  big.files.clear();
  for (int i = 0; i < 1200; ++i) {
    const std::string lane = "b" + std::to_string(i);
    const bool gated = lane == held[0];
    big.files.push_back({lane, [&gate, gated](bool) {
                           if (gated) gate.pass();
                           return true;
                         }});
  }
  ASSERT_TRUE(stage_->submit(std::move(big)));
  ASSERT_TRUE(wextest::waitUntil([&] { return gate.reached.load(); }));
  std::string freeLane;
  for (int i = 0; freeLane.empty(); ++i)
    if (workerOf("f" + std::to_string(i)) == 1) freeLane = "f" + std::to_string(i);
  // Of a sender of its own: its answer waits for no earlier message.
  StoreStage::Message shared = message("SHARED", held[1]);
  shared.orderedBy = {"a third sender", held[1]};
  const std::string sharedFile = data.path() + "/SHARED.msg";
  std::atomic<bool> sharedWritten{false};
  shared.files.push_back({freeLane, [&, sharedFile](bool) {
                            sharedWritten = true;
                            return TorvikServer::WexCommon::WriteStoredFile(sharedFile, "body", true);
                          }});
  shared.undo = [this, sharedFile] {
    std::filesystem::remove(sharedFile);
    journal_.record(journal_.undone, "SHARED");
  };
  ASSERT_TRUE(stage_->submit(std::move(shared)));
  ASSERT_TRUE(wextest::waitUntil([&] { return sharedWritten.load(); }));
  const auto since = std::chrono::steady_clock::now();
  // The limit passes while it waits behind the fan-out.
  ASSERT_TRUE(wextest::waitUntil([&] { return std::chrono::steady_clock::now() - since > 3 * s.waitLimit; }));
  for (int i = 0; i < 3; ++i) {
    StoreStage::Message m = message("FREE" + std::to_string(i), freeLane);
    m.orderedBy = {"another sender", freeLane};
    ASSERT_TRUE(stage_->submit(std::move(m))) << i;
    ASSERT_TRUE(wextest::waitUntil([&] {
      std::lock_guard<std::mutex> hold(journal_.m);
      return std::count(journal_.done.begin(), journal_.done.end(), "FREE" + std::to_string(i)) == 1;
    }));
  }
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 4; })) << "answered while the fan-out waits";
  for (const auto& o : outcomes()) EXPECT_EQ(o.first != "SHARED", o.second) << o.first;
  EXPECT_EQ(std::vector<std::string>{"SHARED"}, journal_.undone);
  EXPECT_FALSE(std::filesystem::exists(sharedFile)) << "nothing of it left on disk";
  gate.open();
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 5; }));
  for (const auto& o : outcomes()) EXPECT_EQ(o.first != "SHARED", o.second) << o.first;
  EXPECT_EQ("0", count("SELECT COUNT(*) FROM msgs WHERE GID = 'SHARED'"));
  std::lock_guard<std::mutex> hold(journal_.m);
  EXPECT_EQ(0, std::count(journal_.files.begin(), journal_.files.end(), "SHARED"))
      << "its task behind the fan-out wrote nothing";
}

// Kept by the journal, a round whose append fails (the disk's EIO, at the
// test seam) fails its message as a failed flush does: not kept, its files
// taken back; the next round goes to a new segment and is kept, and the
// stage's stop leaves no segment to replay.
TEST_F(StoreStageTest, AFailedJournalAppendFailsItsRoundAndTheNextRoundIsKept) {
  ::setenv("WEX_TEST_FLUSH_FAIL", "BADFLUSH", 1);
  wextest::TempDir data("stagejournal");
  StoreStage::Settings s;
  s.flushFolder = data.path();
  s.flushWay = StoreStage::Settings::FlushWay::Journal;
  start(s);
  ASSERT_TRUE(stage_->submit(written(data.path(), "BADFLUSH-JOURNAL1")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 1; }));
  ASSERT_TRUE(stage_->submit(written(data.path(), "GOOD1")));
  ASSERT_TRUE(wextest::waitUntil([&] { return journal_.count() == 2; }));
  for (const auto& o : outcomes()) EXPECT_EQ(o.first == "GOOD1", o.second) << o.first;
  EXPECT_EQ(std::vector<std::string>{"BADFLUSH-JOURNAL1"}, journal_.undone);
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/T1/BADFLUSH-JOURNAL1"));
  EXPECT_EQ("body GOOD1", wextest::readFile(data.path() + "/T1/GOOD1/GOOD1.msg"));
  EXPECT_EQ("0", count("SELECT COUNT(*) FROM msgs WHERE GID = 'BADFLUSH-JOURNAL1'"));
  stage_->stop();
  // Spares may stay; no segment, no cut mark.
  for (const auto& e : std::filesystem::directory_iterator(data.path() + "/journal"))
    EXPECT_EQ(".free", e.path().extension()) << e.path() << ": a clean stop leaves nothing to replay";
  ::unsetenv("WEX_TEST_FLUSH_FAIL");
}

TEST(StoreStageStatementsTest, RowsOfOneTableGoInOneStatementCutAtTheLimit) {
  const std::vector<StoreStage::Row> rows{{"a", "X, Y", "1, 2"}, {"b", "X", "'q'"}, {"a", "X, Y", "3, 4"},
                                          {"a", "X", "5"}};
  struct Case {
    bool multiRow;
    std::size_t maxBytes;
    std::vector<std::string> expected;
  } cases[] = {
      {true, 1 << 20,
       {"INSERT INTO a (X, Y) VALUES (1, 2), (3, 4)", "INSERT INTO b (X) VALUES ('q')", "INSERT INTO a (X) VALUES (5)"}},
      {true, 30,
       {"INSERT INTO a (X, Y) VALUES (1, 2)", "INSERT INTO a (X, Y) VALUES (3, 4)", "INSERT INTO b (X) VALUES ('q')",
        "INSERT INTO a (X) VALUES (5)"}},
      {false, 1 << 20,
       {"INSERT INTO a (X, Y) VALUES (1, 2)", "INSERT INTO b (X) VALUES ('q')", "INSERT INTO a (X, Y) VALUES (3, 4)",
        "INSERT INTO a (X) VALUES (5)"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, StoreStage::InsertStatements(rows, c.multiRow, c.maxBytes)) << c.multiRow << c.maxBytes;
  EXPECT_TRUE(StoreStage::InsertStatements({}, true).empty());
}

}  // namespace
