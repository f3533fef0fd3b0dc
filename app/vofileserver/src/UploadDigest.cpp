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

void UploadDigest::add(std::shared_ptr<CWexBuffer> piece) {
  if (!piece || piece->readable() == 0) return;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    waitIdle(lock);
    // The piece before is digested: it takes the next one's bytes.
    if (done_) spare_ = std::move(done_);
    busy_ = true;
  }
  // What the job holds keeps the digest and the piece alive, whatever ends
  // the upload meanwhile; a job dropped unrun (the process ends) leaves the
  // digest broken, never waiting for good.
  struct Job {
    std::shared_ptr<UploadDigest> digest;
    std::shared_ptr<CWexBuffer> piece;
    Job(std::shared_ptr<UploadDigest> d, std::shared_ptr<CWexBuffer> p) : digest(std::move(d)), piece(std::move(p)) {}
    Job(Job&&) = default;
    ~Job() {
      if (digest) digest->finished(nullptr);
    }
    void operator()() {
      const auto d = std::move(digest);
      d->md5_->update(piece->peek(), piece->readable());
      piece->retrieveAll();
      d->finished(std::move(piece));
    }
  };
  boost::asio::post(pool(), Job(shared_from_this(), std::move(piece)));
}

boost::asio::thread_pool& UploadDigest::pool() {
  // Threads of their own: a strand that waits for its digest never waits
  // for a thread that might be waiting for a strand.
  static boost::asio::thread_pool threads(std::max(2u, std::thread::hardware_concurrency() / 4));
  return threads;
}

void UploadDigest::finished(std::shared_ptr<CWexBuffer> piece) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!piece) broken_ = true;
  done_ = std::move(piece);
  busy_ = false;
  idle_.notify_all();
}

std::shared_ptr<CWexBuffer> UploadDigest::spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_) return std::move(spare_);
  return std::make_shared<CWexBuffer>();
}

std::string UploadDigest::hex() {
  std::unique_lock<std::mutex> lock(mutex_);
  waitIdle(lock);
  // No digest at all, never a wrong one: the upload is refused.
  return broken_ ? std::string() : md5_->hex();
}

}  // namespace VoFileServer
}  // namespace TorvikServer
