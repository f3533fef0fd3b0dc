// What keeps the call-signalling relay from serving as a reflector: a
// datagram is relayed (or answered for somebody else) only to an address
// and port that itself sent a well-formed signalling datagram recently, and
// no source or destination address gets more than a set number of
// datagrams a second. Both tables are bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>

#include "OnceAMinute.h"

namespace TorvikServer {
namespace VoApiServer {

class AvPeerGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Endpoint = boost::asio::ip::udp::endpoint;

  static AvPeerGuard& instance();
  AvPeerGuard() = default;
  AvPeerGuard(const AvPeerGuard&) = delete;
  AvPeerGuard& operator=(const AvPeerGuard&) = delete;

  // How long a sender stays a known peer, and the datagrams a second per
  // source and per destination address (0: no limit).
  void configure(std::chrono::seconds peerWindow, uint64_t ratePerSecond);

  // The sender of a well-formed signalling datagram, now.
  void noteSender(const Endpoint& sender);
  bool knownPeer(const Endpoint& peer);
  // The address and port of a target as the handlers hold it; false when
  // the text is no address.
  static bool endpointOf(const std::string& address, uint16_t port, Endpoint& out);

  // Whether a datagram from source may go to destination now: the
  // destination must be a known peer unless it is the source itself (an
  // answer to the sender), and neither address may be over its rate. A
  // refusal is logged at most once a minute.
  bool allowSend(const Endpoint& source, const Endpoint& destination);

  // Bounds of the two tables.
  static constexpr std::size_t kMaxPeers = 100000;
  static constexpr std::size_t kMaxCounters = 100000;

 private:
  struct Counter {
    int64_t second = 0;
    uint64_t count = 0;
  };
  // Under mutex_.
  bool overRate(std::unordered_map<std::string, Counter>& counters, const std::string& address,
                int64_t second);
  void pruneLocked(Clock::time_point now);
  void logRefusal(OnceAMinute& gate, const char* why, const Endpoint& destination);

  std::mutex mutex_;
  std::chrono::seconds peerWindow_{300};
  uint64_t ratePerSecond_ = 50;
  std::map<Endpoint, Clock::time_point> peers_;
  std::unordered_map<std::string, Counter> sources_;
  std::unordered_map<std::string, Counter> destinations_;
  uint64_t notes_ = 0;
  OnceAMinute unknownLog_;
  OnceAMinute rateLog_;
};

}  // namespace VoApiServer
}  // namespace TorvikServer
