// The MD5 of an upload's stored bytes, taken beside the writes: each run of
// blocks written is digested on threads of the digests' own while the
// link's strand gathers and writes the next one, so the strand pays for the
// write alone. One run at a time, in order: a run waits for the one before.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace TorvikServer {
namespace VoFileServer {

class RunningMd5;

class UploadDigest : public std::enable_shared_from_this<UploadDigest> {
 public:
  // Goes on from what the digest holds (the bytes read back of a resume).
  explicit UploadDigest(std::unique_ptr<RunningMd5> from = nullptr);
  ~UploadDigest();
  UploadDigest(const UploadDigest&) = delete;
  UploadDigest& operator=(const UploadDigest&) = delete;

  // Digests the blocks, one after another, after those added before (once
  // the run before is done). The blocks are the digest's from now on.
  void add(std::vector<std::string> blocks);
  // 32 lower-case hex digits of everything added (waits for the last
  // run); empty when a run could not be digested.
  std::string hex();

 private:
  static boost::asio::thread_pool& pool();
  // A run's digest ended (false: it never ran).
  void finished(bool ran);
  void waitIdle(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<RunningMd5> md5_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool broken_ = false;
};

}  // namespace VoFileServer
}  // namespace TorvikServer
