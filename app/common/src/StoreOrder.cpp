// The order rules of the stage's answers: each sender's turns, taken at the
// frame's arrival and ended in that order whatever thread handled the frame.
#include "common/StoreOrder.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wexnetio/Frame.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

// The open places of one sender, by number; the first is the one whose work
// may run.
struct Queue {
  struct Place {
    // True: the place is done; false: it stays first, and the later places
    // wait, until its turn's next work ends it.
    std::function<bool()> run;
    bool running = false;
  };
  std::mutex mutex;
  uint64_t next = 0;
  std::map<uint64_t, Place> open;
};

using QueuePtr = std::shared_ptr<Queue>;

// The queues of the senders with open places; a queue goes once its last
// place is done and no turn refers to it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<Queue>> queues;
  std::size_t sweepAt = 1024;

  QueuePtr queueOf(const std::string& sender) {
    std::lock_guard<std::mutex> hold(mutex);
    QueuePtr q = queues[sender].lock();
    if (!q) {
      q = std::make_shared<Queue>();
      queues[sender] = q;
    }
    if (queues.size() >= sweepAt) {
      for (auto it = queues.begin(); it != queues.end();) it = it->second.expired() ? queues.erase(it) : std::next(it);
      sweepAt = std::max<std::size_t>(1024, queues.size() * 2);
    }
    return q;
  }
};

Registry& registry() {
  // Never destroyed: turns may end on pool threads while statics go away.
  static Registry* const r = new Registry();
  return *r;
}

// Ends the place, then runs the work of the places that became first, in
// their order, each on this thread once the one before it ended.
void endPlace(const QueuePtr& q, uint64_t number) {
  std::unique_lock<std::mutex> hold(q->mutex);
  q->open.erase(number);
  while (!q->open.empty()) {
    auto first = q->open.begin();
    if (!first->second.run || first->second.running) return;
    first->second.running = true;
    std::function<bool()> run = std::move(first->second.run);
    first->second.run = nullptr;
    const uint64_t at = first->first;
    hold.unlock();
    bool done = true;
    try {
      done = run();
    } catch (...) {
    }
    // Let go before the lock: the work may hold the last of its turn.
    run = nullptr;
    hold.lock();
    if (!done) {
      q->open[at].running = false;
      return;
    }
    q->open.erase(at);
  }
}

std::set<uint16_t> gCommands;  // set at start-up, then only read
StoreOrder::SenderOf gSenderOf;

}  // namespace

class StoreOrder::Turn {
 public:
  Turn(QueuePtr queue, uint64_t number) : queue_(std::move(queue)), number_(number) {}
  // Dropped with its place idle (no work ran at it, or the last kept it):
  // given back.
  ~Turn() { giveBack(); }

  // Ends the place if it is idle; work waiting at it, or running, ends it
  // itself.
  void giveBack() {
    {
      std::lock_guard<std::mutex> hold(queue_->mutex);
      const auto found = queue_->open.find(number_);
      if (found == queue_->open.end() || found->second.run || found->second.running) return;
    }
    endPlace(queue_, number_);
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  bool before(const Turn& other) const { return queue_ == other.queue_ && number_ < other.number_; }

  // The work returns whether the place is done.
  void whenFirst(std::function<bool()> run) {
    {
      std::lock_guard<std::mutex> hold(queue_->mutex);
      Queue::Place& place = queue_->open[number_];
      if (queue_->open.begin()->first != number_) {
        place.run = std::move(run);
        return;
      }
      place.running = true;
    }
    bool done = true;
    try {
      done = run();
    } catch (...) {
    }
    if (done) {
      endPlace(queue_, number_);
      return;
    }
    std::lock_guard<std::mutex> hold(queue_->mutex);
    queue_->open[number_].running = false;
  }

 private:
  const QueuePtr queue_;
  const uint64_t number_;
};

StoreOrder::TurnPtr StoreOrder::Take(const std::string& sender) {
  // Ids and tenants compare without case, as the tables do.
  std::string name = sender;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  QueuePtr q = registry().queueOf(name);
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> hold(q->mutex);
    number = q->next++;
    q->open[number];
  }
  return std::make_shared<Turn>(std::move(q), number);
}

void StoreOrder::WhenFirst(const TurnPtr& turn, std::function<void()> run) {
  if (turn)
    turn->whenFirst([run = std::move(run)] {
      run();
      return true;
    });
  else
    run();
}

void StoreOrder::WhenFirstKeeping(const TurnPtr& turn, std::function<bool()> run) {
  if (turn)
    turn->whenFirst(std::move(run));
  else
    run();
}

void StoreOrder::TakeAtArrival(std::set<uint16_t> commands, SenderOf senderOf) {
  gCommands = std::move(commands);
  gSenderOf = std::move(senderOf);
  WexNetIO::NetIO::instance().setArrivalHook([](WexNetIO::RequestBuffer& request) {
    if (!gCommands.count(request.command_) || !gSenderOf) return;
    request.arrival_ = Take(gSenderOf(request));
  });
}

StoreOrder::TurnPtr StoreOrder::Of(WexNetIO::RequestBuffer& request, const std::string& sender) {
  // Taken once: a handler that submits twice for one frame keeps the order
  // of its submits after the first.
  if (request.arrival_) {
    TurnPtr taken = std::static_pointer_cast<Turn>(std::move(request.arrival_));
    request.arrival_.reset();
    return taken;
  }
  return Take(sender);
}

void StoreOrder::GiveUp(const TurnPtr& turn) {
  if (turn) turn->giveBack();
}

bool StoreOrder::Before(const TurnPtr& a, const TurnPtr& b) { return a && b && a->before(*b); }

std::size_t StoreOrder::OpenSenders() {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mutex);
  std::size_t open = 0;
  for (const auto& q : r.queues)
    if (QueuePtr live = q.second.lock()) {
      std::lock_guard<std::mutex> inner(live->mutex);
      if (!live->open.empty()) ++open;
    }
  return open;
}

}  // namespace WexCommon
}  // namespace TorvikServer
