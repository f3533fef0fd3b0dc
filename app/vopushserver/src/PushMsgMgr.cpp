/*
 * Keeps notifications in one bounded queue per certificate folder and sends them in timed batches.
 * PushMsg picks a queue by key and appends; the queue's timer runs OnTimer on a strand, which
 * posts a run to the shared sender pool, and the next wait is armed after that run, so a queue
 * never has two at once. A mutex guards each queue's list and drop count. The map of queues has no
 * lock, so AddItem calls must be over before requests arrive.
 */
#include "PushMsgMgr.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "IosPushMsg.h"
#include "PushCerts.h"
#include "PushServerConfig.h"
#include "common/WorkerPool.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoPushServer {

namespace {

// One thread per queue that runs at the same time, up to this many.
constexpr std::size_t kSenderThreads = 8;
// Runs waiting for a sender: each queue has at most one at a time.
constexpr std::size_t kSenderBacklog = 100000;

// Goes into each payload; Send refuses an empty caption.
const char* kActionCaption = "open";

}  // namespace

// The pool is held by reference and must outlive the item. No timer runs before start().
PushMsgItem::PushMsgItem(boost::asio::io_context& io, std::string tenant, std::string bundleId,
                         WexCommon::WorkerPool& senders)
    : timer_(io),
      strand_(io),
      senders_(senders),
      tenant_(std::move(tenant)),
      bundleId_(std::move(bundleId)) {}

PushMsgItem::~PushMsgItem() = default;

// Kept out of the constructor because wait() calls shared_from_this, which needs a shared_ptr that
// already owns the item.
void PushMsgItem::start() { wait(); }

void PushMsgItem::cancel() { timer_.cancel(); }

void PushMsgItem::wait() {
  timer_.expires_after(PushServerConfig::instance().queuePeriod);
  // The pending wait holds the queue.
  auto self = shared_from_this();
  // Bound to the strand, so the queue's timer handlers do not overlap. A cancelled wait arrives
  // with an error: nothing is armed again and the handler's hold on the queue ends.
  timer_.async_wait(boost::asio::bind_executor(strand_, [self](const boost::system::error_code& e) {
    if (!e) self->OnTimer();
  }));
}

void PushMsgItem::Push(PushMsgRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // At the limit one record leaves for each that comes, so the length stays at kQueueLimit and the
  // newest survive.
  if (list_.size() >= PushServerConfig::kQueueLimit) {
    list_.pop_front();
    ++dropped_;
  }
  list_.push_back(std::move(record));
}

// The lock covers one record at a time, so Push never waits for a network write.
bool PushMsgItem::Pop(PushMsgRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (list_.empty()) return false;
  record = std::move(list_.front());
  list_.pop_front();
  return true;
}

std::size_t PushMsgItem::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.size();
}

void PushMsgItem::OnTimer() {
  std::size_t dropped = 0;
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the count and resets it in one locked step; a drop that happens later is reported by
    // the next run. The log is written after the lock is released.
    std::swap(dropped, dropped_);
    waiting = list_.size();
  }
  if (dropped > 0)
    WexUtils::Utils::instance().writeLog(
        WexUtils::WARN, "PushMsgItem::OnTimer: queue %1% was full; %2% notifications were dropped",
        PushMsgMgr::QueueKey(tenant_, bundleId_), dropped);
  // An empty queue just waits again, without opening a connection.
  if (waiting == 0) {
    wait();
    return;
  }
  // The connection may take its time-outs; the main pool's threads serve
  // requests meanwhile. The next wait starts when the run is over.
  auto self = shared_from_this();
  // If the pool refuses the run, the records stay in the list and the timer is armed here, or the
  // queue would never wake again.
  if (!senders_.post([self] {
        self->send();
        // Goes back to the strand because the timer must not be touched from a sender thread at
        // the same time as from a handler.
        boost::asio::post(self->strand_, [self] { self->wait(); });
      }))
    wait();
}

void PushMsgItem::send() {
  IosPushMsg& push = IosPushMsg::instance();
  SSL_ConnectionPtr connection = push.Connect(tenant_, bundleId_);
  // Nothing has been popped yet, so the records wait for the next period's attempt.
  if (!connection) return;
  PushMsgRecord record;
  // The limit is tested before Pop; the other way round, a record would be taken at the end of a
  // full run and never sent. A popped record is not put back, whatever Send returns.
  for (std::size_t i = 0; i < PushServerConfig::kRunSize && Pop(record); ++i)
    push.Send(connection, record.token, record.alert, record.badge, kActionCaption);
  push.Close(connection);
}

PushMsgMgr& PushMsgMgr::instance() {
  static PushMsgMgr mgr;
  return mgr;
}

// Defined here, where WorkerPool is a complete type, as the unique_ptr member needs for deletion.
PushMsgMgr::PushMsgMgr() = default;
PushMsgMgr::~PushMsgMgr() = default;

// Tenant "ab1" with "com.app" gives "AB1:com.app". The other keys contain a colon, so none can
// equal "CERTS".
std::string PushMsgMgr::QueueKey(const std::string& tenant, const std::string& bundleId) {
  if (tenant.empty() && bundleId.empty()) return "CERTS";
  return TenantFolderName(tenant) + ":" + bundleId;
}

void PushMsgMgr::AddItem(const std::string& tenant, const std::string& bundleId) {
  const std::string key = QueueKey(tenant, bundleId);
  // The first folder wins: replacing it would leave a started queue outside the map. Folders "ab1"
  // and "AB1" with the same bundle id meet here.
  if (items_.count(key) != 0) {
    WexUtils::Utils::instance().writeLog(
        WexUtils::WARN, "PushMsgMgr::AddItem: %1%/%2% has no queue: queue %3% serves another folder",
        tenant, bundleId, key);
    return;
  }
  // Made with the first queue, so a server without queues starts no sender threads.
  if (!senders_)
    senders_ = std::make_unique<WexCommon::WorkerPool>("PushSenders", kSenderThreads, kSenderBacklog);
  auto item = std::make_shared<PushMsgItem>(WexUtils::Utils::instance().ioService(), tenant,
                                            bundleId, *senders_);
  items_[key] = item;
  item->start();
}

void PushMsgMgr::PushMsg(const std::string& tenant, const std::string& bundleId,
                         const std::string& token, const std::string& alert, int32_t badge) {
  // Uses find and never inserts, which lets several threads look up at once without a lock.
  auto it = items_.find(QueueKey(tenant, bundleId));
  if (it == items_.end()) it = items_.find("CERTS");
  if (it == items_.end()) return;
  it->second->Push(PushMsgRecord{token, alert, badge});
}

std::shared_ptr<PushMsgItem> PushMsgMgr::item(const std::string& key) const {
  const auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

void PushMsgMgr::stop() {
  // The senders go first, since a run that ended after the cancelling would post a new wait.
  if (senders_) senders_->stop();
  // The queues' timers belong to the pools' services, which go before this
  // process-wide manager does.
  for (auto& item : items_) item.second->cancel();
  items_.clear();
}

}  // namespace VoPushServer
}  // namespace TorvikServer
