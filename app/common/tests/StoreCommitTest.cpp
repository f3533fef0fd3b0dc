// The commits of the storing stage against a server of this process's own,
// whose global settings a test may change (the read-only switch).
#include "common/StoreStage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "wexdbio/DBIOMysql.h"

using TorvikServer::WexCommon::StoreStage;
using wextest::MariaDbFixture;
using wextest::TestDatabase;

namespace {

const bool kOwnServer = [] {
  MariaDbFixture::preferOwnServer(false);
  return true;
}();

// A pool whose next COMMIT meets a server switched to read-only in
// between: the live server refuses it, as it refuses one that lost a
// deadlock or failed certification.
class RefusingDBIO : public DBIOMysql {
 public:
  std::atomic<bool> refuseNext{false};
  bool commitTransaction(ConnPtr conn, int32_t& code) override {
    if (!refuseNext.exchange(false)) return DBIOMysql::commitTransaction(conn, code);
    MariaDbFixture::instance().exec("SET GLOBAL read_only = 1");
    const bool committed = DBIOMysql::commitTransaction(conn, code);
    MariaDbFixture::instance().exec("SET GLOBAL read_only = 0");
    return committed;
  }
};

// A pool that refuses every COMMIT of a transaction holding the rows of
// more than one message (a batch), as a server refuses one that lost a
// deadlock, and takes those of one message; a COMMIT of the key "HOLD"
// waits until the test lets it go, so the messages behind it gather.
class BatchRefusingDBIO : public RefusingDBIO {
 public:
  std::atomic<int> refused{0};
  std::atomic<bool> holding{false}, letGo{false};
  bool beginTransaction(ConnPtr conn) override {
    inserts_ = 0;
    hold_ = false;
    return RefusingDBIO::beginTransaction(conn);
  }
  bool execData(const std::string& statement, ConnPtr conn, int32_t& code) override {
    // A multi-row INSERT holds a row of each message: one "('" per row.
    if (statement.rfind("INSERT", 0) == 0)
      for (auto at = statement.find("('"); at != std::string::npos; at = statement.find("('", at + 1)) ++inserts_;
    if (statement.find("'HOLD") != std::string::npos) hold_ = true;
    return RefusingDBIO::execData(statement, conn, code);
  }
  bool commitTransaction(ConnPtr conn, int32_t& code) override {
    if (hold_) {
      holding = true;
      wextest::waitUntil([&] { return letGo.load(); });
      holding = letGo = false;
    }
    if (inserts_ > 1) {
      ++refused;
      refuseNext = true;
    }
    return RefusingDBIO::commitTransaction(conn, code);
  }

 private:
  // One tenant's commits run one at a time here (one committer): rows of its transaction.
  int inserts_ = 0;
  bool hold_ = false;
};

std::set<std::string> sessionsOf(const std::string& user) {
  std::set<std::string> ids;
  for (const auto& row : MariaDbFixture::instance().query(
           "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + user + "'"))
    ids.insert(row.at(0));
  return ids;
}

// A stage over a pool of an account that cannot write past the read-only
// switch; each message one row and one file, its outcome noted.
class StoreCommitTest : public ::testing::Test {
 protected:
  explicit StoreCommitTest(std::shared_ptr<RefusingDBIO> dbio = std::make_shared<RefusingDBIO>(),
                           std::size_t sessions = 1, std::size_t committers = 4)
      : dbio_(std::move(dbio)) {
    const MariaDbFixture& f = MariaDbFixture::instance();
    db_.exec("CREATE TABLE msgs (GID VARCHAR(64) PRIMARY KEY)");
    for (const char* host : {"%", "localhost"}) {
      f.exec(std::string("CREATE USER IF NOT EXISTS 'plainstage'@'") + host + "' IDENTIFIED BY 'plain'");
      f.exec("GRANT ALL ON `" + db_.name() + "`.* TO 'plainstage'@'" + host + "'");
    }
    poolUp_ = dbio_->initConnectionPool("127.0.0.1", "plainstage", "plain", db_.name(), sessions,
                                        static_cast<uint64_t>(f.port()));
    StoreStage::Settings s;
    s.settleLimit = std::chrono::milliseconds(20000);
    s.committers = committers;
    auto pool = dbio_;
    stage_ = std::make_unique<StoreStage>(s, [pool](const std::string&) { return pool; });
  }
  void SetUp() override { ASSERT_TRUE(poolUp_); }
  void TearDown() override {
    stage_->stop();
    dbio_->close();
  }
  StoreStage::Message message(const std::string& id) {
    StoreStage::Message msg;
    msg.database = "T";
    msg.key = id;
    msg.kept = {"msgs", "GID"};
    msg.files.push_back({id, [](bool) { return true; }});
    msg.rows = [id](bool) { return std::vector<StoreStage::Row>{{"msgs", "GID", "'" + id + "'"}}; };
    msg.undo = [this, id] {
      std::lock_guard<std::mutex> hold(m_);
      undone_.push_back(id);
    };
    msg.done = [this, id](bool stored, bool) {
      std::lock_guard<std::mutex> hold(m_);
      outcomes_.emplace_back(id, stored);
    };
    return msg;
  }
  std::size_t answered() {
    std::lock_guard<std::mutex> hold(m_);
    return outcomes_.size();
  }

  TestDatabase db_{"commit"};
  std::shared_ptr<RefusingDBIO> dbio_;
  bool poolUp_ = false;
  std::unique_ptr<StoreStage> stage_;
  std::mutex m_;
  std::vector<std::pair<std::string, bool>> outcomes_;
  std::vector<std::string> undone_;
};

// A COMMIT the server answered with an error is a rollback: its message is
// not kept and its files are taken back at once, without a settle (no
// session is ended, none of the pool's is lost), and the tenant's next
// messages are stored as before.
TEST_F(StoreCommitTest, ACommitTheServerRefusesIsARollbackThatEndsNoSession) {
  ASSERT_TRUE(stage_->submit(message("W")));
  ASSERT_TRUE(wextest::waitUntil([&] { return answered() == 1; }));
  const std::set<std::string> sessions = sessionsOf("plainstage");
  ASSERT_EQ(1u, sessions.size());

  dbio_->refuseNext = true;
  ASSERT_TRUE(stage_->submit(message("X")));
  ASSERT_TRUE(wextest::waitUntil([&] { return answered() == 2; }));
  for (const char* id : {"Y1", "Y2", "Y3"}) ASSERT_TRUE(stage_->submit(message(id)));
  ASSERT_TRUE(wextest::waitUntil([&] { return answered() == 5; }));
  std::lock_guard<std::mutex> hold(m_);
  EXPECT_EQ(std::make_pair(std::string("X"), false), outcomes_.at(1));
  EXPECT_EQ(std::vector<std::string>{"X"}, undone_);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(outcomes_.at(i).second) << outcomes_.at(i).first;
  EXPECT_EQ("0", db_.query("SELECT COUNT(*) FROM msgs WHERE GID = 'X'").at(0).at(0));
  EXPECT_EQ(sessions, sessionsOf("plainstage")) << "the refusal ended no session of the pool";
}

// A refusal (a lost deadlock, a failed certification) says nothing of any
// one message of a batch: each is tried again alone, and only what the
// server refuses then is answered as not stored.
class StoreBatchRefusalTest : public StoreCommitTest {
 protected:
  StoreBatchRefusalTest() : StoreCommitTest(std::make_shared<BatchRefusingDBIO>(), 2, 1) {}
  BatchRefusingDBIO& pool() { return static_cast<BatchRefusingDBIO&>(*dbio_); }
};

TEST_F(StoreBatchRefusalTest, ABatchWhoseCommitIsRefusedIsTriedMessageByMessage) {
  // Rounds of three messages gathering behind a held commit, until one
  // round went as a batch (and was refused): every message of every round
  // kept.
  std::size_t sent = 0;
  for (int round = 0; round < 20 && pool().refused.load() == 0; ++round) {
    ASSERT_TRUE(stage_->submit(message("HOLD" + std::to_string(round))));
    ++sent;
    ASSERT_TRUE(wextest::waitUntil([&] { return pool().holding.load(); }));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(stage_->submit(message("B" + std::to_string(sent++))));
    // Those whose files are done by the time the held commit goes make its
    // successor's batch; a round in which at most one did goes again.
    pool().letGo = true;
    ASSERT_TRUE(wextest::waitUntil([&] { return answered() == sent; }));
  }
  ASSERT_GT(pool().refused.load(), 0) << "no round went as one batch";
  std::lock_guard<std::mutex> hold(m_);
  for (const auto& o : outcomes_) EXPECT_TRUE(o.second) << o.first;
  EXPECT_TRUE(undone_.empty());
  EXPECT_EQ(std::to_string(sent), db_.query("SELECT COUNT(*) FROM msgs").at(0).at(0));
}

}  // namespace
