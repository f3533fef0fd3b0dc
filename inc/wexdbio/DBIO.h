// The database access interface: SQL text in, rows of strings out, over a
// connection pool of the back end's own. The classes of the database library
// stand outside the TorvikServer namespace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

// The handle of a connection a caller holds for a transaction. Each back end
// derives its own and casts back statically.
struct ConnectionWrapBase {};

// Result codes of the operations that take one.
enum DBIOResultCode : int32_t {
  kDbOk = 0,
  kDbNoConnection = 1,      // the pool gave no connection
  kDbConnectionDead = 2,    // the connection was found dead before the statement
  kDbAutocommitFailed = 3,  // "SET AUTOCOMMIT=1;" failed
  kDbNoSuchTable = 4,       // the statement's table does not exist
  kDbStatementFailed = 5,   // any other failure
  kDbSchemaFailed = 6,      // the schema statement before the statement failed (ODBC)
  kDbConnectionLost = 7,    // the session was lost while the statement ran (it may have run)
};

class DBIO : public std::enable_shared_from_this<DBIO> {
 public:
  using Row = std::vector<std::string>;
  using Rows = std::vector<Row>;
  using ConnPtr = std::shared_ptr<ConnectionWrapBase>;

  DBIO();
  virtual ~DBIO();
  DBIO(const DBIO&) = delete;
  DBIO& operator=(const DBIO&) = delete;

  virtual bool initConnectionPool(const std::string& host, const std::string& user,
                                  const std::string& password, const std::string& database,
                                  const uint64_t& poolSize, const uint64_t& port) = 0;
  virtual void close() = 0;
  virtual Rows selectData(const std::string& statement, int32_t& code) = 0;
  virtual Rows selectData(const std::string& statement) = 0;
  virtual Row selectDataRow(const std::string& statement) = 0;
  virtual bool insertData(const std::string& statement, int32_t& code) = 0;
  virtual bool insertData(const std::string& statement) = 0;
  virtual bool deleteData(const std::string& statement) = 0;
  virtual bool updateData(const std::string& statement) = 0;
  // As updateData; affected is the number of rows the statement found, those
  // it left as they were included, or -1 when it failed or the back end
  // cannot count. A conditional update (a claim) tells by it whether it
  // took the row. This form of the base counts nothing.
  virtual bool updateData(const std::string& statement, int64_t& affected);
  virtual bool execData(const std::string& statement, ConnPtr conn, int32_t& code) = 0;
  virtual ConnPtr connection() = 0;
  virtual void releaseConnection(ConnPtr conn) = 0;
  virtual void checkDbConnections() = 0;
  // One step of the health check: checks the idle connections and arms the
  // next step. The pending step holds a shared owner of the object.
  virtual void startCheckConnection(const boost::system::error_code& error);
  virtual void stopCheckConnection();
  // Where a check step runs: handed to the runner (run, or dropped in its
  // place when the runner lets it go unrun); false when it did not take it
  // (the step is then skipped). Without one a step runs on the thread its
  // timer fires on. An owner that shares threads between databases (by
  // tenant) gives the check the share of the database's own requests, so a
  // database that hangs holds no more threads for its pings.
  using CheckRunner = std::function<bool(std::function<void()> run, std::function<void()> dropped)>;
  void setCheckRunner(CheckRunner runner);
  virtual bool beginTransaction(ConnPtr conn) = 0;
  virtual bool commitTransaction(ConnPtr conn) = 0;
  // As commitTransaction, telling a refusal from a lost answer: code is
  // kDbStatementFailed when the server answered the COMMIT with an error (a
  // deadlock, a lock wait time-out, a certification failure: the
  // transaction is rolled back, nothing of it kept), kDbConnectionLost when
  // the answer did not come (it may have been kept). This form of the base
  // cannot tell: every failure is a lost answer.
  virtual bool commitTransaction(ConnPtr conn, int32_t& code);
  virtual bool rollBack(ConnPtr conn) = 0;
  // The session a held connection runs on: the database's id of it, and
  // the server instance it runs on (a restarted server numbers its sessions
  // anew, so an id alone may name another client's session). Taken before
  // a COMMIT whose answer may be lost; id -1 where the back end cannot tell.
  struct Session {
    int64_t id = -1;
    std::string instance;
  };
  virtual Session session(ConnPtr conn);
  // Whether the session is gone from the database, ended first where the
  // back end can: only then is the outcome of a COMMIT it was sent final (a
  // session whose client went away may still be running it, or, behind a
  // host that stopped forwarding, may yet receive it). A server of another
  // instance has it gone with its restart and ends nothing. code is kDbOk
  // when the database answered. Back ends that cannot tell answer true at
  // once, and settles() is false for them.
  virtual bool sessionEnded(const Session& session, int32_t& code);
  // Whether sessionEnded can tell: false, a COMMIT of unknown outcome
  // cannot be settled from the database (it may still land after any
  // read-back).
  virtual bool settles() const;

  // Whether the database stopped answering: none answered for the pool's
  // stall period (setPoolStallPeriod), and a statement has been running
  // for longer than it or one failed unanswered since (no connection, a
  // connection lost, a time-out). A tenant's callers then keep only a reserve
  // of the shared threads, not their full share, until one answers again.
  bool stalled() const;

  // 3 for the Oracle back end, 0 for the others.
  int32_t getDbType() const { return dbType_; }

  // Whether a name built from outside input may stand as an identifier in
  // SQL text (database, schema, table suffix): [A-Za-z0-9_]+.
  static bool isPlainIdentifier(const std::string& name);

  // The read and write time-outs of every statement of the process's
  // connections opened from now on, in seconds (0: the default, 30): a
  // database host that stops answering fails its statements then, and the
  // connection is dropped.
  static void setStatementTimeouts(unsigned readSeconds, unsigned writeSeconds);
  // How long a pool whose every connection is lent may go with none coming
  // back before its callers fail at once rather than wait, in milliseconds
  // (0: the default, 2000).
  static void setPoolStallPeriod(unsigned milliseconds);

 protected:
  // Held by each statement while it runs, for stalled(). A statement that
  // ends without reaching the database (no connection from the pool, a
  // connection dead or lost, a read time-out) is no answer: told so by
  // ended(), it leaves a hung database stalled. Otherwise its end counts as
  // the database's answer.
  class Running {
   public:
    explicit Running(const DBIO& dbio);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // The statement's result code (the forms that give none pass what
    // their failure was: a refusal the database answered is an answer).
    void ended(int32_t code);
    // A success flag would pass as a code.
    void ended(bool) = delete;

   private:
    const DBIO& dbio_;
    std::multiset<std::chrono::steady_clock::time_point>::iterator at_;
    bool answered_ = true;
  };

  // Clears an earlier stop and runs the first check step (initConnectionPool).
  void restartHealthCheck();

  int32_t dbType_ = 0;
  boost::asio::io_context& ioService_;
  boost::asio::deadline_timer checkTimer_;

 private:
  // The timer is armed from a pool thread and cancelled from callers'
  // threads; the flags keep a stop from being undone by a step in flight.
  std::mutex checkMutex_;
  bool checkStopped_ = false;
  bool checkPending_ = false;
  uint64_t checkGeneration_ = 0;
  CheckRunner checkRunner_;

  // Arms the wait for the next check step.
  void armNextCheck();

  mutable std::mutex runningMutex_;
  mutable std::multiset<std::chrono::steady_clock::time_point> running_;  // starts of the running statements
  mutable std::chrono::steady_clock::time_point lastAnswer_{};
  mutable std::chrono::steady_clock::time_point lastUnanswered_{};  // a statement that failed without an answer
};

using DBIOPtr = std::shared_ptr<DBIO>;
