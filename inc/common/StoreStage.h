// The storing stage of the message and group servers: a message is
// answered only once it is kept, and keeping it costs one short wait.
//
// A message handed in (submit) is first checked against the database where
// it asks for that (its claim: one query for all that wait), then has its
// files written by the file workers
// (threads of their own, sized for file I/O: several receivers at once, the
// files of one lane, a receiver, always by one worker in the order the
// messages came), then its rows go in with those of every other message
// whose files are done: one transaction per database and batch, one INSERT
// per table and column list, a few batches side by side on connections of
// their own. Then, in the order the messages came, each message's done
// runs: stored, or not (its files taken back first, undo). Messages that
// come while the committers are busy wait for the next batch, so a lone
// message is committed at once and a stream in batches.
//
// A batch that fails as a whole is tried again message by message, so one
// bad row costs only its own message; a missing table is made (makeTables)
// and the batch tried again; a connection found dead is replaced. A
// database that is down fails every message at once: nothing waits for it.
//
// A message may be withdrawn (its sender revoked it) while it is stored:
// withdraw marks it and waits until its done ran. Its file tasks still to
// come are told, and its rows are asked for with the mark, so a withdrawn
// message is kept as withdrawn and announced to nobody.
//
// done and undo run on the stage's own threads and must not wait for a
// reply that comes over a link.
#pragma once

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
    // Batches committed side by side, each on a connection of its own.
    std::size_t committers = 4;
    // Messages committed together at most: a stream spreads over the
    // committers rather than waiting for one.
    std::size_t maxBatch = 128;
    // Messages in the stage at most; one beyond is refused at once.
    std::size_t backlog = 100000;

    // StoreFileWorkers, StoreCommitters, StoreBatch and StoreBacklog of the
    // server's settings, each defaulting to the value above.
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

  struct Message {
    // The tenant whose database takes the rows.
    std::string database;
    // What withdraw names (the message id); empty: the message cannot be
    // withdrawn.
    std::string key;
    // Asked inside submit once the key is held: true when the message was
    // withdrawn before it came (no file task is then run).
    std::function<bool()> withdrawnBefore;
    // None when decide is empty.
    Claim claim;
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
  // Marks the message of the key withdrawn and waits until its done ran;
  // at once when none is in the stage. True when there was one.
  bool withdraw(const std::string& key);
  // Whether a message of the key in the stage is withdrawn.
  bool isWithdrawn(const std::string& key) const;
  // Messages in the stage.
  std::size_t pending() const;
  // Lets the running batch finish; the messages still waiting are dropped
  // without their done. Later submits are refused.
  void stop();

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
