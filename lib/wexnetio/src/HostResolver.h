// Finds the addresses of the hosts the outgoing links connect to. A numeric
// address needs no lookup and is answered on the asking thread. Names are
// looked up on a small pool of threads of their own, several at a time, so
// one name that the name service is slow to answer holds back no other
// name; a name has one lookup at a time, whose answer every link waiting
// for that name shares. A waiting link that closed or went (its session
// replaced it) is dropped from the waiters, so while a name stays
// unanswered the links that ask for it again only take the place of those
// they replace: the waiters never grow beyond the links that are there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace TorvikServer {
namespace WexNetIO {

// Finds the addresses of a host and port (a name or an address): fills
// out, or returns the error. A call may block as long as the name service.
using HostLookup = std::function<boost::system::error_code(
    const std::string& host, const std::string& port, std::vector<boost::asio::ip::tcp::endpoint>& out)>;

class HostResolver {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
  // (result, the host's addresses with the asker's port).
  using Done = std::function<void(const boost::system::error_code&, const Endpoints&)>;
  // Whether the asker still wants the answer (false: its link closed or went).
  using Wanted = std::function<bool()>;

  // Never destroyed: its threads may be inside a lookup at exit.
  static HostResolver& instance();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // Asks for host:port. A numeric address calls done here and now; a name
  // calls it from a lookup thread, unless wanted says no by then. The
  // links that wait for the name now, this one included (0 for an address).
  std::size_t resolve(const std::string& host, uint16_t port, Wanted wanted, Done done);

  // The lookup every name goes through (null: the system's resolver), as a
  // test replaces it.
  void setLookup(HostLookup lookup);
  // The test seam's names: each answered with its address, or never when
  // it is "hang" (a name service that does not answer).
  void setTestAnswers(std::map<std::string, std::string> answers);

  struct Stats {
    std::size_t running = 0;  // lookups under way
    std::size_t queued = 0;   // names waiting for a lookup thread
    std::size_t waiters = 0;  // links waiting for an answer, over all names
  };
  Stats stats();
  // What waits for one name (0 when nothing).
  std::size_t waitersOf(const std::string& host);

  // Lookup threads kept while idle: a name the name service holds keeps
  // one, so while every thread is held and a name waits another starts, up
  // to the cap (setMaxThreads, at least these); those beyond these end
  // once idle for kIdleEnd.
  static constexpr std::size_t kKeptThreads = 4;
  static constexpr std::chrono::seconds kIdleEnd{10};
  void setMaxThreads(std::size_t most);
  static constexpr std::size_t kDefaultMaxThreads = 16;

 private:
  HostResolver() = default;

  struct Waiter {
    uint16_t port;
    Wanted wanted;
    Done done;
  };
  struct Name {
    std::vector<Waiter> waiters;
    bool running = false;
    bool queued = false;  // in queue_
  };

  // Under mutex_: drops the waiters that no longer want an answer.
  static void prune(std::vector<Waiter>& waiters);
  void work();
  boost::system::error_code lookUp(const std::string& host, Endpoints& out);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::string, Name> names_;
  std::deque<std::string> queue_;  // names without a running lookup, in asking order
  std::size_t threads_ = 0;
  std::size_t maxThreads_ = kDefaultMaxThreads;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  HostLookup lookup_;
  std::map<std::string, std::string> testAnswers_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
