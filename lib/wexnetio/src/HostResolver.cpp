/*
 * Turns hosts into endpoints and hands them to callbacks, with mutex_ guarding the names, the
 * queue and the counters. A name passes from resolve() through queue_ to a thread in work(), which
 * calls lookUp() and then serves the waiters gathered by then. Its entry in names_ goes once they
 * are taken, so no answer is cached. The lock is released around lookups and done callbacks but
 * held while prune() calls wanted, so wanted must not call back into the resolver.
 */
#include "HostResolver.h"

#include <algorithm>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "wexnetio/EdgePeriods.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

using boost::asio::ip::tcp;

boost::system::error_code systemLookup(const std::string& host, std::vector<tcp::endpoint>& out) {
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code error;
  // The port "0" only fills the place until work() sets each waiter's own. address_configured
  // leaves out IPv6 results on a machine without an IPv6 address beyond loopback, and likewise for
  // IPv4.
  const auto results = resolver.resolve(host, "0", tcp::resolver::address_configured, error);
  if (error) return error;
  for (const auto& r : results) out.push_back(r.endpoint());
  return error;
}

// A lookup the test seam holds: it never ends, as a name service that does
// not answer.
void hangForever() {
  // Never destroyed: the process ends with the thread still waiting here.
  static std::mutex* const mutex = new std::mutex;
  static std::condition_variable* const never = new std::condition_variable;
  std::unique_lock<std::mutex> lock(*mutex);
  never->wait(lock, [] { return false; });
}

}  // namespace

HostResolver& HostResolver::instance() {
  static HostResolver* const resolver = new HostResolver();
  return *resolver;
}

std::size_t HostResolver::resolve(const std::string& host, uint16_t port, Wanted wanted, Done done) {
  boost::system::error_code notNumeric;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, notNumeric);
  if (!notNumeric) {
    done(boost::system::error_code(), Endpoints{tcp::endpoint(address, port)});
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Name& name = names_[host];
  prune(name.waiters);
  name.waiters.push_back(Waiter{port, std::move(wanted), std::move(done)});
  const std::size_t waiting = name.waiters.size();
  // The lookup already queued or under way answers this waiter too; queueing the name again would
  // start a second one.
  if (name.running || name.queued) return waiting;
  name.queued = true;
  queue_.push_back(host);
  // A thread for every queued name while the pool has room: a name the
  // name service holds keeps one thread, never the others' lookups.
  if (queue_.size() > idle_ && threads_ < maxThreads_) {
    // Counted before the thread runs, so the next ask measures the cap correctly. An idle thread
    // that was notified but has not woken still counts in idle_: with one such thread and two
    // names queued, 2 > 1 starts another.
    ++threads_;
    std::thread([this] { work(); }).detach();
  }
  ready_.notify_one();
  return waiting;
}

void HostResolver::prune(std::vector<Waiter>& waiters) {
  waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                               [](const Waiter& w) { return w.wanted && !w.wanted(); }),
                waiters.end());
}

void HostResolver::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool work = ready_.wait_for(lock, kIdleEnd, [this] { return !queue_.empty(); });
    --idle_;
    // The threads started beyond the kept ones for a burst of held names
    // end once nothing waits for them.
    if (!work) {
      // With 6 threads idle, two end here and the last four go back to waiting.
      if (threads_ > kKeptThreads) {
        --threads_;
        return;
      }
      continue;
    }
    const std::string host = queue_.front();
    queue_.pop_front();
    auto it = names_.find(host);
    if (it == names_.end()) continue;
    it->second.queued = false;
    prune(it->second.waiters);
    // Everyone who asked went while the name waited for a thread.
    if (it->second.waiters.empty()) {
      names_.erase(it);
      continue;
    }
    // Set under the same lock that cleared queued, so resolve() never sees the name in neither
    // state and queues it twice.
    it->second.running = true;
    ++running_;
    lock.unlock();
    Endpoints found;
    const boost::system::error_code error = lookUp(host, found);
    lock.lock();
    --running_;
    std::vector<Waiter> waiters;
    it = names_.find(host);
    if (it != names_.end()) {
      // Taking the waiters and erasing the entry in one locked step strands nobody: whoever asks
      // later makes a new entry and a new lookup.
      waiters.swap(it->second.waiters);
      names_.erase(it);
    }
    lock.unlock();
    for (Waiter& w : waiters) {
      if (w.wanted && !w.wanted()) continue;
      // A copy for each waiter, as ports differ: askers for 80 and 443 both get every address
      // found, each with its own port.
      Endpoints mine = found;
      for (tcp::endpoint& e : mine) e.port(w.port);
      w.done(error, mine);
    }
    lock.lock();
  }
}

boost::system::error_code HostResolver::lookUp(const std::string& host, Endpoints& out) {
  HostLookup lookup;
  std::string testAnswer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied so that the lookup runs without the lock and setLookup() can replace the function
    // meanwhile.
    lookup = lookup_;
    const auto it = testAnswers_.find(host);
    if (it != testAnswers_.end()) testAnswer = it->second;
  }
  if (testAnswer == "hang") hangForever();
  if (!testAnswer.empty()) {
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(testAnswer, error);
    if (!error) out.emplace_back(address, 0);
    return error;
  }
  return lookup ? lookup(host, "0", out) : systemLookup(host, out);
}

void HostResolver::setLookup(HostLookup lookup) {
  std::lock_guard<std::mutex> lock(mutex_);
  lookup_ = std::move(lookup);
}

void HostResolver::setMaxThreads(std::size_t most) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxThreads_ = std::max(most, kKeptThreads);
}

void HostResolver::setTestAnswers(std::map<std::string, std::string> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  testAnswers_ = std::move(answers);
}

HostResolver::Stats HostResolver::stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats s;
  s.running = running_;
  s.queued = queue_.size();
  for (auto& entry : names_) {
    // An entry left without waiters stays, since the queue or a running lookup still refers to it;
    // work() erases it.
    prune(entry.second.waiters);
    s.waiters += entry.second.waiters.size();
  }
  return s;
}

std::size_t HostResolver::waitersOf(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = names_.find(host);
  if (it == names_.end()) return 0;
  prune(it->second.waiters);
  return it->second.waiters.size();
}

void setTestLookups(std::map<std::string, std::string> answers) {
  HostResolver::instance().setTestAnswers(std::move(answers));
}

}  // namespace WexNetIO
}  // namespace TorvikServer
