/*
 * Holds notices as one shared frame plus a receiver each, and lets them out in timed portions.
 * enqueueAll appends under the mutex and onTick takes from the front under the same mutex, so the
 * order of arrival is kept. The timer is armed by start and then again at the end of each tick.
 */
#include "MassSendQueue.h"

#include "MsgSettings.h"
#include "common/SessionMgr.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

MassSendQueue& MassSendQueue::instance() {
  const MsgSettings& s = MsgSettings::instance();
  static MassSendQueue queue(WexUtils::Utils::instance().ioService(), s.massQueueLimit, s.massTick);
  return queue;
}

MassSendQueue::MassSendQueue(boost::asio::io_context& service, std::size_t limit,
                             std::chrono::milliseconds tick)
    : limit_(limit), tick_(tick), timer_(service) {}

MassSendQueue::~MassSendQueue() { timer_.cancel(); }

void MassSendQueue::start() { arm(); }

void MassSendQueue::arm() {
  timer_.expires_after(tick_);
  // A cancelled wait arrives with an error and ends the chain, since only onTick arms the timer
  // again.
  timer_.async_wait([this](const boost::system::error_code& error) {
    if (!error) onTick();
  });
}

bool MassSendQueue::enqueue(const NoticePtr& notice, std::string receiverId, std::string receiverName) {
  return enqueueAll(notice, {{std::move(receiverId), std::move(receiverName)}}) == 1;
}

std::size_t MassSendQueue::enqueueAll(const NoticePtr& notice, Receivers receivers) {
  if (!notice) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t queued = 0;
  for (auto& r : receivers) {
    // Fills what room is left and drops the rest: with a limit of 1000 and 800 waiting, 300
    // receivers give 200 queued.
    if (entries_.size() >= limit_) break;
    entries_.push_back(Entry{notice, std::move(r.first), std::move(r.second)});
    ++queued;
  }
  return queued;
}

void MassSendQueue::onTick() {
  const WexNetIO::TcpConnectionPtr link = WexCommon::SessionMgr::instance().GetConnection("2");
  if (link) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One frame object is filled per notice; the link keeps its own copy.
    auto frame = std::make_shared<WexNetIO::ResponseBuffer>();
    const WexNetIO::ResponseBuffer* filledFrom = nullptr;
    for (std::size_t n = 0; n < kPerTick && !entries_.empty(); ++n) {
      Entry& e = entries_.front();
      // The whole frame is copied only when the notice changes; otherwise just the two receiver
      // headers are overwritten.
      if (filledFrom != e.notice.get()) {
        *frame = *e.notice;
        filledFrom = e.notice.get();
      }
      frame->headers_["_userid_"] = std::move(e.receiverId);
      frame->headers_["_username_"] = std::move(e.receiverName);
      link->sendBundleMessage(frame);
      entries_.pop_front();
    }
  }
  arm();
}

std::size_t MassSendQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
