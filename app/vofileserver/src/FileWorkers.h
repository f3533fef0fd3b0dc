// A few threads of the file server's own for work on stored files that
// takes long: the read-back of a partial file before its upload resumes
// reads up to MaxFileSize bytes, and on the link's strand it would hold
// every other client of that login server's link for as long.
#pragma once

#include <cstddef>
#include <functional>

namespace TorvikServer {
namespace VoFileServer {

class FileWorkers {
 public:
  // Starts the threads; until then (and after stop) run() does the job on
  // the caller's thread.
  static void start(std::size_t threads, std::size_t backlog);
  // Lets the running jobs see stopping() and end, drops the waiting ones
  // (destroyed unrun: what a job holds must tidy up as it goes).
  static void stop();
  // True once the server stops: long jobs end early.
  static bool stopping();
  // Runs the job on a worker; false (nothing run, the job destroyed) when
  // the backlog is full.
  static bool run(std::function<void()> job);
};

}  // namespace VoFileServer
}  // namespace TorvikServer
