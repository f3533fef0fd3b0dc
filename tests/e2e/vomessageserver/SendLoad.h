// A closed-loop load of one-to-one messages for the crash and outage tests:
// each sender, a client of the real login server, sends its next message to
// its receiver as soon as the last one was answered, and the load keeps
// every id whose answer was a success (acknowledged) and counts the
// refusals. Ids are "<tag>-<sender>-<n>", so a test can tell what it sent.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FlowRig.h"

namespace msge2e {

class SendLoad {
 public:
  // One sender per pair (sender, receiver), each on its own client. Until
  // fault(), a send waits for its answer as long as storing takes on a busy
  // machine (up to kGiveUp); from fault() on, answerWait from the later of
  // its sending and the fault, after which it counts as unanswered.
  SendLoad(FlowRig& rig, const std::vector<std::pair<std::string, std::string>>& pairs, std::string tag,
           Millis answerWait = Millis(3000))
      : tag_(std::move(tag)), answerWait_(answerWait) {
    for (const auto& p : pairs) senders_.push_back({p.first, p.second, rig.client(p.first, "1")});
  }

  ~SendLoad() { stop(); }

  void start() {
    for (std::size_t i = 0; i < senders_.size(); ++i) threads_.emplace_back([this, i] { run(senders_[i]); });
  }

  // The fault was injected: the sends on their way and the later ones must
  // now be answered within the answer wait.
  void fault() {
    faultAt_.store(Clock::now().time_since_epoch().count());
  }

  // The fault is over (the server is up again): sends wait as long as
  // storing takes again.
  void recovered() { faultAt_.store(0); }

  // Lets every sender finish its message on the way (answered or not).
  void stop() {
    stopping_ = true;
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  std::size_t acknowledged() const { return acknowledged_.load(); }
  std::size_t refused() const { return refused_.load(); }
  std::size_t unanswered() const { return unanswered_.load(); }
  // The acknowledged ids by receiver (user id as sent).
  std::map<std::string, std::set<std::string>> acknowledgedByReceiver() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return byReceiver_;
  }
  // The ids answered 501 (the sender told the message was not kept), by
  // receiver.
  std::map<std::string, std::set<std::string>> refusedByReceiver() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return refusedByReceiver_;
  }
  // The answers' codes other than success, with their counts.
  std::map<std::string, std::size_t> refusals() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return refusals_;
  }

 private:
  struct Sender {
    std::string user, receiver;
    std::unique_ptr<KeepingClient> client;
  };

  void run(Sender& s) {
    uint32_t sequence = 0;
    while (!stopping_) {
      const std::string id = tag_ + "-" + s.user + "-" + std::to_string(++sequence);
      s.client->send(frame(601, {s.receiver + "@T1", "Name " + s.receiver}, {{"MsgType", "0"}, {"MsgID", id}},
                           "load " + id, sequence));
      const Clock::time_point sent = Clock::now();
      RequestPtr answer;
      for (;;) {
        const Clock::rep fault = faultAt_.load();
        const Clock::time_point deadline =
            fault == 0 ? sent + kGiveUp : std::max(sent, Clock::time_point(Clock::duration(fault))) + answerWait_;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        // In slices, so a fault injected meanwhile starts the answer wait.
        const auto slice = std::min<Clock::duration>(deadline - now, Millis(50));
        answer = s.client->next(601, std::chrono::duration_cast<Millis>(slice) + Millis(1),
                                [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
        if (answer) break;
      }
      if (!answer) {
        ++unanswered_;
        continue;
      }
      std::lock_guard<std::mutex> hold(mutex_);
      if (answer->flag_ == 0 && !answer->params_.empty() && answer->params_[0] == id) {
        byReceiver_[s.receiver].insert(id);
        ++acknowledged_;
      } else {
        const std::string code = answer->params_.empty() ? std::string("?") : answer->params_.back();
        ++refusals_[code];
        if (code == "501") refusedByReceiver_[s.receiver].insert(id);
        ++refused_;
      }
    }
  }

  using Clock = std::chrono::steady_clock;
  static constexpr Millis kGiveUp{30000};

  const std::string tag_;
  const Millis answerWait_;
  std::atomic<Clock::rep> faultAt_{0};
  std::vector<Sender> senders_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> acknowledged_{0}, refused_{0}, unanswered_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::set<std::string>> byReceiver_, refusedByReceiver_;
  std::map<std::string, std::size_t> refusals_;
};

// The ids of the notices 800 a 600 brings the client; false when the 600
// was not answered with its count (no link to the message server yet).
inline bool fetchNoticeIds(KeepingClient& c, uint32_t sequence, std::set<std::string>& ids) {
  c.send(frame(600, {}, {}, {}, sequence));
  auto count = c.next(600, Millis(3000), [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  if (!count || count->flag_ != 0 || count->params_.size() != 1) return false;
  const int n = std::stoi(count->params_[0]);
  for (int i = 0; i < n; ++i) {
    auto notice = c.next(800, Millis(5000));
    if (!notice) return false;
    if (!notice->params_.empty()) ids.insert(notice->params_[0]);
  }
  return true;
}

// The ids of the set that have no row in the month's message table, or no
// receipt.
inline std::vector<std::string> withoutRows(FlowRig& rig, const std::set<std::string>& ids, const std::string& month) {
  std::set<std::string> found;
  std::string list;
  for (const std::string& id : ids) list += (list.empty() ? "'" : ", '") + id + "'";
  if (!list.empty())
    for (const auto& row : rig.messages->tenant.query("SELECT a.GID FROM im_msg_" + month + " a, im_msg_rece_" + month +
                                                      " b WHERE a.GID = b.MSGID AND a.GID IN (" + list + ")"))
      found.insert(row.at(0));
  std::vector<std::string> missing;
  for (const std::string& id : ids)
    if (!found.count(id)) missing.push_back(id);
  return missing;
}

}  // namespace msge2e
