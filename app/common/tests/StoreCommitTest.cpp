// The commits of the storing stage against a server of this process's own,
// whose global settings a test may change (the read-only switch).
#include "common/StoreStage.h"

#include <gtest/gtest.h>

#include <atomic>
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

std::set<std::string> sessionsOf(const std::string& user) {
  std::set<std::string> ids;
  for (const auto& row : MariaDbFixture::instance().query(
           "SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '" + user + "'"))
    ids.insert(row.at(0));
  return ids;
}

// A COMMIT the server answered with an error is a rollback: its message is
// not kept and its files are taken back at once, without a settle (no
// session is ended, none of the pool's is lost), and the tenant's next
// messages are stored as before.
TEST(StoreCommitTest, ACommitTheServerRefusesIsARollbackThatEndsNoSession) {
  const MariaDbFixture& f = MariaDbFixture::instance();
  TestDatabase db("commit");
  db.exec("CREATE TABLE msgs (GID VARCHAR(64) PRIMARY KEY)");
  // An account without the right to write past the read-only switch.
  for (const char* host : {"%", "localhost"}) {
    f.exec(std::string("CREATE USER IF NOT EXISTS 'plainstage'@'") + host + "' IDENTIFIED BY 'plain'");
    f.exec("GRANT ALL ON `" + db.name() + "`.* TO 'plainstage'@'" + host + "'");
  }
  auto dbio = std::make_shared<RefusingDBIO>();
  ASSERT_TRUE(dbio->initConnectionPool("127.0.0.1", "plainstage", "plain", db.name(), 1,
                                       static_cast<uint64_t>(f.port())));
  StoreStage::Settings s;
  s.settleLimit = std::chrono::milliseconds(20000);
  StoreStage stage(s, [dbio](const std::string&) { return dbio; });

  std::mutex m;
  std::vector<std::pair<std::string, bool>> outcomes;
  std::vector<std::string> undone;
  auto message = [&](const std::string& id) {
    StoreStage::Message msg;
    msg.database = "T";
    msg.key = id;
    msg.kept = {"msgs", "GID"};
    msg.files.push_back({id, [](bool) { return true; }});
    msg.rows = [id](bool) { return std::vector<StoreStage::Row>{{"msgs", "GID", "'" + id + "'"}}; };
    msg.undo = [&, id] {
      std::lock_guard<std::mutex> hold(m);
      undone.push_back(id);
    };
    msg.done = [&, id](bool stored, bool) {
      std::lock_guard<std::mutex> hold(m);
      outcomes.emplace_back(id, stored);
    };
    return msg;
  };
  auto answered = [&] {
    std::lock_guard<std::mutex> hold(m);
    return outcomes.size();
  };
  ASSERT_TRUE(stage.submit(message("W")));
  ASSERT_TRUE(wextest::waitUntil([&] { return answered() == 1; }));
  const std::set<std::string> sessions = sessionsOf("plainstage");
  ASSERT_EQ(1u, sessions.size());

  dbio->refuseNext = true;
  ASSERT_TRUE(stage.submit(message("X")));
  ASSERT_TRUE(wextest::waitUntil([&] { return answered() == 2; }));
  for (const char* id : {"Y1", "Y2", "Y3"}) ASSERT_TRUE(stage.submit(message(id)));
  ASSERT_TRUE(wextest::waitUntil([&] { return answered() == 5; }));
  std::lock_guard<std::mutex> hold(m);
  EXPECT_EQ(std::make_pair(std::string("X"), false), outcomes.at(1));
  EXPECT_EQ(std::vector<std::string>{"X"}, undone);
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(outcomes.at(i).second) << outcomes.at(i).first;
  EXPECT_EQ("0", db.query("SELECT COUNT(*) FROM msgs WHERE GID = 'X'").at(0).at(0));
  EXPECT_EQ(sessions, sessionsOf("plainstage")) << "the refusal ended no session of the pool";
  stage.stop();
  dbio->close();
}

}  // namespace
