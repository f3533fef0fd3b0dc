// The MD5 of an upload's stored bytes, taken beside the writes: each run of
// blocks written is digested on threads of the digests' own while the
// link's strand gathers and writes the next one, so the strand pays for the
// write alone. One run at a time, in order: a run waits for the one before;
// each run is a job of its own in the digest threads' queue, so uploads
// past the threads' number take turns rather than wait for one to end.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "KeptBlockBytes.h"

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

  // Digests the blocks, one after another, after those added before; while
  // a run before is digested, back once it is done and this one taken. The
  // blocks, and their count among those kept, are the digest's from now on.
  void add(std::vector<std::string> blocks, KeptBlockBytes held = KeptBlockBytes());
  // The same on the caller's thread, once the runs before are done: while
  // the process holds too many blocks, a run is let go of before the next
  // is read rather than queued.
  void addNow(std::vector<std::string> blocks);
  // 32 lower-case hex digits of everything added (waits for the last
  // run); empty when a run could not be digested.
  std::string hex();

 private:
  static boost::asio::thread_pool& pool();
  // The run to the pool as a job of its own (busy_ set); fromPool: by the
  // job that ends.
  void post(std::vector<std::string> run, KeptBlockBytes held, bool fromPool);
  // On a digest thread: the run; one handed over meanwhile is posted anew,
  // behind the other uploads' runs.
  void digestRun(std::vector<std::string> run, KeptBlockBytes held);
  // The job was dropped unrun.
  void dropped();

  std::unique_ptr<RunningMd5> md5_;
  std::mutex mutex_;
  std::condition_variable idle_;   // no job runs
  std::condition_variable taken_;  // the waiting run was taken
  bool busy_ = false;              // a job is posted or runs
  bool broken_ = false;
  std::vector<std::string> next_;  // the run waiting for the job
  KeptBlockBytes nextHeld_;
  bool hasNext_ = false;
};

}  // namespace VoFileServer
}  // namespace TorvikServer
