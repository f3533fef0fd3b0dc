#include "wexnetio/StreamLink.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

// Milliseconds; 120 s in production.
std::atomic<int64_t> gIdleCheckPeriodMs{120 * 1000};

// Bytes that may wait unsent on one link (0: no cap): a client's, and a
// link between two servers, which carries the traffic of many clients.
std::atomic<uint64_t> gClientSendLimit{32ull << 20};
std::atomic<uint64_t> gServerSendLimit{256ull << 20};

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One queued piece of output.
struct Outgoing {
  std::string bytes;
  bool closeAfter = false;
  // What withdraw() takes back (0: never).
  uint64_t tag = 0;
};

// What a read takes at most from the socket at once, into a buffer of the
// reading thread: the socket's bytes are handled from there, and an idle
// link holds no read buffer at all.
constexpr std::size_t kBulkReadSize = 64 * 1024;
// A busy link yields its thread to the others after this many bulk reads.
constexpr int kBulkReadsPerTurn = 4;

char* threadReadBuffer() {
  // One spare byte: the owner may write a terminating zero after the data.
  thread_local std::array<char, kBulkReadSize + 1> buffer;
  return buffer.data();
}

}  // namespace

// Everything but the members marked otherwise is touched only on the strand.
struct StreamLink::State {
  State(StreamLink& link, Owner& owner, boost::asio::io_context& io, const std::string& id)
      : link(link),
        owner(owner),
        utils(WexUtils::Utils::instance()),
        id(id),
        io(io),
        socket(io),
        idleTimer(io),
        strand(io),
        lastActivityMs(nowMs()) {}

  // On the strand: takes what the socket holds, hands it to the owner, and
  // waits for more once the socket is drained. Every wait follows a read
  // that found the socket drained, made on the link's own thread: the
  // reactor (which runs on that thread) cannot have taken the readiness of
  // bytes that came after it, so no byte is left waiting for another.
  // already: bytes of this wake handed over before (by the wake's read).
  void readNow(std::size_t already = 0);
  // The wait is a read into the link's wake buffer, made by the reactor
  // when bytes come: a bare readiness wait would re-arm the descriptor with
  // a system call of its own at every wake, and most wakes of a busy link
  // bring one small frame, which this read takes whole.
  void waitReadable();
  void onWakeRead(const boost::system::error_code& error, std::size_t bytes);
  // Hands the wake's bytes to the owner and reads on; a paused link keeps
  // them in the wake buffer, unhandled, until it resumes.
  void handleWake();
  // A paused link stops reading at the next chunk and parks: no wait is
  // pending until resumeReading. On the strand.
  bool parkIfPaused();
  // Hands a chunk to the owner; false when reading stops after it: the
  // link closed meanwhile (reported), or it was paused (total, the bytes
  // of this wake, reported as handled).
  bool handOver(char* data, std::size_t bytes, std::size_t total);
  // Queues the item; a sender that finds no write going on takes the writer
  // role. Items that arrive while a write is going on only join the queue
  // and leave with the next batch.
  void enqueue(Outgoing item);
  // The queue at its cap: the link ends, what waits goes.
  void overflow(std::size_t waiting, std::size_t adding);
  std::size_t withdraw(uint64_t tag);
  // Gives up everything queued: the link is ending.
  void dropQueue();
  // Calls each drain watch whose mark what waits fell below.
  void checkDrain();
  // Runs with the writer role, on any thread: writes the queue out in
  // batches and gives the role up when the queue is empty. A batch the
  // socket cannot take at once is finished by an asynchronous write on the
  // strand, whose completion goes on from there.
  void writeQueue();
  // A non-blocking gathered write of the batch; the bytes written (fewer when the
  // socket is full, closed or failed: the asynchronous write of the rest
  // meets the same state and reports it).
  std::size_t writeNow();
  void startAsyncWrite(std::size_t offset);
  void handleSend(const boost::system::error_code& error, std::size_t bytes);
  // The batch left: the owner hears of each item, and a closing item ends
  // the link. On the strand.
  void batchDone();
  bool batchNeedsStrand() const { return closeAfterBatch || owner.wantsAfterSend(); }
  void idleCheck();
  // Sets closed and tells the owner, once.
  void markClosed();
  void closeSocket();
  void stopTimer();
  // Hands the failure to the exception callback, once per link, after the
  // owner let the frames read before it be handled.
  void reportException();
  void callExceptionCallBack();
  void failAndReport() {
    closeSocket();
    stopTimer();
    dropQueue();
    reportException();
  }
  bool isOpen() const { return socket.is_open() && !closed; }

  StreamLink& link;
  Owner& owner;
  WexUtils::Utils& utils;
  const std::string id;
  boost::asio::io_context& io;
  boost::asio::ip::tcp::socket socket;
  boost::asio::steady_timer idleTimer;
  boost::asio::io_context::strand strand;

  // Read and written from any thread.
  std::atomic<bool> closed{false};
  std::atomic<bool> reported{false};
  std::atomic<bool> serverLink{false};
  std::atomic<unsigned> readPaused{0};  // the reasons that paused reading
  bool readParked = false;  // strand only
  // What the reactor's read of a wake takes at most, on the strand only.
  // Small, as every link holds it while it waits: a wake that fills it
  // goes on with the bulk reads of the thread's buffer. One spare byte for
  // the owner's terminating zero.
  static constexpr std::size_t kWakeReadSize = 512;
  std::array<char, kWakeReadSize + 1> wakeBuffer;
  std::size_t wakeHeld = 0;  // bytes in it not yet handed to the owner
  std::atomic<int64_t> lastActivityMs;
  std::atomic<uint64_t> outstanding{0};
  // Bytes of the items waiting in the queue.
  std::atomic<uint64_t> queued{0};

  // Properties, the callback and the peer address: set by server code on
  // handler threads while the strand reads them, hence the lock. The
  // callback is copied out and called without it.
  mutable std::mutex propsMutex;
  std::string userID;
  std::string sessionType;
  std::string connectionType;
  std::string serverName;
  ExceptionCallBack exceptionCallBack;
  bool peerKnown = false;
  boost::asio::ip::tcp::endpoint peer;

  // The send queue and the writer role, under queueMutex.
  std::mutex queueMutex;
  std::deque<Outgoing> sendQueue;
  bool writeBusy = false;
  bool closing = false;  // a closing item was queued: nothing more goes in
  // The drain watches (whenUnsentBelow), under queueMutex; drainWatched
  // lets the writes of a link without one pass without the lock. Several
  // producers may feed one link at their readers' pace at once (two paged
  // answers, the frames held for a peer that came back): each keeps its own.
  struct DrainWatch {
    uint64_t mark;
    std::function<void()> call;
  };
  std::atomic<bool> drainWatched{false};
  std::vector<DrainWatch> drainWatches;
  // A writer outside the strand writes to the socket while the strand may
  // close it: the descriptor must not be closed (and its number reused by
  // another link) in between.
  std::mutex socketMutex;
  // Used by the writer role's holder. After kBatchesPerTurn batches the
  // writer yields the thread to the service's other handlers.
  static constexpr std::size_t kMaxBatchBytes = 64 * 1024;
  static constexpr int kBatchesPerTurn = 4;
  // A batch is written straight from its items, gathered by the kernel:
  // none is copied into one buffer first. Bounded by bytes and by the
  // pieces one gathered write takes.
  static constexpr std::size_t kMaxBatchItems = 256;
  std::vector<std::string> inFlight;  // the items of the write in flight
  std::size_t inFlightBytes = 0;
  std::size_t asyncOffset = 0;  // where the asynchronous write of the batch began
  // Calls piece(data, size) for each item's bytes from offset on.
  template <typename Piece>
  void forEachPiece(std::size_t offset, Piece&& piece) const {
    for (const std::string& item : inFlight) {
      if (offset >= item.size()) {
        offset -= item.size();
        continue;
      }
      piece(item.data() + offset, item.size() - offset);
      offset = 0;
    }
  }
  bool closeAfterBatch = false;
};

namespace {

// The links a main-pool thread has taken the writer role of and not yet
// written: written once the thread has run the handlers that were ready, so
// the frames a burst of reads produced leave in one write per link.
struct PendingWrite {
  std::shared_ptr<void> hold;
  StreamLink::State* state;
};

thread_local std::vector<PendingWrite> tPendingWrites;
// Write batches open on this thread (StreamLink::WriteBatch).
thread_local int tWriteBatches = 0;

void writePending() {
  std::vector<PendingWrite> due;
  due.swap(tPendingWrites);
  for (const PendingWrite& p : due) p.state->writeQueue();
}

}  // namespace

void StreamLink::State::readNow(std::size_t already) {
  // Closed while no wait was pending: reported as the pending read would
  // have reported it.
  if (!isOpen()) {
    failAndReport();
    return;
  }
  if (wakeHeld > 0) {
    handleWake();
    return;
  }
  if (parkIfPaused()) {
    if (already > 0) owner.afterReceive(already);
    return;
  }
  const int fd = socket.native_handle();
  char* bulk = threadReadBuffer();
  std::size_t total = already;
  for (int turn = 0; turn < kBulkReadsPerTurn; ++turn) {
    const ssize_t n = ::recv(fd, bulk, kBulkReadSize, MSG_DONTWAIT);
    if (n > 0) {
      link.touch();
      total += static_cast<std::size_t>(n);
      if (!handOver(bulk, static_cast<std::size_t>(n), total)) return;
      if (static_cast<std::size_t>(n) < kBulkReadSize) break;  // drained
      if (turn + 1 == kBulkReadsPerTurn) {
        // Still more: taken after the thread's other links had their turn.
        auto self = owner.holdOwner();
        boost::asio::post(strand, [this, self] { readNow(); });
        owner.afterReceive(total);
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      --turn;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The peer closed the link (0) or it failed: what came before was
    // handled, the end is reported.
    failAndReport();
    return;
  }
  waitReadable();
  if (total > 0) owner.afterReceive(total);
}

bool StreamLink::State::handOver(char* data, std::size_t bytes, std::size_t total) {
  owner.onReceived(data, bytes);
  // Closed meanwhile, by the owner or by a close() from another thread,
  // which counts on this read to report it: no wait follows to do so.
  if (!isOpen()) {
    failAndReport();
    return false;
  }
  if (parkIfPaused()) {
    owner.afterReceive(total);
    return false;
  }
  return true;
}

bool StreamLink::State::parkIfPaused() {
  if (readPaused.load() == 0) return false;
  readParked = true;
  return true;
}

void StreamLink::State::waitReadable() {
  auto self = owner.holdOwner();
  socket.async_receive(boost::asio::buffer(wakeBuffer.data(), kWakeReadSize),
                       boost::asio::bind_executor(strand, [this, self](const boost::system::error_code& error,
                                                                       std::size_t bytes) {
                         onWakeRead(error, bytes);
                       }));
}

void StreamLink::State::onWakeRead(const boost::system::error_code& error, std::size_t bytes) {
  // Closing the socket ends the read with an error, and the peer's close
  // ends it with the end of the stream: either is reported as a failed read.
  if (error || bytes == 0) {
    failAndReport();
    return;
  }
  link.touch();
  wakeHeld = bytes;
  handleWake();
}

void StreamLink::State::handleWake() {
  if (!isOpen()) {
    failAndReport();
    return;
  }
  if (parkIfPaused()) return;
  const std::size_t bytes = wakeHeld;
  wakeHeld = 0;
  if (!handOver(wakeBuffer.data(), bytes, bytes)) return;
  if (bytes == kWakeReadSize) {
    // More may wait: the bulk reads take it.
    readNow(bytes);
    return;
  }
  waitReadable();
  owner.afterReceive(bytes);
}

void StreamLink::State::enqueue(Outgoing item) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (closing) return;
    // A peer that does not read would have everything sent to it pile up
    // here. One frame is always taken while nothing waits, however large:
    // the cap bounds what piles up, not what a frame may be.
    const uint64_t limit = serverLink.load(std::memory_order_relaxed) ? gServerSendLimit.load()
                                                                      : gClientSendLimit.load();
    const uint64_t waiting = queued.load() + outstanding.load();
    if (limit > 0 && waiting > 0 && waiting + item.bytes.size() > limit && !item.closeAfter) {
      closing = true;
      overflow(static_cast<std::size_t>(waiting), item.bytes.size());
      return;
    }
    closing = item.closeAfter;
    queued.fetch_add(item.bytes.size());
    sendQueue.push_back(std::move(item));
    if (writeBusy) return;
    writeBusy = true;
  }
  boost::asio::io_context* here = WexUtils::IOManager::currentIoService();
  if (!here && tWriteBatches == 0) {
    writeQueue();
    return;
  }
  const bool first = tPendingWrites.empty();
  tPendingWrites.push_back(PendingWrite{owner.holdOwner(), this});
  // An open batch writes when it closes.
  if (!first || tWriteBatches > 0) return;
  boost::asio::post(*here, [] { writePending(); });
}

void StreamLink::State::overflow(std::size_t waiting, std::size_t adding) {
  // Under queueMutex: the log line and the end go to the strand.
  auto self = owner.holdOwner();
  boost::asio::post(strand, [this, self, waiting, adding] {
    utils.writeLog(WexUtils::WARN,
                   "StreamLink: %1% bytes wait unsent to %2% (%3%), %4% more refused; the link ends",
                   static_cast<uint64_t>(waiting), link.ip(), id, static_cast<uint64_t>(adding));
    readParked = false;
    failAndReport();
  });
}

std::size_t StreamLink::State::withdraw(uint64_t tag) {
  std::lock_guard<std::mutex> lock(queueMutex);
  std::size_t taken = 0;
  uint64_t bytes = 0;
  for (auto it = sendQueue.begin(); it != sendQueue.end();) {
    if (it->tag == tag) {
      bytes += it->bytes.size();
      ++taken;
      it = sendQueue.erase(it);
    } else {
      ++it;
    }
  }
  queued.fetch_sub(bytes);
  return taken;
}

void StreamLink::State::dropQueue() {
  std::deque<Outgoing> gone;
  std::vector<DrainWatch> watches;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    closing = true;
    watches.swap(drainWatches);
    drainWatched = false;
    uint64_t bytes = 0;
    for (const Outgoing& item : sendQueue) bytes += item.bytes.size();
    queued.fetch_sub(bytes);
    gone.swap(sendQueue);
  }
}

void StreamLink::State::writeQueue() {
  for (int batch = 0; batch < kBatchesPerTurn; ++batch) {
    inFlight.clear();
    inFlightBytes = 0;
    closeAfterBatch = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (sendQueue.empty()) {
        writeBusy = false;
        return;
      }
      // Under load a link would otherwise pay one system call per item.
      while (!sendQueue.empty() && inFlight.size() < kMaxBatchItems &&
             (inFlight.empty() || inFlightBytes < kMaxBatchBytes)) {
        Outgoing& next = sendQueue.front();
        inFlightBytes += next.bytes.size();
        inFlight.push_back(std::move(next.bytes));
        const bool closeAfter = next.closeAfter;
        sendQueue.pop_front();
        if (closeAfter) {
          closeAfterBatch = true;
          break;
        }
      }
    }
    link.touch();
    outstanding.fetch_add(inFlightBytes);
    // Counted in the write before they leave the queue's count, so a reader
    // of both never misses them.
    queued.fetch_sub(inFlightBytes);
    const std::size_t written = writeNow();
    outstanding.fetch_sub(written);
    if (drainWatched.load(std::memory_order_relaxed)) checkDrain();
    if (written < inFlightBytes) {
      auto self = owner.holdOwner();
      strand.dispatch([this, self, written] { startAsyncWrite(written); });
      return;
    }
    if (batchNeedsStrand() && !strand.running_in_this_thread()) {
      auto self = owner.holdOwner();
      strand.dispatch([this, self] {
        batchDone();
        if (!closeAfterBatch) writeQueue();
      });
      return;
    }
    batchDone();
    if (closeAfterBatch) return;
  }
  auto self = owner.holdOwner();
  boost::asio::post(strand, [this, self] { writeQueue(); });
}

std::size_t StreamLink::State::writeNow() {
  std::lock_guard<std::mutex> lock(socketMutex);
  if (!socket.is_open()) return 0;
  const int fd = socket.native_handle();
  std::array<iovec, kMaxBatchItems> pieces;
  std::size_t done = 0;
  while (done < inFlightBytes) {
    std::size_t count = 0;
    forEachPiece(done, [&](const char* data, std::size_t size) {
      pieces[count++] = iovec{const_cast<char*>(data), size};
    });
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void StreamLink::State::startAsyncWrite(std::size_t offset) {
  asyncOffset = offset;
  std::vector<boost::asio::const_buffer> buffers;
  buffers.reserve(inFlight.size());
  forEachPiece(offset, [&](const char* data, std::size_t size) { buffers.emplace_back(data, size); });
  auto self = owner.holdOwner();
  boost::asio::async_write(
      socket, buffers,
      boost::asio::bind_executor(strand, [this, self](const boost::system::error_code& error,
                                                      std::size_t written) {
        handleSend(error, written);
      }));
}

void StreamLink::State::handleSend(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    // The writer role stays taken: the link is dead and its owner drops it.
    // Nothing of the write waits any more.
    outstanding.fetch_sub(inFlightBytes - asyncOffset);
    failAndReport();
    return;
  }
  outstanding.fetch_sub(bytes);
  if (drainWatched.load(std::memory_order_relaxed)) checkDrain();
  batchDone();
  if (!closeAfterBatch) writeQueue();
}

void StreamLink::State::checkDrain() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    const uint64_t unsent = queued.load() + outstanding.load();
    for (auto it = drainWatches.begin(); it != drainWatches.end();) {
      if (unsent >= it->mark) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->call));
      it = drainWatches.erase(it);
    }
    drainWatched = !drainWatches.empty();
  }
  if (due.empty()) return;
  auto self = owner.holdOwner();
  for (auto& call : due) boost::asio::post(io, [self, call = std::move(call)] { call(); });
}

void StreamLink::State::batchDone() {
  if (owner.wantsAfterSend())
    for (const std::string& item : inFlight) owner.afterSend(item.size());
  if (!closeAfterBatch) return;
  // The writer role stays taken: nothing more is written on this link.
  failAndReport();
}

void StreamLink::State::idleCheck() {
  // A closed socket ends the chain, so no timer outlives the link.
  if (!isOpen()) return;
  const int64_t period = gIdleCheckPeriodMs.load();
  if (nowMs() - lastActivityMs.load() < period) {
    idleTimer.expires_after(std::chrono::milliseconds(period));
    auto self = owner.holdOwner();
    idleTimer.async_wait(boost::asio::bind_executor(
        strand, [this, self](const boost::system::error_code&) { idleCheck(); }));
    return;
  }
  failAndReport();
  utils.writeLog(WexUtils::DEBUG, "CCL TimeOut CurTime %d", static_cast<int64_t>(std::time(nullptr)));
}

void StreamLink::State::markClosed() {
  if (!closed.exchange(true)) owner.closing();
}

void StreamLink::State::closeSocket() {
  markClosed();
  std::lock_guard<std::mutex> lock(socketMutex);
  if (socket.is_open()) {
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
}

void StreamLink::State::stopTimer() {
  idleTimer.expires_at(boost::asio::steady_timer::time_point::max());
  idleTimer.cancel();
}

void StreamLink::State::reportException() {
  // A read and a write may both see the end, and a close may be reported
  // by a failed wait as well as by its closer.
  if (reported.exchange(true)) return;
  auto self = owner.holdOwner();
  owner.whenHandled([this, self] { callExceptionCallBack(); });
}

void StreamLink::State::callExceptionCallBack() {
  ExceptionCallBack callback;
  std::string user, session, connection;
  {
    std::lock_guard<std::mutex> lock(propsMutex);
    callback = exceptionCallBack;
    user = userID;
    session = sessionType;
    connection = connectionType;
  }
  if (callback) callback(user, session, connection, id);
}

// ---- StreamLink::WriteBatch ----------------------------------------------------

StreamLink::WriteBatch::WriteBatch() { ++tWriteBatches; }

StreamLink::WriteBatch::~WriteBatch() {
  if (--tWriteBatches == 0) writePending();
}

// ---- StreamLink ------------------------------------------------------------------

StreamLink::StreamLink(Owner& owner, boost::asio::io_context& ioService, const std::string& id)
    : s_(std::make_unique<State>(*this, owner, ioService, id)) {}

StreamLink::~StreamLink() = default;

boost::asio::ip::tcp::socket& StreamLink::socket() { return s_->socket; }
boost::asio::io_context::strand& StreamLink::strand() { return s_->strand; }
boost::asio::io_context& StreamLink::ioService() { return s_->io; }

void StreamLink::markConnected() {
  boost::system::error_code ec;
  // Frames are small requests and answers that someone waits for: Nagle's
  // algorithm would hold one back until the one before it was acknowledged.
  s_->socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  auto peer = s_->socket.remote_endpoint(ec);
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  s_->peerKnown = !ec;
  if (!ec) s_->peer = peer;
  s_->closed = false;
}

void StreamLink::startReceive() {
  touch();
  auto self = s_->owner.holdOwner();
  State* s = s_.get();
  s->strand.dispatch([s, self] { s->readNow(); });
}

void StreamLink::handleTimeout() {
  auto self = s_->owner.holdOwner();
  State* s = s_.get();
  s->strand.dispatch([s, self] { s->idleCheck(); });
}

void StreamLink::send(std::string bytes, uint64_t tag) {
  s_->enqueue(Outgoing{std::move(bytes), false, tag});
}

void StreamLink::sendAndClose(std::string bytes) { s_->enqueue(Outgoing{std::move(bytes), true}); }

std::size_t StreamLink::withdraw(uint64_t tag) { return tag == 0 ? 0 : s_->withdraw(tag); }

void StreamLink::close() {
  s_->markClosed();
  auto self = s_->owner.holdOwner();
  State* s = s_.get();
  s->strand.dispatch([s, self] {
    s->closeSocket();
    // A parked link has no read pending whose failure would report it.
    if (s->readParked) {
      s->readParked = false;
      s->failAndReport();
    }
  });
}

void StreamLink::closeSocket() { s_->closeSocket(); }

void StreamLink::fail() { s_->failAndReport(); }

void StreamLink::pauseReading(PauseReason reason) { s_->readPaused.fetch_or(reason); }

unsigned StreamLink::pausedFor() const { return s_->readPaused.load(); }

void StreamLink::resumeReading(PauseReason reason) {
  const unsigned before = s_->readPaused.fetch_and(~static_cast<unsigned>(reason));
  if ((before & reason) == 0 || (before & ~static_cast<unsigned>(reason)) != 0) return;
  auto self = s_->owner.holdOwner();
  State* s = s_.get();
  // Posted, never run here: the caller may hold locks the reads' handlers take.
  boost::asio::post(s->strand, [s, self] {
    if (!s->readParked || s->readPaused.load() != 0) return;
    s->readParked = false;
    s->readNow();
  });
}

void StreamLink::setServerLink(bool serverLink) { s_->serverLink = serverLink; }

bool StreamLink::isClosed() const { return s_->closed.load(); }

bool StreamLink::IsOverTime() const {
  return nowMs() - s_->lastActivityMs.load() >= gIdleCheckPeriodMs.load();
}

void StreamLink::touch() {
  // The reading thread and the writers of a busy link touch it many times a
  // millisecond: a store only when the time moved keeps them from taking
  // the line from each other at every frame.
  const int64_t now = nowMs();
  if (s_->lastActivityMs.load(std::memory_order_relaxed) != now)
    s_->lastActivityMs.store(now, std::memory_order_relaxed);
}

const std::string& StreamLink::id() const { return s_->id; }

std::string StreamLink::userID() const {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  return s_->userID;
}

std::string StreamLink::sessionType() const {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  return s_->sessionType;
}

std::string StreamLink::connectionType() const {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  return s_->connectionType;
}

std::string StreamLink::ServerName() const {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  return s_->serverName;
}

void StreamLink::setConnectionProps(const std::string& userID, const std::string& sessionType,
                                    const std::string& connectionType,
                                    const std::string& serverName) {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  s_->userID = userID;
  s_->sessionType = sessionType;
  s_->connectionType = connectionType;
  s_->serverName = serverName;
}

void StreamLink::setExceptionCallBack(const ExceptionCallBack& callback) {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  s_->exceptionCallBack = callback;
}

std::string StreamLink::ip() const {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  if (s_->closed || !s_->peerKnown) return "0.0.0.0";
  return s_->peer.address().to_string();
}

uint16_t StreamLink::port() const {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  if (s_->closed || !s_->peerKnown) return 0;
  return s_->peer.port();
}

bool StreamLink::isIpv6() const {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  return !s_->closed && s_->peerKnown && s_->peer.address().is_v6();
}

bool StreamLink::isMulticast() const {
  std::lock_guard<std::mutex> lock(s_->propsMutex);
  return !s_->closed && s_->peerKnown && s_->peer.address().is_multicast();
}

void StreamLink::whenUnsentBelow(uint64_t mark, std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(s_->queueMutex);
    if (s_->closing || s_->closed) return;
    s_->drainWatches.push_back(State::DrainWatch{mark, std::move(call)});
    s_->drainWatched = true;
  }
  // Below the mark already, or a write that completed meanwhile saw no watch.
  s_->checkDrain();
}

std::size_t StreamLink::drainWatches() const {
  std::lock_guard<std::mutex> lock(s_->queueMutex);
  return s_->drainWatches.size();
}

const std::atomic<uint64_t>& StreamLink::outStandingBufferSize() const { return s_->outstanding; }

uint64_t StreamLink::unsentBytes() const {
  // Read queued first: an item leaves the queue's count only after the
  // write's count grew by it, so it is never missed in between.
  const uint64_t queued = s_->queued.load();
  return queued + s_->outstanding.load();
}

void StreamLink::setSendLimits(uint64_t clientBytes, uint64_t serverBytes) {
  gClientSendLimit = clientBytes;
  gServerSendLimit = serverBytes;
}

uint64_t StreamLink::sendLimit() const {
  return s_->serverLink.load() ? gServerSendLimit.load() : gClientSendLimit.load();
}

void StreamLink::setIdleCheckPeriod(std::chrono::milliseconds period) {
  gIdleCheckPeriodMs = period.count() > 0 ? period.count() : 1;
}

std::chrono::milliseconds StreamLink::idleCheckPeriod() {
  return std::chrono::milliseconds(gIdleCheckPeriodMs.load());
}

}  // namespace WexNetIO
}  // namespace TorvikServer
