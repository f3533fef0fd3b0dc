#include "UploadDigest.h"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#include "DataCacheManager.h"

namespace TorvikServer {
namespace VoFileServer {

UploadDigest::UploadDigest(std::unique_ptr<RunningMd5> from)
    : md5_(from ? std::move(from) : std::make_unique<RunningMd5>()) {}

UploadDigest::~UploadDigest() = default;

void UploadDigest::waitIdle(std::unique_lock<std::mutex>& lock) {
  idle_.wait(lock, [this] { return !busy_; });
}

void UploadDigest::add(std::vector<std::string> blocks) {
  if (blocks.empty()) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waitIdle(lock);
    busy_ = true;
  }
  // What the job holds keeps the digest and the blocks alive, whatever ends
  // the upload meanwhile; a job dropped unrun (the process ends) leaves the
  // digest broken, never waiting for good.
  struct Job {
    std::shared_ptr<UploadDigest> digest;
    std::vector<std::string> blocks;
    Job(std::shared_ptr<UploadDigest> d, std::vector<std::string> b) : digest(std::move(d)), blocks(std::move(b)) {}
    Job(Job&&) = default;
    ~Job() {
      if (digest) digest->finished(false);
    }
    void operator()() {
      const auto d = std::move(digest);
      for (const std::string& block : blocks) d->md5_->update(block.data(), block.size());
      // Let go here, off the link's strand.
      std::vector<std::string>().swap(blocks);
      d->finished(true);
    }
  };
  boost::asio::post(pool(), Job(shared_from_this(), std::move(blocks)));
}

boost::asio::thread_pool& UploadDigest::pool() {
  // Threads of their own: a strand that waits for its digest never waits
  // for a thread that might be waiting for a strand.
  static boost::asio::thread_pool threads(std::max(2u, std::thread::hardware_concurrency() / 4));
  return threads;
}

void UploadDigest::finished(bool ran) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ran) broken_ = true;
  busy_ = false;
  idle_.notify_all();
}

std::string UploadDigest::hex() {
  std::unique_lock<std::mutex> lock(mutex_);
  waitIdle(lock);
  // No digest at all, never a wrong one: the upload is refused.
  return broken_ ? std::string() : md5_->hex();
}

}  // namespace VoFileServer
}  // namespace TorvikServer
