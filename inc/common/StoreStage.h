// The storing stage of the message and group servers: a message is
// answered only once it is kept, and keeping it costs one short wait.
//
// A message handed in (submit) is first checked against its tenant's
// database where it asks for that (its claim: one query for all of the
// tenant's that wait), then has its files written by the file workers
// (threads of their own, sized for file I/O: several receivers at once, the
// files of one lane, a receiver, always by one worker in the order the
// messages came), then its rows go in with those of the tenant's other
// messages whose files are done: one transaction per batch, one INSERT per
// table and column list, a few batches side by side on connections of
// their own. Each message's done then runs, stored or not (its files taken
// back first, undo), after the done of every earlier message that orders
// by one of the same names (its sender connection, its receivers' lanes):
// the replies of one sender and the notices of one receiver keep their
// order, and nothing else waits for a message it shares no name with.
//
// Tenants are apart: claims and commits run on a pool of database threads
// in which one tenant takes at most its share, so a tenant whose database
// hangs holds only its own messages; once one of its statements fails for
// the connection (the read time-out of a host that stopped answering), all
// of its messages that wait for a commit are failed at once.
//
// A batch that fails as a whole is tried again message by message, so one
// bad row costs only its own message; a missing table is made (makeTables)
// and the batch tried again. A commit whose outcome is unknown (the
// connection lost during COMMIT) is settled from the database: each
// message's kept row is read back once the database answers, and only the
// messages without one fail (and lose their files). Files are flushed to
// disk (files and folders) before the commit that acknowledges them.
//
// A message may be withdrawn (its sender revoked it) before or while it is
// stored: withdraw leaves a mark for the tenant and key, which a message
// submitted later finds, marks a message in the stage and waits until its
// done ran. Its file tasks still to come are told, and its rows are asked
// for with the mark, so a withdrawn message is kept as withdrawn and
// announced to nobody.
//
// done and undo run on the stage's own threads and must not wait for a
// reply that comes over a link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wexdbio/DBIO.h"

namespace TorvikServer {
namespace WexCommon {

class StoreStage {
 public:
  struct Settings {
    // Threads writing files: the disk takes many files at once in
    // different folders, and each thread waits for its file.
    std::size_t fileWorkers = 32;
    // Batches of one tenant committed side by side, each on a connection
    // of its own: a tenant's share of the database threads (and one more
    // for its claims).
    std::size_t committers = 4;
    // Threads running claims and commits for all tenants: tenants whose
    // databases hang take their shares of them, the others the rest.
    std::size_t databaseThreads = 32;
    // Messages committed together at most: a stream spreads over the
    // committers rather than waiting for one.
    std::size_t maxBatch = 128;
    // Messages in the stage at most; one beyond is refused at once.
    std::size_t backlog = 100000;
    // How long a commit of unknown outcome waits for the database to tell
    // which of its messages are kept; after it, they are answered as not
    // stored and their files stay (the rows may be there).
    std::chrono::milliseconds settleLimit{30000};
    // A folder on the file system the files are written to: the file
    // system is flushed (its dirty files and folders) before the commits
    // of the messages whose files are done, one flush at a time for all of
    // them, whatever their tenants. Empty: nothing flushed.
    std::string flushFolder;

    // StoreFileWorkers, StoreCommitters, StoreDatabaseThreads, StoreBatch,
    // StoreBacklog, StoreSettleSeconds and StoreFlush (1: flush the
    // server's data folder; 0: not) of the server's settings, each
    // defaulting to the value above.
    static Settings Read();
  };

  // One row: the statement text of its table and column list, and its
  // values as SQL literals joined by ", ". Rows of one table and one column
  // list go in together.
  struct Row {
    std::string table;
    std::string columns;
    std::string values;
  };

  // One file task: lane names whose files it writes (tasks of one lane run
  // one after another in the order their messages came). write gets
  // whether the message was withdrawn by the time the task starts; false
  // from it fails the message.
  struct FileTask {
    std::string lane;
    std::function<bool(bool withdrawn)> write;
  };

  // A check made before any file of the message is written, in one query
  // for all the messages that wait for theirs: the row of the table whose
  // key column holds the key, if there is one.
  struct Claim {
    std::string table;      // identifiers: [A-Za-z0-9_]+
    std::string keyColumn;
    std::string columns;    // read back of a row found, after the key
    std::string key;
    // The row found (empty when none, failed when the query did not
    // answer); false: the message goes no further, and decide answered it
    // (its done does not run).
    std::function<bool(const DBIO::Row& found, bool failed)> decide;
  };

  // The row that shows a message kept, read back when a commit's outcome
  // is unknown: the row of table whose keyColumn holds the message's key.
  struct KeptRow {
    std::string table;  // identifiers: [A-Za-z0-9_]+
    std::string keyColumn;
  };

  struct Message {
    // The tenant whose database takes the rows.
    std::string database;
    // What withdraw names (the message id, compared without case, as the
    // tables do); empty: the message cannot be withdrawn.
    std::string key;
    // The names whose order the message keeps: its done runs after the
    // done of every earlier message naming one of them (its sender
    // connection, its receivers' lanes). A message with a key orders by its
    // key too.
    std::vector<std::string> orderedBy;
    // None when decide is empty.
    Claim claim;
    // None when table is empty: a commit of unknown outcome then fails it.
    KeptRow kept;
    std::vector<FileTask> files;
    // The message's rows, asked for on the committer once its files are
    // done.
    std::function<std::vector<Row>(bool withdrawn)> rows;
    // A table of the rows is missing: make it; false when it could not be.
    std::function<bool()> makeTables;
    // The files written for a message that is not kept are taken back.
    std::function<void()> undo;
    // Last: whether the message is kept, and whether it was withdrawn.
    std::function<void(bool stored, bool withdrawn)> done;
  };

  // The database of a tenant; null when there is none.
  using DatabaseOf = std::function<DBIOPtr(const std::string& tenant)>;

  // On the process's DBManager's tenant pools, or on those given (tests).
  explicit StoreStage(const Settings& settings);
  StoreStage(const Settings& settings, DatabaseOf databases);
  ~StoreStage();
  StoreStage(const StoreStage&) = delete;
  StoreStage& operator=(const StoreStage&) = delete;

  // Takes the message; false (nothing of it run) when the stage is full or
  // stopped: the caller answers the failure itself.
  bool submit(Message message);
  // Marks the tenant's message of the key withdrawn, now and for a message
  // of the key submitted within the next minutes, and waits until the done
  // of one in the stage ran. True when there was one in the stage.
  bool withdraw(const std::string& tenant, const std::string& key);
  // Whether the tenant's key is marked withdrawn.
  bool isWithdrawn(const std::string& tenant, const std::string& key) const;
  // Messages in the stage.
  std::size_t pending() const;
  // Lets the running batch finish; the messages still waiting are dropped
  // without their done. Later submits are refused.
  void stop();

  // The order names of a sender connection (its replies) and of a
  // receiver's lane (its notices), the same for every server.
  static std::string SenderOrder(const std::string& tenant, const std::string& user, const std::string& platform);
  static std::string Lane(const std::string& tenant, const std::string& user);

  // The INSERT statements of the rows: one per table and column list, in
  // the order the pairs first appear, the rows in their order; a statement
  // is cut where it would grow past maxBytes. One statement per row when
  // multiRow is false (dialects without multi-row VALUES).
  static std::vector<std::string> InsertStatements(const std::vector<Row>& rows, bool multiRow,
                                                   std::size_t maxBytes = 1 << 20);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
