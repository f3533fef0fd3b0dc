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
  virtual bool rollBack(ConnPtr conn) = 0;
  // The database's id of the session a held connection runs on; -1 where
  // the back end cannot tell. Taken before a COMMIT whose answer may be lost.
  virtual int64_t sessionId(ConnPtr conn);
  // Whether the session of the id is gone from the database, ended first
  // where the back end can: only then is the outcome of a COMMIT it was sent
  // final (a session whose client went away may still be running it, or,
  // behind a host that stopped forwarding, may yet receive it). True where
  // the back end cannot tell; code is kDbOk when the database answered.
  virtual bool sessionEnded(int64_t id, int32_t& code);

  // Whether the database holds up whoever sends it a statement now: a
  // statement (or a connect) has been out for the pool's stall period
  // with nothing answered meanwhile, or the pool is down. False again once
  // a statement is answered. The base never stalls.
  virtual bool stalled() const;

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
};

using DBIOPtr = std::shared_ptr<DBIO>;
