// The two process-wide command-handler tables. They are filled at start-up,
// before any listener or link opens, and only read afterwards, so they carry
// no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "wexnetio/Callbacks.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexNetIO {

namespace HandlerTable {

struct Entry {
  RequestHandler handler;
  HandlerExecution execution = kHandlerInline;
  // Answers a request that cannot be taken (its key's share and wait are
  // full) in the handler's own error form, without serving it; empty: the
  // library's form (the command, flag 1 and 501).
  RequestHandler refusal;
};

// Inserts unless the code is taken in that table (first registration wins).
// A default execution is resolved now, from setBlockingByDefault.
bool insert(uint16_t command, const RequestHandler& handler, HandlerType type,
            HandlerExecution execution, const RequestHandler& refusal = nullptr);

// The entry of the command, else the table's default (command 0), else
// null. An empty function registered for a code occupies it but serves
// nothing, so its frames fall through to the default.
const Entry* find(HandlerType type, uint16_t command);

// What kHandlerDefault means for registrations from now on.
void setBlockingByDefault(bool blocking);

// From now on the blocking requests of accepted connections in async mode
// are kept apart by their key (empty: the lane of requests of no tenant):
// one key's requests run on at most sharePercent of the asynchronous pool's
// threads (at least one), one at a time while stalled says the key's
// database stopped answering; at most the limits' jobs and bytes more
// wait for them, and one that waited longer than the edge request time-out
// is dropped unrun. A quarter more threads (at least one) run the pool
// beside its own and go only to keys holding fewer requests than that.
// Beyond the bounds a request is refused at once
// (Entry::refusal), with a WARN now and then. Set at start-up, before any
// listener or link opens.
void setPartitions(PartitionKey key, const PartitionLimits& limits, PartitionStalled stalled = nullptr);
// The key of a request, empty while no partitions are set.
std::string partitionOf(const RequestBuffer& request);
// Whether requests are kept apart (setPartitions was called).
bool partitioned();
// The bytes a request holds while it waits.
std::size_t requestBytes(const RequestBuffer& request);
// Hands a blocking job of the key (a tenant) to the asynchronous pool within
// the key's share: at once, later, or (false) not at all when the key's
// bounds are reached; dropped runs in its place if it waits too long.
// Without partitions it goes to the pool at once.
bool postPartitionJob(const std::string& key, std::function<void()> job, std::size_t bytes,
                      std::function<void()> dropped);
// Why a request was not taken.
enum class Refusal { kShareFull, kBytesFull, kOwnerFull };
// Answers a request that could not be taken, in its entry's refusal form.
void refuse(const Entry& entry, const RequestBufferPtr& request, HandlerType type, const std::string& key,
            Refusal why);

// The hook each frame of an accepted connection meets before its handler
// runs or is queued (NetIO::setArrivalHook); set at start-up.
void setArrivalHook(std::function<void(RequestBuffer&)> hook);
void arrived(RequestBuffer& request);

// Runs the handler. An exception that escapes it ends neither the thread nor
// the process: it is logged, and a frame that came on a connection this
// server accepted is answered with the error form (the command, flag 1 and
// 501) so its sender is not left waiting.
void run(const Entry& entry, const RequestBufferPtr& request, HandlerType type);

// Where the blocking handlers of one connection or endpoint run: side by
// side on the asynchronous pool in async mode; in strand mode one after
// another on a strand of that pool (a strand of its own, shared with no
// other owner), so that inline handlers queue behind them and the frames
// keep their order. Jobs are counted until they ran.
class BlockingQueue {
 public:
  // limit: jobs that may be queued or running at once (0: no bound).
  explicit BlockingQueue(std::size_t limit = 0);
  ~BlockingQueue();
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // hold: kept until the job ran (the owner of this queue). partitioned: the
  // job waits in its key's lane in async mode; bytes: what its request
  // holds there. Not taken (and not run) when the lane or this queue is at
  // its bound: why says which.
  bool post(bool strandMode, std::function<void()> job, std::shared_ptr<void> hold, bool partitioned,
            const std::string& key, std::size_t bytes, Refusal& why);
  // A job kept apart by no key (the owner's own work beside its handlers).
  bool post(bool strandMode, std::function<void()> job, std::shared_ptr<void> hold) {
    Refusal why = Refusal::kShareFull;
    return post(strandMode, std::move(job), std::move(hold), false, std::string(), 0, why);
  }
  // True while a job is queued or running.
  bool busy() const { return queued_.load() > 0; }
  // Whether a job in strand mode made the strand. Made and read on the
  // owner's own strand only.
  bool hasStrand() const { return static_cast<bool>(strand_); }
  // The owner has ended (its connection closed): its jobs still waiting in
  // their lanes are dropped unrun, and any taken from a lane from now on.
  void dropWaiting();
  // Runs call now when no job is queued or running, else once the last of
  // them ran (on its thread).
  void whenIdle(std::function<void()> call);

 private:
  void jobDone();

  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  std::unique_ptr<Strand> strand_;
  const std::size_t limit_;
  std::atomic<int> queued_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> waiting_{false};  // a whenIdle call may wait
  std::mutex idleMutex_;
  std::vector<std::function<void()>> whenIdle_;  // under idleMutex_
};

// Hands a parsed frame to its handler: a frame the parser did not complete
// goes as an error; bind fills in where the frame came from, and runs only
// when a handler takes it. An inline handler runs here and now, unless in
// strand mode blocking work of the same owner is still queued; a blocking
// one goes to the owner's queue, which hold() keeps alive, within its key's
// share of the pool in async mode (a request of an accepted connection; a
// frame on a link this server opened answers what the server asked, and
// strand mode keeps a connection's frames in their order whatever their
// keys).
template <typename Bind, typename Hold>
void dispatch(HandlerType type, const RequestBufferPtr& request, bool strandMode, Bind&& bind,
              BlockingQueue& queue, Hold&& hold) {
  if (request->state_ != kRequestStateComplete) request->state_ = kRequestStateError;
  const Entry* entry = find(type, request->command_);
  if (!entry) return;
  bind(*request);
  if (type != kHandlerTypeActive) arrived(*request);
  if (entry->execution == kHandlerInline && !(strandMode && queue.busy())) {
    run(*entry, request, type);
    return;
  }
  const bool apart = !strandMode && type != kHandlerTypeActive && partitioned();
  const std::string key = apart ? partitionOf(*request) : std::string();
  Refusal why = Refusal::kShareFull;
  if (!queue.post(strandMode, [entry, request, type] { run(*entry, request, type); }, hold(), apart, key,
                  apart ? requestBytes(*request) : 0, why))
    refuse(*entry, request, type, key, why);
}

}  // namespace HandlerTable

}  // namespace WexNetIO
}  // namespace TorvikServer
