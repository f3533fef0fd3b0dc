#include "HandlerTable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <map>
#include <string>

#include <boost/asio/post.hpp>

#include "KeyedShare.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/IOManager.h"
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

KeyedShare& asyncShare() {
  // Never destroyed, like the tables: pool threads may still end jobs.
  static KeyedShare* const share = new KeyedShare([](KeyedShare::Job job) {
    boost::asio::post(WexUtils::Utils::instance().AsyncIoService(), std::move(job));
  });
  return *share;
}

// Refusals since the last WARN, which goes at most every
// kRefusalReportSeconds.
constexpr int64_t kRefusalReportSeconds = 10;
std::atomic<uint64_t> gRefused{0};
std::atomic<int64_t> gLastRefusalReport{INT64_MIN};

void reportRefusal(const std::string& key, uint16_t command) {
  ++gRefused;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = gLastRefusalReport.load();
  if (last != INT64_MIN && now - last < kRefusalReportSeconds) return;
  if (!gLastRefusalReport.compare_exchange_strong(last, now)) return;
  WexUtils::Utils::instance().writeLog(
      WexUtils::WARN,
      "HandlerTable: %1% holds its whole share of the handler threads and as many requests wait; command %2% "
      "answered 501, %3% request(s) in all since the last report",
      key, command, gRefused.exchange(0));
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

void HandlerTable::setPartitions(PartitionKey key, unsigned sharePercent, std::size_t waitLimit) {
  const uint64_t threads = WexUtils::IOManager::instance().asyncThreadNumber();
  asyncShare().setLimits(static_cast<std::size_t>(threads * std::min(sharePercent, 100u) / 100), waitLimit);
  gPartitionKey = std::move(key);
}

std::string HandlerTable::partitionOf(const RequestBuffer& request) {
  return gPartitionKey ? gPartitionKey(request) : std::string();
}

void HandlerTable::refuse(const Entry& entry, const RequestBufferPtr& request, HandlerType type,
                          const std::string& key) {
  reportRefusal(key, request->command_);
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

HandlerTable::BlockingQueue::BlockingQueue() = default;

HandlerTable::BlockingQueue::~BlockingQueue() = default;

bool HandlerTable::BlockingQueue::post(bool strandMode, std::function<void()> job, std::shared_ptr<void> hold,
                                       const std::string& key) {
  boost::asio::io_context& async = WexUtils::Utils::instance().AsyncIoService();
  ++queued_;
  auto run = [this, hold = std::move(hold), job = std::move(job)] {
    job();
    jobDone();
  };
  if (!strandMode) {
    if (asyncShare().submit(key, std::move(run))) return true;
    jobDone();
    return false;
  }
  // Not io_context::strand: those share a fixed set of implementations by
  // address, so two connections' work could wait for each other.
  if (!strand_) strand_ = std::make_unique<Strand>(boost::asio::make_strand(async.get_executor()));
  boost::asio::post(*strand_, std::move(run));
  return true;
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
