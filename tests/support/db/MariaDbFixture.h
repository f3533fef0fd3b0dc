// The private MariaDB of a test run.
//
// One mariadbd serves every test binary of a ctest run: the CTest fixture
// "mariadb" (tests mariadb.start / mariadb.stop) starts it once and leaves its
// address in a state file of the build tree. A binary run by hand finds no
// state file and starts a server of its own, which is stopped when the binary
// exits (or dies: the server follows its parent). Each test works in a
// database of its own (TestDatabase), so tests never see each other's rows.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct st_mysql;

namespace wextest {

using SqlRows = std::vector<std::vector<std::string>>;

// Where a server listens and the administrator account of the tests.
struct MariaDbEndpoint {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string socket;
  std::string user;
  std::string password;
};

// One mariadbd process with its own data folder.
class MariaDbServer {
 public:
  // Installs a fresh data folder under dir and starts the server on a free
  // port of 127.0.0.1. detach: the server outlives this process (CTest
  // fixture); otherwise it is stopped when this process ends. Throws
  // std::runtime_error when the server does not come up.
  MariaDbServer(const std::string& dir, bool detach);
  // Adopts a running server (its endpoint and pid from a state file).
  MariaDbServer(const MariaDbEndpoint& endpoint, pid_t pid, const std::string& dir);
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  const MariaDbEndpoint& endpoint() const { return endpoint_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  // Stops the server (SIGTERM, then waits until it is gone).
  void stop();
  // Stops and starts it again on the same port and data: every connection
  // made before is dead afterwards.
  void restart();
  // Stops it and removes its data folder.
  void destroy();
  // Kills it at once (SIGKILL), as a crash would; start() brings it back.
  void kill();
  // Starts it again after stop() or kill(), on the same port and data, and
  // waits until it answers.
  void start();

 private:
  void launch();
  void waitUntilAnswering();
  void bootstrap();

  MariaDbEndpoint endpoint_;
  std::string dir_;
  bool detach_ = false;
  bool owned_ = true;
  pid_t pid_ = -1;
};

class MariaDbFixture {
 public:
  // The server of this run: the CTest fixture's when its state file names a
  // server that answers, else one started for this process.
  static MariaDbFixture& instance();
  // Makes instance() start a server of its own for this process, never the
  // run's shared one, for tests that kill or stop the server. Called before
  // the first instance(). durable: the server flushes its log at every
  // commit (the shared one does not), so a commit survives its kill.
  static void preferOwnServer(bool durable = true);
  // Further mariadbd options for the server this process starts
  // ("--innodb-log-file-size=8M"), after the fixture's own, so they win.
  // Called before the first instance().
  static void serverOptions(std::vector<std::string> options);
  // The server this process started itself; null when it uses the run's.
  MariaDbServer* ownServer();

  const MariaDbEndpoint& endpoint() const;
  const std::string& host() const { return endpoint().host; }
  int port() const { return endpoint().port; }
  const std::string& user() const { return endpoint().user; }
  const std::string& password() const { return endpoint().password; }
  // True when this process started the server itself.
  bool ownsServer() const;

  // Admin statements; throw std::runtime_error with the server's message.
  void exec(const std::string& sql, const std::string& database = "") const;
  SqlRows query(const std::string& sql, const std::string& database = "") const;
  // Runs every statement of a .sql file in the database.
  void loadSqlFile(const std::string& path, const std::string& database) const;

  // A database with a name no other test uses, holding the schema of
  // sql/system.sql (and sql/tenant.sql when tenant is set).
  std::string createDatabase(const std::string& tag, bool tenant = false) const;
  void dropDatabase(const std::string& name) const;
  // An account that may use only that database; for tests of logins.
  void createUser(const std::string& user, const std::string& password,
                  const std::string& database) const;
  void dropUser(const std::string& user) const;

  // The connection ids of a database's sessions (KILL makes them dead).
  std::vector<std::string> sessionIds(const std::string& database) const;
  void killSession(const std::string& id) const;

  ~MariaDbFixture();

 private:
  MariaDbFixture();
  std::unique_ptr<MariaDbServer> server_;
};

// A database of its own for one test, dropped when the object goes.
class TestDatabase {
 public:
  explicit TestDatabase(const std::string& tag = "t", bool tenant = false);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  void exec(const std::string& sql) const { MariaDbFixture::instance().exec(sql, name_); }
  SqlRows query(const std::string& sql) const { return MariaDbFixture::instance().query(sql, name_); }

 private:
  std::string name_;
};

// True while the process exists (also when it is another user's).
bool processAlive(pid_t pid);

// The folder of the CTest fixture's server and its state file.
std::string mariaDbStateDir();
std::string mariaDbStateFile();
// Reads the state file; false when there is none or it is incomplete.
bool readMariaDbState(MariaDbEndpoint& endpoint, pid_t& pid);
void writeMariaDbState(const MariaDbEndpoint& endpoint, pid_t pid);

// Connects with Connector/C; nullptr (and the message in error) on failure.
::st_mysql* connectMariaDb(const MariaDbEndpoint& endpoint, const std::string& database,
                                std::string* error = nullptr, bool multiStatements = false);

}  // namespace wextest
