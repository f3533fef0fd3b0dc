// The storing stage of the message and group servers: a message is
// answered only once it is kept, and keeping it costs one short wait.
//
// A message handed in (submit) is admitted once no earlier job of its key
// (tenant and id, without case) is in the stage: the stage is the one
// authority over ids and notice names. It is then checked against its
// tenant's database where it asks for that (its claim: one query for all
// of the tenant's that wait), then has its files written by the file
// workers (threads of their own, sized for file I/O: several receivers at
// once, the files of one lane, a receiver, always by one worker in the
// order the messages came), its files and folders made durable
// (recorded in the stage's journal, or flushed one by one: flushWay), then
// its rows go in with those of the tenant's other messages whose
// files are done: one transaction per batch, one INSERT per table and
// column list, a few batches side by side on connections of their own.
// Each message's done then runs, stored or not (its files taken back
// first, undo), in its sender's order of arrival (its turn); then its
// notices, each in its receiver's lane behind those answered before. No
// fan-out holds another message's reply or notice.
//
// Tenants are apart: claims and commits run on a pool of database threads
// in which one tenant takes at most its share, and a tenant whose database
// stopped answering (DBIO::stalled) one thread, the threads it already
// holds made up for by spare threads, so hung tenants leave the others
// the pool, each keeping one (a share of a thread pool with its reserve and
// spares: wexnetio/KeyedShare.h); each tenant has a backlog of its own, and
// what it cannot store within the wait limit is refused at once. Once one
// of its statements fails for the connection (the read time-out of a host
// that stopped answering), all of its messages that wait for a commit are
// failed at once.
//
// A batch that fails as a whole is tried again message by message, so one
// bad row costs only its own message; a missing table is made (makeTables)
// and the batch tried again. A COMMIT the server refused is a rollback.
// One whose answer was lost is settled from the database: each message's
// kept row is read back once its session is gone, and only the messages
// without one fail (and lose their files); a back end that cannot settle
// keeps their files and fails them.
//
// A message may be withdrawn (its sender revoked it) before or while it is
// stored: withdraw leaves a mark for the tenant and key, which a message
// submitted later finds, marks a message in the stage and waits until its
// done ran. Its file tasks still to come are told, and its rows are asked
// for with the mark, so a withdrawn message is kept as withdrawn and
// announced to nobody.
//
// Every 10 s in which anything happened the stage logs its counters
// ("StoreStage: counters ...").
//
// done, notices and undo run on the stage's own threads (or where the
// sender's earlier turn ended) and must not wait for a reply that comes
// over a link.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/StoreOrder.h"
#include "wexnetio/Callbacks.h"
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
    // Threads running claims and commits for all tenants, and a quarter
    // more (at most the committers) kept for tenants holding fewer than
    // that: tenants whose databases hang take their shares of them until
    // the hang is told, then one each, spares (at most as many as these)
    // making up for the rest they hold.
    std::size_t databaseThreads = 32;
    // Messages committed together at most: a stream spreads over the
    // committers rather than waiting for one.
    std::size_t maxBatch = 128;
    // A tenant's messages in the stage at most, and the bytes they hold;
    // one beyond is refused at once (its sender is answered 501), so a
    // tenant whose database hangs fills its own backlog, not the others'.
    std::size_t backlog = 20000;
    std::size_t backlogBytes = std::size_t(256) << 20;
    // The bytes all messages in the stage hold at most, whatever their
    // tenants: the last guard of the server's memory.
    std::size_t stageBytes = std::size_t(1) << 30;
    // What cannot be stored within this time is answered 501 now rather
    // than late: a tenant's message is refused while one of its messages
    // has waited longer for its database (its claim or its commit: a big
    // fan-out's files are the disk's time), and a message that waited
    // longer for its commit is not committed; one whose files waited
    // longer for the disk, or behind a big fan-out's files, is answered so
    // at once, its files taken back.
    std::chrono::milliseconds waitLimit{20000};
    // How long a commit of unknown outcome waits for the database to tell
    // which of its messages are kept; after it, they are answered as not
    // stored and their files stay (the rows may be there).
    std::chrono::milliseconds settleLimit{30000};
    // The data folder the files are written to: the files and folders each
    // batch made are made durable (flushWay) before the commit that
    // acknowledges them; a failed flush or journal append fails its
    // messages. Empty: nothing flushed, no journal.
    std::string flushFolder;
    // Threads issuing the flushes side by side (those of big fan-outs have
    // as many of their own, apart from small batches).
    std::size_t flushThreads = 64;
    // How the files of a batch become durable before its commit: Journal,
    // each flush round's files (paths and contents) appended to the
    // process's journal in the data folder with one fdatasync, replayed at
    // the start after a machine restart and checkpointed every
    // journalCheckpoint (the files flushed, the segment cut) off the
    // critical path; Files, an fdatasync of each file and an fsync of each
    // folder that got a new name. A journal that cannot be opened falls back
    // to Files.
    enum class FlushWay { Journal, Files };
    FlushWay flushWay = FlushWay::Journal;
    // The journal's name (the server's kind and name: one per process).
    std::string journalName = "store";
    std::chrono::milliseconds journalCheckpoint{2000};
    // A segment larger than this is checkpointed before its period ends.
    std::size_t journalSegmentBytes = std::size_t(64) << 20;
    // Journal segments kept written and ready for reuse (recycled once
    // cut, made ahead off the critical path), so a round's fdatasync has
    // no file-system metadata to commit; 0: each segment a new file.
    std::size_t journalSpareSegments = 2;

    // StoreFileWorkers, StoreCommitters, StoreDatabaseThreads, StoreBatch,
    // StoreBacklog, StoreBacklogMB, StoreStageMB, StoreWaitSeconds,
    // StoreSettleSeconds, StoreFlush (1: flush what the batches made in the
    // server's data folder; 0: not), StoreFlushThreads, StoreFlushWay
    // ("journal" or "files"), StoreJournalCheckpointSeconds,
    // StoreJournalSegmentMB and StoreJournalSpareSegments of the server's
    // settings, each defaulting to the
    // value above; the journal is named after the server's kind and
    // ServerName.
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
  // one after another in the order their messages came; an empty lane
  // keeps no order and may run on any worker). write gets whether the
  // message was withdrawn by the time the task starts; false from it fails
  // the message. The files and folders it makes are told to the flush by
  // the store's writers (StoreWrites.h).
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

  // A notice of a kept message to one receiver: sent once the message is
  // kept and not withdrawn, after its done, behind the notices of the
  // lane's messages answered before it (a receiver sees a sender's messages
  // in the order they came); it holds no other message's reply, and no
  // message still being stored holds its lane.
  struct Notice {
    std::string lane;  // Lane(tenant, user)
    std::function<void()> send;
  };

  struct Message {
    // The tenant whose database takes the rows.
    std::string database;
    // The id authority's key: the tenant's message id or notice name,
    // compared without case, as the tables do. The stage admits one job of
    // a key at a time: a later job of a key an earlier job holds in the
    // stage waits (no claim, no file, no row, no undo, holding no thread
    // and no lane) until the earlier left, then afterEarlier tells it the
    // earlier's outcome. Withdraw names it too. Empty: no key.
    std::string key;
    // Who the message is, for the id authority (e.g. its kind and sender):
    // told to a later job of its key.
    std::string owner;
    // A later job of a key an earlier job held in the stage: run once that
    // job left, with its outcome (kept: its rows committed; withdrawn) and
    // owner. True: the message goes on as a fresh one (its claim, files,
    // rows); false: it answered itself and its done does not run. Empty: it
    // goes on. An earlier whose outcome stayed unknown (its files kept)
    // fails the later at once, done(false, ...), without asking.
    std::function<bool(bool earlierKept, bool earlierWithdrawn, const std::string& earlierOwner)> afterEarlier;
    // The sender's place, taken when its frame arrived (StoreOrder::Of):
    // done runs after the done of the messages of the sender's earlier
    // frames. None: done orders by orderedBy instead.
    StoreOrder::TurnPtr turn;
    // Without a turn, the names whose order done keeps: it runs after the
    // done of every earlier message naming one of them.
    std::vector<std::string> orderedBy;
    // None when decide is empty.
    Claim claim;
    // None when table is empty: a commit of unknown outcome then fails it.
    KeptRow kept;
    std::vector<FileTask> files;
    // The receivers' notices, each in its lane's order.
    std::vector<Notice> notices;
    // The message's rows, asked for on the committer once its files are
    // done.
    std::function<std::vector<Row>(bool withdrawn)> rows;
    // A table of the rows is missing: make it; false when it could not be.
    std::function<bool()> makeTables;
    // The files written for a message that is not kept are taken back.
    std::function<void()> undo;
    // Last: whether the message is kept, and whether it was withdrawn.
    std::function<void(bool stored, bool withdrawn)> done;
    // What the message holds in memory (its text, frames and rows) beyond
    // the stage's own count per file and notice, for the byte bounds.
    std::size_t bytes = 0;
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
  // stopped, or its tenant's backlog is full or late (what is refused so is
  // counted as shed): the caller answers the failure itself.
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
  // The sender order of a frame, from its internal headers (_ssid_,
  // _userid_, _platform_): what a server gives StoreOrder::TakeAtArrival.
  static std::string SenderOrderOf(const WexNetIO::RequestBuffer& request);
  // The sender's place of a handler's frame (StoreOrder::Of).
  static StoreOrder::TurnPtr TurnOf(const WexNetIO::RequestBufferPtr& request);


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
