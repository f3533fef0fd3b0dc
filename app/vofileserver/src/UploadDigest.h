// The MD5 of an upload's stored bytes, taken beside the writes: each piece
// written is digested on threads of the digests' own while the link's
// strand gathers and writes the next one, so the strand pays for the write
// alone. One piece at a time, in order: a piece waits for the one before.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "CWexBuffer.h"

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

  // Digests the piece's readable bytes after those added before (once the
  // piece before is done). The piece is the digest's until spare hands it
  // out again.
  void add(std::shared_ptr<CWexBuffer> piece);
  // An empty buffer for the next piece: the one digested before the piece
  // added last, else a new one. Two buffers take turns.
  std::shared_ptr<CWexBuffer> spare();
  // 32 lower-case hex digits of everything added (waits for the last
  // piece); empty when a piece could not be digested.
  std::string hex();

 private:
  static boost::asio::thread_pool& pool();
  // A piece's digest ended (null: it never ran).
  void finished(std::shared_ptr<CWexBuffer> piece);
  void waitIdle(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<RunningMd5> md5_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
  bool broken_ = false;
  std::shared_ptr<CWexBuffer> done_;   // the piece digested last
  std::shared_ptr<CWexBuffer> spare_;  // free for the next piece
};

}  // namespace VoFileServer
}  // namespace TorvikServer
