#include "HandlerTable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <map>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "wexnetio/KeyedShare.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/IOManager.h"
#include "wexutils/ThrottledReport.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

using Table = std::map<uint16_t, HandlerTable::Entry>;

Table& table(HandlerType type) {
  // Never destroyed: pool threads may still dispatch while statics go away.
  static Table* const tables = new Table[2];
  return tables[type == kHandlerTypeActive ? 1 : 0];
}

std::atomic<bool> gBlockingByDefault{false};

void answerFailure(const RequestBufferPtr& request, HandlerType type) {
  // A frame on a link this server opened is a peer's reply or notice: an
  // answer to it would reach the peer as a request of its own.
  if (type == kHandlerTypeActive || !request->connection_) return;
  auto reply = std::make_shared<ResponseBuffer>();
  reply->command_ = request->command_;
  reply->sequence_ = request->sequence_;
  reply->flag_ = 1;
  reply->params_.push_back("501");
  request->connection_->sendBundleMessage(reply);
}

void reportFailure(const RequestBufferPtr& request, HandlerType type, const std::string& what) {
  WexUtils::Utils::instance().writeLog(WexUtils::ERROR,
                                       "HandlerTable::run: command %1% ended in an exception: %2%",
                                       request->command_, what);
  try {
    answerFailure(request, type);
  } catch (...) {
  }
}

// Set at start-up before any frame is read, then only read.
PartitionKey gPartitionKey;
PartitionStalled gPartitionStalled;

KeyedShare& asyncShare() {
  // Never destroyed, like the tables: pool threads may still end jobs.
  static KeyedShare* const share = new KeyedShare(
      [](KeyedShare::Job job) { boost::asio::post(WexUtils::Utils::instance().AsyncIoService(), std::move(job)); },
      [](const std::string& key) { return gPartitionStalled && gPartitionStalled(key); },
      [](std::size_t spare) { WexUtils::IOManager::instance().setAsyncSpareThreads(spare); });
  return *share;
}

// How often the share asks which tenants are stalled: well inside the
// database pools' stall period, so a hung tenant is held to one thread soon
// after its statements outstay it.
constexpr std::chrono::milliseconds kRefreshPeriod{200};

// Runs KeyedShare::refresh on the edge manager's thread of its own, which
// no handler can hold up. Never destroyed.
class ShareRefresh {
 public:
  static void start() {
    static ShareRefresh* const refresh = new ShareRefresh();
    refresh->arm();
  }

 private:
  ShareRefresh() : timer_(WexUtils::IOManager::instance().timerIoService()) {}
  void arm() {
    timer_.expires_after(kRefreshPeriod);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      asyncShare().refresh();
      arm();
    });
  }
  boost::asio::steady_timer timer_;
};

// Refusals since the last WARN, which goes at most every 10 s.
WexUtils::ThrottledReport gRefusals;

void reportRefusal(const std::string& key, uint16_t command, HandlerTable::Refusal why) {
  uint64_t count = 0;
  if (!gRefusals.count(count)) return;
  auto& utils = WexUtils::Utils::instance();
  if (why == HandlerTable::Refusal::kOwnerFull) {
    utils.writeLog(WexUtils::WARN,
                   "HandlerTable: frames come to one endpoint faster than their handlers run and as many wait; "
                   "command %1% refused, %2% frame(s) in all since the last report",
                   command, count);
    return;
  }
  utils.writeLog(WexUtils::WARN,
                 "HandlerTable: %1% hold their whole share of the handler threads and as many %2% wait; command "
                 "%3% answered 501, %4% request(s) in all since the last report",
                 key.empty()                ? std::string("the requests of no tenant")
                 : isNoTenantLane(key) ? "the requests of " + key.substr(1)
                                       : key,
                 why == HandlerTable::Refusal::kBytesFull ? "request bytes" : "requests", command, count);
}

}  // namespace

bool HandlerTable::insert(uint16_t command, const RequestHandler& handler, HandlerType type,
                          HandlerExecution execution, const RequestHandler& refusal) {
  if (execution == kHandlerDefault)
    execution = gBlockingByDefault.load() ? kHandlerBlocking : kHandlerInline;
  return table(type).emplace(command, Entry{handler, execution, refusal}).second;
}

const HandlerTable::Entry* HandlerTable::find(HandlerType type, uint16_t command) {
  const Table& t = table(type);
  auto it = t.find(command);
  if (it != t.end() && it->second.handler) return &it->second;
  it = t.find(0);
  if (it != t.end() && it->second.handler) return &it->second;
  return nullptr;
}

void HandlerTable::setBlockingByDefault(bool blocking) { gBlockingByDefault = blocking; }

void HandlerTable::setPartitions(PartitionKey key, const PartitionLimits& limits, PartitionStalled stalled) {
  const uint64_t threads = WexUtils::IOManager::instance().asyncThreadNumber();
  KeyedShare::Limits l;
  l.share = static_cast<std::size_t>(threads * std::min(limits.sharePercent, 100u) / 100);
  l.waitJobs = limits.waitJobs;
  l.waitBytes = limits.waitBytes;
  l.keylessJobs = limits.keylessJobs;
  l.keylessBytes = limits.keylessBytes;
  // Its sender has been answered 929 by then: its answer would reach nobody.
  l.maxWait = edgePeriods().requestTimeOut;
  // A quarter more threads run the pool for tenants holding few: two
  // tenants at their shares (two hung ones, before their hang is told) fill
  // no more than the pool's own threads, and the shares keep every thread
  // they had.
  const std::size_t reserve = std::max<std::size_t>(1, static_cast<std::size_t>(threads) / 4);
  WexUtils::IOManager::instance().setAsyncReserveThreads(reserve);
  l.threads = static_cast<std::size_t>(threads) + reserve;
  l.reserve = reserve;
  // The I/O manager makes no more spares than the pool's own threads.
  l.maxSpare = static_cast<std::size_t>(threads);
  asyncShare().setLimits(l);
  gPartitionStalled = std::move(stalled);
  gPartitionKey = std::move(key);
  ShareRefresh::start();
}

std::string HandlerTable::partitionOf(const RequestBuffer& request) {
  return gPartitionKey ? gPartitionKey(request) : std::string();
}

bool HandlerTable::partitioned() { return static_cast<bool>(gPartitionKey); }

std::size_t HandlerTable::requestBytes(const RequestBuffer& request) {
  // The parsed frame and what a queued job adds to it, roughly.
  std::size_t bytes = sizeof(RequestBuffer) + 128 + request.content_.size();
  for (const std::string& p : request.params_) bytes += sizeof(std::string) + p.size();
  for (const auto& h : request.headers_) bytes += 64 + h.first.size() + h.second.size();
  return bytes;
}

bool HandlerTable::postPartitionJob(const std::string& key, std::function<void()> job, std::size_t bytes,
                                    std::function<void()> dropped) {
  if (!partitioned()) {
    boost::asio::post(WexUtils::Utils::instance().AsyncIoService(), std::move(job));
    return true;
  }
  return asyncShare().submit(key, std::move(job), std::move(dropped), bytes) == KeyedShare::Outcome::kTaken;
}

void HandlerTable::refuse(const Entry& entry, const RequestBufferPtr& request, HandlerType type,
                          const std::string& key, Refusal why) {
  reportRefusal(key, request->command_, why);
  try {
    if (entry.refusal) entry.refusal(request);
    else answerFailure(request, type);
  } catch (...) {
  }
}

namespace {
// Set at start-up before any frame is read, then only read.
std::function<void(RequestBuffer&)> gArrivalHook;
}  // namespace

void HandlerTable::setArrivalHook(std::function<void(RequestBuffer&)> hook) { gArrivalHook = std::move(hook); }

void HandlerTable::arrived(RequestBuffer& request) {
  if (!gArrivalHook) return;
  try {
    gArrivalHook(request);
  } catch (...) {
    // The frame goes on without its place: its answer keeps no order.
  }
}

void HandlerTable::run(const Entry& entry, const RequestBufferPtr& request, HandlerType type) {
  try {
    entry.handler(request);
  } catch (const std::exception& e) {
    reportFailure(request, type, e.what());
  } catch (...) {
    reportFailure(request, type, "unknown");
  }
}

HandlerTable::BlockingQueue::BlockingQueue(std::size_t limit) : limit_(limit) {}

HandlerTable::BlockingQueue::~BlockingQueue() = default;

bool HandlerTable::BlockingQueue::post(bool strandMode, std::function<void()> job, std::shared_ptr<void> hold,
                                       bool partitioned, const std::string& key, std::size_t bytes,
                                       Refusal& why) {
  boost::asio::io_context& async = WexUtils::Utils::instance().AsyncIoService();
  const int queued = ++queued_;
  if (limit_ > 0 && queued > static_cast<int>(limit_)) {
    jobDone();
    why = Refusal::kOwnerFull;
    return false;
  }
  if (!strandMode && partitioned) {
    // Taken from the lane after the owner ended: nobody is there to answer.
    auto run = [this, hold, job = std::move(job)] {
      if (!ended_.load()) job();
      jobDone();
    };
    auto dropped = [this, hold] { jobDone(); };
    switch (asyncShare().submit(key, std::move(run), std::move(dropped), bytes, this)) {
      case KeyedShare::Outcome::kTaken:
        return true;
      case KeyedShare::Outcome::kBytesFull:
        why = Refusal::kBytesFull;
        break;
      case KeyedShare::Outcome::kJobsFull:
        why = Refusal::kShareFull;
        break;
    }
    jobDone();
    return false;
  }
  auto run = [this, hold = std::move(hold), job = std::move(job)] {
    job();
    jobDone();
  };
  if (!strandMode) {
    boost::asio::post(async, std::move(run));
    return true;
  }
  // Not io_context::strand: those share a fixed set of implementations by
  // address, so two connections' work could wait for each other.
  if (!strand_) strand_ = std::make_unique<Strand>(boost::asio::make_strand(async.get_executor()));
  boost::asio::post(*strand_, std::move(run));
  return true;
}

void HandlerTable::BlockingQueue::dropWaiting() {
  ended_ = true;
  asyncShare().drop(this);
}

void HandlerTable::BlockingQueue::jobDone() {
  // Most jobs find nobody waiting for the queue to empty: no lock for them.
  // whenIdle raises waiting_ before it looks at the count, so a job that
  // empties the queue after that look sees it raised.
  if (queued_.fetch_sub(1) != 1 || !waiting_.load()) return;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    if (queued_.load() > 0) return;  // a new job came: its end runs them
    due.swap(whenIdle_);
    waiting_ = false;
  }
  for (auto& call : due) call();
}

void HandlerTable::BlockingQueue::whenIdle(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(idleMutex_);
    waiting_ = true;
    if (queued_.load() > 0) {
      whenIdle_.push_back(std::move(call));
      return;
    }
    waiting_ = !whenIdle_.empty();
  }
  call();
}

}  // namespace WexNetIO
}  // namespace TorvikServer
