/*
 * Decides whether a signalling datagram may be sent, from a table of recent senders and two tables
 * of per-second counters. noteSender feeds the first table and allowSend consults all three under
 * one mutex. Stale entries have no timer of their own: they are removed while new ones are being
 * added, which keeps the tables within their bounds.
 */
#include "AvPeerGuard.h"

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoApiServer {

AvPeerGuard& AvPeerGuard::instance() {
  static AvPeerGuard guard;
  return guard;
}

void AvPeerGuard::configure(std::chrono::seconds peerWindow, uint64_t ratePerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  peerWindow_ = peerWindow;
  ratePerSecond_ = ratePerSecond;
}

bool AvPeerGuard::endpointOf(const std::string& address, uint16_t port, Endpoint& out) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return false;
  out = Endpoint(ip, port);
  return true;
}

void AvPeerGuard::noteSender(const Endpoint& sender) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  // Every so often, and whenever the table is full, the stale entries go.
  if (++notes_ % 1024 == 0 || peers_.size() >= kMaxPeers) pruneLocked(now);
  // If pruning freed nothing, a new sender is not recorded, while one already in the table still
  // has its time refreshed.
  if (peers_.size() >= kMaxPeers && peers_.count(sender) == 0) return;
  peers_[sender] = now;
}

bool AvPeerGuard::knownPeer(const Endpoint& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = peers_.find(peer);
  // An entry exactly as old as the window no longer counts, which matches the test in pruneLocked.
  return it != peers_.end() && Clock::now() - it->second < peerWindow_;
}

void AvPeerGuard::pruneLocked(Clock::time_point now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (now - it->second >= peerWindow_) {
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
}

bool AvPeerGuard::overRate(std::unordered_map<std::string, Counter>& counters,
                           const std::string& address, int64_t second) {
  if (ratePerSecond_ == 0) return false;
  // Only a new address can make the table grow, so the sweep runs only for one. Counters from
  // other seconds carry no information any more and can go.
  if (counters.size() >= kMaxCounters && counters.count(address) == 0) {
    for (auto it = counters.begin(); it != counters.end();) {
      if (it->second.second != second) {
        it = counters.erase(it);
      } else {
        ++it;
      }
    }
    // Still full within one second: a flood; refuse newcomers until it passes.
    if (counters.size() >= kMaxCounters) return true;
  }
  Counter& c = counters[address];
  if (c.second != second) {
    c.second = second;
    c.count = 0;
  }
  // The datagram is counted before the comparison: with a limit of 50, the 50th in a second passes
  // and the 51st is refused. The count starts over with each new clock second.
  return ++c.count > ratePerSecond_;
}

bool AvPeerGuard::allowSend(const Endpoint& source, const Endpoint& destination) {
  const Clock::time_point now = Clock::now();
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const char* refusal = nullptr;
  bool unknown = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destination != source) {
      const auto it = peers_.find(destination);
      unknown = it == peers_.end() || now - it->second >= peerWindow_;
      if (unknown) refusal = "an unknown peer";
    }
    // Counters are keyed by address without the port, so all ports of a host share one limit. The
    // source is counted first; when it is over its rate, the destination's counter is not touched.
    // An unknown destination uses up neither.
    if (!refusal && (overRate(sources_, source.address().to_string(), second) ||
                     overRate(destinations_, destination.address().to_string(), second)))
      refusal = "over the rate";
  }
  if (!refusal) return true;
  // Logged after the lock is released, so writing the line does not hold up other senders. Each
  // kind of refusal has its own gate, so one cannot silence the other.
  logRefusal(unknown ? unknownLog_ : rateLog_, refusal, destination);
  return false;
}

void AvPeerGuard::logRefusal(OnceAMinute& gate, const char* why, const Endpoint& destination) {
  uint64_t suppressed = 0;
  if (!gate.open(suppressed)) return;
  WexUtils::Utils::instance().writeLog(
      WexUtils::WARN, "AvPeerGuard: a datagram to %1%:%2% dropped: %3% (%4% more since the last line)",
      destination.address().to_string(), destination.port(), std::string(why), suppressed);
}

}  // namespace VoApiServer
}  // namespace TorvikServer
