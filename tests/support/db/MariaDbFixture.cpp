/*
 * Brings up the MariaDB server that tests talk to and hands out databases, accounts and
 * connections on it. The fixture singleton first tries the server named in the state file and
 * otherwise installs a data folder and starts a mariadbd child of its own. Install, launch,
 * polling and bootstrap run in that order, and bootstrap swaps the passwordless root login for a
 * random-password administrator held in the endpoint. The fixture's SQL helpers each open a fresh
 * administrator connection from that endpoint. Process-wide options set beforehand steer the
 * choice of server and its command line, so they must be in place before the singleton is first
 * used.
 */
#include "db/MariaDbFixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>
#include <mysql.h>

#include "core/TempDir.h"

namespace wextest {

namespace fs = boost::filesystem;

namespace {

// Created by bootstrap(), which then stores it in endpoint_.user; a non-empty user there marks a
// data folder whose accounts already exist.
const char* const kAdminUser = "wexadmin";

// The result holds only letters and digits, so it fits in a path, a state file line or a database
// name as it is. The modulus is sizeof minus 1 to leave out the terminating NUL of the alphabet.
std::string randomText(size_t length) {
  static const char alphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < length; ++i) out += alphabet[rd() % (sizeof alphabet - 1)];
  return out;
}

// Keeps exception messages short while showing the end of a log, where the reason for an exit
// usually stands.
std::string tailOf(const std::string& path, size_t bytes = 3000) {
  const std::string text = readFile(path);
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// In a forked child: becomes the program (found on PATH), or ends with 127.
[[noreturn]] void execOrExit(const std::vector<std::string>& args) {
  // The pointers borrow the strings of args, which must stay alive until execvp replaces the
  // process. The closing null pointer is how execvp finds the end of the list.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Runs a program to its end with output into a log file; its exit status.
int runToEnd(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copies made by dup2 on 1 and 2 survive the exec, while O_CLOEXEC closes the original
    // descriptor. If the log cannot be opened, the program still runs, with the output it
    // inherited.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    execOrExit(args);
  }
  // A signal can interrupt waitpid before the child ends, so EINTR only means to wait again.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit status and gives -1; one that could not be executed
  // gives 127 from execOrExit. Both differ from 0, so a caller testing for 0 sees them as
  // failures.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string mysqlError(MYSQL* conn) { return std::string(mysql_error(conn)); }

// Quotes a text for the admin connection, which runs in the server's default
// sql_mode (backslash escapes on).
std::string quoted(MYSQL* conn, const std::string& text) {
  // Escaping can double every byte and adds a NUL, hence twice the size plus 1. For a'b the buffer
  // has 7 bytes, the call writes a\'b and returns 4, and the resize drops the rest.
  std::string out(text.size() * 2 + 1, '\0');
  const unsigned long n = mysql_real_escape_string(conn, &out[0], text.data(), text.size());
  out.resize(n);
  return "'" + out + "'";
}

bool onlyComments(const std::string& sql) {
  std::istringstream in(sql);
  std::string line;
  // Lives outside the line loop because a block comment may span several lines.
  bool inBlock = false;
  while (std::getline(in, line)) {
    size_t i = 0;
    while (i < line.size()) {
      if (inBlock) {
        const size_t end = line.find("*/", i);
        if (end == std::string::npos) {
          i = line.size();
          break;
        }
        inBlock = false;
        i = end + 2;
        continue;
      }
      if (isspace(static_cast<unsigned char>(line[i])) || line[i] == ';') {
        ++i;
        continue;
      }
      // These two comment forms run to the end of the line, so the rest of it is skipped.
      if (line.compare(i, 2, "--") == 0 || line[i] == '#') break;
      if (line.compare(i, 2, "/*") == 0) {
        inBlock = true;
        i += 2;
        continue;
      }
      return false;
    }
  }
  return true;
}

// Sole owner of a client handle, closed on every way out of a scope, exceptions included. It can
// be neither copied nor moved; adminConnection can still return one by value because C++17 builds
// the returned temporary directly in the caller's variable.
struct Connection {
  explicit Connection(MYSQL* c) : conn(c) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (conn) mysql_close(conn);
  }
  MYSQL* conn;
};

// Turns a failed connect into an exception, so callers never hold a null handle. Set multi when
// one query text carries several statements; the server refuses such a text otherwise.
Connection adminConnection(const MariaDbEndpoint& ep, const std::string& database,
                           bool multi = false) {
  std::string error;
  MYSQL* conn = connectMariaDb(ep, database, &error, multi);
  if (!conn) throw std::runtime_error("MariaDB admin connect failed: " + error);
  return Connection(conn);
}

// Reads through the results of every statement in the text. Stopping early would leave the
// connection out of step for its next query, and would hide a failure in a later statement, since
// mysql_real_query reports only on the first.
void runAll(MYSQL* conn, const std::string& sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0)
    throw std::runtime_error("SQL failed: " + mysqlError(conn) + " in: " + sql.substr(0, 300));
  for (;;) {
    // A null result is normal for a statement that returns no rows; only a non-zero mysql_errno
    // tells it from a failure.
    if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
    else if (mysql_errno(conn) != 0)
      throw std::runtime_error("SQL failed: " + mysqlError(conn));
    // -1 means no further result, 0 means another one is ready to be read, and a positive value
    // means the next statement failed.
    const int next = mysql_next_result(conn);
    if (next < 0) break;
    if (next > 0) throw std::runtime_error("SQL failed: " + mysqlError(conn));
  }
}

// Runs one statement and returns its rows (none for a statement without a
// result); NULL values come back empty.
SqlRows fetchRows(MYSQL* conn, const std::string& sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0)
    throw std::runtime_error("SQL failed: " + mysqlError(conn) + " in: " + sql);
  SqlRows rows;
  MYSQL_RES* res = mysql_store_result(conn);
  if (!res) return rows;
  const unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths keep values with embedded zero bytes whole; they belong to the row just fetched,
    // so they are asked for again for each row.
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::string> r;
    for (unsigned i = 0; i < n; ++i) r.push_back(row[i] ? std::string(row[i], lengths[i]) : std::string());
    rows.push_back(std::move(r));
  }
  mysql_free_result(res);
  return rows;
}

// Sends the whole file as one query text, which is why the connection allows multiple statements.
// The server splits it, so statements need plain semicolons and client commands such as DELIMITER
// do not work.
void loadSqlText(const MariaDbEndpoint& ep, const std::string& path, const std::string& database) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (onlyComments(text.str())) return;
  Connection c = adminConnection(ep, database, true);
  runAll(c.conn, text.str());
}

}  // namespace

// Signal 0 delivers nothing and only checks that the target exists; EPERM means it exists under
// another user. The pid > 0 test matters because kill() takes 0 and negative values as process
// groups. An exited child counts as alive until it is reaped with waitpid.
bool processAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string mariaDbStateDir() {
#ifdef WEX_MARIADB_STATE_DIR
  return WEX_MARIADB_STATE_DIR;
#else
  return std::string(WEX_BINARY_DIR) + "/mariadb-fixture";
#endif
}

std::string mariaDbStateFile() { return mariaDbStateDir() + "/server.state"; }

// Reads key=value lines, cutting at the first '=', so "password=a=b" yields the value a=b. port,
// pid and user must be present; a missing host, socket or password becomes empty. Text that is not
// a number converts to 0 and makes the result false, though ep has been filled by then.
bool readMariaDbState(MariaDbEndpoint& ep, pid_t& pid) {
  std::ifstream in(mariaDbStateFile());
  if (!in) return false;
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!kv.count("port") || !kv.count("pid") || !kv.count("user")) return false;
  ep.host = kv["host"];
  ep.port = std::atoi(kv["port"].c_str());
  ep.socket = kv["socket"];
  ep.user = kv["user"];
  ep.password = kv["password"];
  pid = static_cast<pid_t>(std::atol(kv["pid"].c_str()));
  return ep.port > 0 && pid > 0;
}

// Writes to a temporary name and renames it over the real one, so a reader sees either the old
// state or the complete new one. Mode 0600 is there because the file carries the administrator
// password.
void writeMariaDbState(const MariaDbEndpoint& ep, pid_t pid) {
  fs::create_directories(mariaDbStateDir());
  const std::string tmp = mariaDbStateFile() + ".tmp";
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp);
    std::ostringstream text;
    text << "host=" << ep.host << "\nport=" << ep.port << "\nsocket=" << ep.socket
         << "\nuser=" << ep.user << "\npassword=" << ep.password << "\npid=" << pid << "\n";
    const std::string s = text.str();
    const bool ok = ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + tmp);
  }
  fs::rename(tmp, mariaDbStateFile());
}

// A non-empty socket takes precedence over host and port. The caller owns the returned handle and
// must close it with mysql_close.
MYSQL* connectMariaDb(const MariaDbEndpoint& ep, const std::string& database, std::string* error,
                      bool multiStatements) {
  MYSQL* conn = mysql_init(nullptr);
  if (!conn) {
    if (error) *error = "mysql_init failed";
    return nullptr;
  }
  unsigned int timeout = 10;
  mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(conn, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const bool useSocket = !ep.socket.empty();
  MYSQL* ok = mysql_real_connect(conn, useSocket ? "localhost" : ep.host.c_str(), ep.user.c_str(),
                                 ep.password.c_str(), database.empty() ? nullptr : database.c_str(),
                                 useSocket ? 0 : static_cast<unsigned>(ep.port),
                                 useSocket ? ep.socket.c_str() : nullptr,
                                 multiStatements ? CLIENT_MULTI_STATEMENTS : 0);
  if (!ok) {
    // The message is stored in the handle, so it must be copied before mysql_close.
    if (error) *error = mysqlError(conn);
    mysql_close(conn);
    return nullptr;
  }
  return conn;
}

// ---------------------------------------------------------------------------
// MariaDbServer

namespace {
// The server's own default: a redo log much smaller makes a stream of
// inserts wait for checkpoints every few hundred milliseconds, which the
// message benchmarks would measure instead of the servers.
constexpr const char* kRedoLogSize = "96M";
}  // namespace

// Wipes any old data folder, installs a new one, then starts the server and sets up its accounts.
// On return the server answers and endpoint_ holds a working administrator login.
MariaDbServer::MariaDbServer(const std::string& dir, bool detach) : dir_(dir), detach_(detach) {
  fs::remove_all(dir_ + "/data");
  fs::create_directories(dir_ + "/tmp");
  std::string sock = dir_ + "/mysqld.sock";
  // A unix socket path must fit in sun_path.
  if (sock.size() > 100) sock = "/tmp/wexmdb-" + std::to_string(::getpid()) + "-" + randomText(6) + ".sock";
  // A fallback path lies outside dir_, so destroy() recognises it by its "/tmp/wexmdb-" prefix and
  // removes it separately.
  endpoint_.socket = sock;

  std::vector<std::string> install = {"mariadb-install-db",
                                      "--no-defaults",
                                      "--auth-root-authentication-method=normal",
                                      "--datadir=" + dir_ + "/data",
                                      // Temporary tables of their own: servers in other
                                      // process namespaces may take the same names in /tmp.
                                      "--tmpdir=" + dir_ + "/tmp",
                                      "--skip-test-db",
                                      "--innodb-log-file-size=" + std::string(kRedoLogSize)};
  // mariadbd refuses to run as root unless told so explicitly; launch() adds the same option.
  if (::geteuid() == 0) install.push_back("--user=root");
  if (runToEnd(install, dir_ + "/install.log") != 0)
    throw std::runtime_error("mariadb-install-db failed: " + tailOf(dir_ + "/install.log"));

  // A port that was free a moment ago may be taken by the time the server
  // binds it; try a few.
  std::string lastError;
  // pid_ doubles as the success flag. A failed attempt leaves it at -1, either because
  // waitUntilAnswering() reaped the exited process or because stop() ended one still running, so
  // the loop goes on with another port.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    endpoint_.port = freePort();
    try {
      launch();
      waitUntilAnswering();
    } catch (const std::runtime_error& e) {
      lastError = e.what();
      stop();
    }
  }
  if (pid_ < 0) throw std::runtime_error("MariaDB did not start: " + lastError);
  // The destructor does not run for an object whose constructor throws, so the running server and
  // its folder are removed here.
  try {
    bootstrap();
  } catch (...) {
    destroy();
    throw;
  }
}

// With owned_ false the destructor leaves the server running. The process is usually not a child
// of this one, so stop() and kill() cannot rely on waitpid for it.
MariaDbServer::MariaDbServer(const MariaDbEndpoint& endpoint, pid_t pid, const std::string& dir)
    : endpoint_(endpoint), dir_(dir), detach_(true), owned_(false), pid_(pid) {}

// A detached or adopted server outlives the object. Exceptions are swallowed because one leaving a
// destructor would end the process.
MariaDbServer::~MariaDbServer() {
  if (owned_ && !detach_) {
    try {
      destroy();
    } catch (...) {
    }
  }
}

namespace {
// Set through MariaDbFixture's static functions; the fixture constructor reads this one, and
// launch() reads the two below it each time it starts a server.
bool ownServerPreferred = false;
// Servers started by this process flush the log at every commit.
bool durableCommits = false;
std::vector<std::string> moreServerOptions;
}  // namespace

void MariaDbServer::launch() {
  std::vector<std::string> args = {"mariadbd",
                                    "--no-defaults",
                                    "--datadir=" + dir_ + "/data",
                                    "--tmpdir=" + dir_ + "/tmp",
                                    "--socket=" + endpoint_.socket,
                                    "--port=" + std::to_string(endpoint_.port),
                                    "--bind-address=127.0.0.1",
                                    "--lower_case_table_names=1",
                                    "--pid-file=" + dir_ + "/mysqld.pid",
                                    "--log-error=" + dir_ + "/error.log",
                                    "--skip-name-resolve",
                                    "--skip-log-bin",
                                    "--innodb-log-file-size=" + std::string(kRedoLogSize),
                                    "--innodb-buffer-pool-size=128M",
                                    durableCommits ? "--innodb-flush-log-at-trx-commit=1"
                                                   : "--innodb-flush-log-at-trx-commit=0",
                                    "--performance-schema=OFF",
                                    "--max-connections=2000",
                                    "--character-set-server=utf8mb4",
                                    "--collation-server=utf8mb4_general_ci"};
  // Placed after the fixed options because mariadbd lets the last occurrence of an option win.
  args.insert(args.end(), moreServerOptions.begin(), moreServerOptions.end());
  if (::geteuid() == 0) args.push_back("--user=root");
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A session of its own keeps the detached server away from signals sent to the terminal's
    // process group, such as Ctrl-C.
    if (detach_) {
      ::setsid();
    } else {
      // The server goes with the test process, however that ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent ended before prctl took effect, no death signal would ever come; a changed
      // parent pid reveals that case.
      if (::getppid() != parent) ::_exit(1);
    }
    // The server must not keep the test's output pipes open, or whoever reads them would wait for
    // their end as long as it runs. Closing everything from descriptor 3 upward does the same for
    // other inherited files and sockets.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    execOrExit(args);
  }
  pid_ = pid;
  owned_ = true;
}

// Returns once a login succeeds. On a timeout or a refused login pid_ stays set, so the caller can
// still stop the process.
void MariaDbServer::waitUntilAnswering() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  MariaDbEndpoint probe = endpoint_;
  if (probe.user.empty()) probe.user = "root";  // before bootstrap: root without password
  std::string error;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Detects a server that exits during startup, for example because its port is taken, without
    // waiting for the deadline. The call also reaps it, so pid_ is cleared and a later stop() does
    // nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mariadbd exited: " + tailOf(dir_ + "/error.log"));
    }
    if (MYSQL* conn = connectMariaDb(probe, "", &error)) {
      mysql_close(conn);
      return;
    }
    // A refused login means that a server is up but does not know this account; more polling would
    // not change that.
    if (error.find("Access denied") != std::string::npos)
      throw std::runtime_error("mariadbd refused the test account: " + error);
    // The server gives no notice when it is ready; its socket answering is
    // the only sign, so poll it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("mariadbd did not answer: " + error);
}

// Runs as root without a password on a fresh data folder. The new login goes into endpoint_ only
// after all account statements have succeeded.
void MariaDbServer::bootstrap() {
  if (!endpoint_.user.empty()) return;  // a restart: accounts exist
  MariaDbEndpoint root = endpoint_;
  root.user = "root";
  Connection c = adminConnection(root, "");
  const std::string password = randomText(20);
  const SqlRows hosts = fetchRows(c.conn, "SELECT Host FROM mysql.user WHERE User='root'");
  std::string sql = std::string("CREATE USER '") + kAdminUser + "'@'%' IDENTIFIED BY " +
                    quoted(c.conn, password) + ";GRANT ALL PRIVILEGES ON *.* TO '" + kAdminUser +
                    "'@'%' WITH GRANT OPTION;";
  // Real authentication: no account of the private server is left without
  // a password.
  for (const auto& h : hosts) {
    if (h[0] == "localhost") {
      sql += "ALTER USER 'root'@'localhost' IDENTIFIED BY " + quoted(c.conn, password) + ";";
    } else {
      // The other root accounts only widen access; a hostname account cannot
      // even be altered under skip-name-resolve, so they go.
      const std::string drop = "DROP USER 'root'@" + quoted(c.conn, h[0]);
      // When DROP USER is refused, the account's row is deleted directly; the FLUSH PRIVILEGES
      // below makes the running server notice that.
      if (mysql_real_query(c.conn, drop.data(), drop.size()) != 0)
        runAll(c.conn, "DELETE FROM mysql.global_priv WHERE User='root' AND Host=" + quoted(c.conn, h[0]));
    }
  }
  sql += "FLUSH PRIVILEGES;";
  sql += "CREATE DATABASE wex_system CHARACTER SET utf8mb4;";
  // The first connection was opened without multiple statements, so the combined text needs a
  // second one. Root still has no password at this point.
  Connection multi = adminConnection(root, "", true);
  runAll(multi.conn, sql);
  endpoint_.user = kAdminUser;
  endpoint_.password = password;
  // The schema is loaded once here so a broken file fails the whole run early.
  loadSqlText(endpoint_, std::string(WEX_SOURCE_DIR) + "/sql/system.sql", "wex_system");
}

// Asks for a clean shutdown and allows 60 seconds before using SIGKILL. Does nothing when no
// server is running.
void MariaDbServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Our own child is reaped; an adopted server is gone when kill(0) fails.
    if (r == pid_ || (r < 0 && !processAlive(pid_))) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // -1 means no process, which lets start() launch again and keeps stop() and kill() from
  // signalling a pid the system may have reused.
  pid_ = -1;
}

// launch() reuses dir_ and endpoint_, so port, socket path and administrator login stay valid for
// new connections.
void MariaDbServer::restart() {
  stop();
  launch();
  waitUntilAnswering();
}

void MariaDbServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // waitpid blocks until a child is gone; for an adopted server it fails at once, and polling
  // takes its place.
  if (::waitpid(pid_, &status, 0) != pid_)
    while (processAlive(pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_ = -1;
}

void MariaDbServer::start() {
  if (pid_ > 0) return;
  launch();
  waitUntilAnswering();
}

// Removal is best effort: errors go into ec and are ignored. An adopted server with an empty dir_
// has no folder to remove.
void MariaDbServer::destroy() {
  stop();
  boost::system::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
  if (endpoint_.socket.rfind("/tmp/wexmdb-", 0) == 0) fs::remove(endpoint_.socket, ec);
}

// ---------------------------------------------------------------------------
// MariaDbFixture

MariaDbFixture& MariaDbFixture::instance() {
  // Built on the first call, and only once even when threads race for it. Its destruction at
  // normal process exit is what stops and removes a server started here.
  static MariaDbFixture fixture;
  return fixture;
}

void MariaDbFixture::preferOwnServer(bool durable) {
  ownServerPreferred = true;
  durableCommits = durable;
}

void MariaDbFixture::serverOptions(std::vector<std::string> options) { moreServerOptions = std::move(options); }

MariaDbServer* MariaDbFixture::ownServer() { return ownsServer() ? server_.get() : nullptr; }

MariaDbFixture::MariaDbFixture() {
  MariaDbEndpoint ep;
  pid_t pid = 0;
  // A live pid is not proof enough, since the number may have passed to another process after the
  // server ended. Only a successful login makes the state file count; otherwise a private server
  // is started below.
  if (!ownServerPreferred && readMariaDbState(ep, pid) && processAlive(pid)) {
    if (MYSQL* conn = connectMariaDb(ep, "")) {
      mysql_close(conn);
      // The empty folder name marks the server as adopted, which is what ownsServer() tests.
      server_.reset(new MariaDbServer(ep, pid, ""));
      return;
    }
  }
  fs::create_directories(mariaDbStateDir());
  std::string tmpl = mariaDbStateDir() + "/lone-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer. The
  // unique folder lets several test processes run servers side by side.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  server_.reset(new MariaDbServer(buf.data(), false));
}

MariaDbFixture::~MariaDbFixture() = default;

const MariaDbEndpoint& MariaDbFixture::endpoint() const { return server_->endpoint(); }

bool MariaDbFixture::ownsServer() const { return !server_->dir().empty(); }

// Each call has its own connection, so session state such as SET variables, temporary tables or an
// open transaction does not carry over to the next call.
void MariaDbFixture::exec(const std::string& sql, const std::string& database) const {
  Connection c = adminConnection(endpoint(), database, true);
  runAll(c.conn, sql);
}

// Takes a single statement, as the connection is opened without multiple statements.
SqlRows MariaDbFixture::query(const std::string& sql, const std::string& database) const {
  Connection c = adminConnection(endpoint(), database);
  return fetchRows(c.conn, sql);
}

void MariaDbFixture::loadSqlFile(const std::string& path, const std::string& database) const {
  loadSqlText(endpoint(), path, database);
}

// The pid separates concurrent processes, the counter separates calls within one, and the random
// end guards against leftovers of an earlier process with the same pid. Tag "Mail-Box" may give
// wt_mail_box_4711_0_k7qx.
std::string MariaDbFixture::createDatabase(const std::string& tag, bool tenant) const {
  static std::atomic<unsigned> counter{0};
  std::string clean;
  for (char ch : tag) {
    // Cutting the tag at 24 characters keeps the full name below the server's limit of 64.
    if (clean.size() >= 24) break;
    const unsigned char u = static_cast<unsigned char>(ch);
    if (isalnum(u)) clean += static_cast<char>(tolower(u));
    else clean += '_';
  }
  const std::string name = "wt_" + clean + "_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++) + "_" + randomText(4);
  // launch() sets lower_case_table_names=1, which stores names in lower case; lowering the random
  // part too keeps the returned name equal to the stored one.
  std::string lower;
  for (char ch : name) lower += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  exec("CREATE DATABASE `" + lower + "` CHARACTER SET utf8mb4");
  loadSqlFile(std::string(WEX_SOURCE_DIR) + "/sql/system.sql", lower);
  if (tenant) loadSqlFile(std::string(WEX_SOURCE_DIR) + "/sql/tenant.sql", lower);
  return lower;
}

// The name goes between backticks unchanged, so it must not contain one; names from
// createDatabase() hold only letters, digits and underscores. Dropping a database twice is no
// error.
void MariaDbFixture::dropDatabase(const std::string& name) const {
  exec("DROP DATABASE IF EXISTS `" + name + "`");
}

void MariaDbFixture::createUser(const std::string& user, const std::string& password,
                                const std::string& database) const {
  Connection c = adminConnection(endpoint(), "");
  runAll(c.conn, "CREATE USER " + quoted(c.conn, user) + "@'%' IDENTIFIED BY " + quoted(c.conn, password));
  runAll(c.conn, "GRANT ALL PRIVILEGES ON `" + database + "`.* TO " + quoted(c.conn, user) + "@'%'");
}

void MariaDbFixture::dropUser(const std::string& user) const {
  Connection c = adminConnection(endpoint(), "");
  runAll(c.conn, "DROP USER IF EXISTS " + quoted(c.conn, user) + "@'%'");
}

std::vector<std::string> MariaDbFixture::sessionIds(const std::string& database) const {
  // Connects without a default database, so this connection does not show up in its own list.
  Connection c = adminConnection(endpoint(), "");
  std::vector<std::string> ids;
  for (const auto& row : fetchRows(c.conn, "SELECT ID FROM information_schema.PROCESSLIST WHERE DB=" +
                                             quoted(c.conn, database) + " ORDER BY ID"))
    ids.push_back(row[0]);
  return ids;
}

void MariaDbFixture::killSession(const std::string& id) const {
  // The id becomes part of the statement without quotes, so anything but digits is refused.
  for (char ch : id)
    if (!isdigit(static_cast<unsigned char>(ch))) throw std::runtime_error("bad session id " + id);
  exec("KILL CONNECTION " + id);
}

// ---------------------------------------------------------------------------
// TestDatabase

TestDatabase::TestDatabase(const std::string& tag, bool tenant)
    : name_(MariaDbFixture::instance().createDatabase(tag, tenant)) {}

TestDatabase::~TestDatabase() {
  // A test may have killed the server or dropped the database itself; a failed cleanup must not
  // throw out of the destructor.
  try {
    MariaDbFixture::instance().dropDatabase(name_);
  } catch (...) {
  }
}

}  // namespace wextest
