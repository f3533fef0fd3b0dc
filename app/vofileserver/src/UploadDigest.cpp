#include "UploadDigest.h"

#include <algorithm>
#include <thread>

#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>

#include "DataCacheManager.h"

namespace TorvikServer {
namespace VoFileServer {

UploadDigest::UploadDigest(std::unique_ptr<RunningMd5> from)
    : md5_(from ? std::move(from) : std::make_unique<RunningMd5>()) {}

UploadDigest::~UploadDigest() = default;

void UploadDigest::add(std::vector<std::string> blocks, KeptBlockBytes held) {
  if (blocks.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (busy_) {
    // The run waits at the digest's door: the job digesting the run before
    // queues it as it ends, with no thread to wake in between. The caller
    // gathers the next run once this one is taken: two runs held at the
    // most.
    next_ = std::move(blocks);
    nextHeld_ = std::move(held);
    hasNext_ = true;
    taken_.wait(lock, [this] { return !hasNext_; });
    return;
  }
  busy_ = true;
  lock.unlock();
  post(std::move(blocks), std::move(held), false);
}

void UploadDigest::addNow(std::vector<std::string> blocks) {
  if (blocks.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !busy_; });
  if (broken_) return;
  busy_ = true;
  lock.unlock();
  for (const std::string& block : blocks) md5_->update(block.data(), block.size());
  lock.lock();
  busy_ = false;
  idle_.notify_all();
}

void UploadDigest::post(std::vector<std::string> run, KeptBlockBytes held, bool fromPool) {
  // What the job holds keeps the digest and the run alive, whatever ends
  // the upload meanwhile; a job dropped unrun (the process ends) leaves the
  // digest broken, never waiting for good.
  struct Job {
    std::shared_ptr<UploadDigest> digest;
    std::vector<std::string> run;
    KeptBlockBytes held;
    Job(std::shared_ptr<UploadDigest> d, std::vector<std::string> r, KeptBlockBytes h)
        : digest(std::move(d)), run(std::move(r)), held(std::move(h)) {}
    Job(Job&&) = default;
    ~Job() {
      if (digest) digest->dropped();
    }
    void operator()() {
      const auto d = std::move(digest);
      d->digestRun(std::move(run), std::move(held));
    }
  };
  Job job(shared_from_this(), std::move(run), std::move(held));
  if (!fromPool) {
    boost::asio::post(pool(), std::move(job));
    return;
  }
  // A continuation: queued behind the others once this job ends, by the
  // thread that ends it, with no thread woken for it.
  namespace ex = boost::asio::execution;
  ex::execute(boost::asio::require(boost::asio::prefer(pool().get_executor(), ex::relationship.continuation),
                                   ex::blocking.never),
              std::move(job));
}

void UploadDigest::digestRun(std::vector<std::string> run, KeptBlockBytes held) {
  for (const std::string& block : run) md5_->update(block.data(), block.size());
  // Let go here, off the link's strand.
  std::vector<std::string>().swap(run);
  held = KeptBlockBytes();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hasNext_) {
    busy_ = false;
    idle_.notify_all();
    return;
  }
  run = std::move(next_);
  next_.clear();
  held = std::move(nextHeld_);
  hasNext_ = false;
  taken_.notify_all();
  lock.unlock();
  // The next run goes behind the other uploads' jobs, not on at once: an
  // upload whose strand keeps ahead would otherwise hold a digest thread
  // for its whole length, and an upload past the threads' number would
  // wait for one to end, its link's strand with it.
  post(std::move(run), std::move(held), true);
}

void UploadDigest::dropped() {
  std::lock_guard<std::mutex> lock(mutex_);
  broken_ = true;
  next_.clear();
  nextHeld_ = KeptBlockBytes();
  hasNext_ = false;
  busy_ = false;
  taken_.notify_all();
  idle_.notify_all();
}

boost::asio::thread_pool& UploadDigest::pool() {
  // Threads of their own: a strand that waits for its digest never waits
  // for a thread that might be waiting for a strand.
  static boost::asio::thread_pool threads(std::max(2u, std::thread::hardware_concurrency() / 4));
  return threads;
}

std::string UploadDigest::hex() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !busy_; });
  // No digest at all, never a wrong one: the upload is refused.
  return broken_ ? std::string() : md5_->hex();
}

}  // namespace VoFileServer
}  // namespace TorvikServer
