// A server executable built on the service kit with a toy Server, for the
// kit's process tests. Words of its own command line:
//   --marker FILE  write "started" when serving and "stopped" after the stop
//   --fail N       start-up fails at step N
//   --ignore-stop  stop() does nothing (for time-outs)
// KIT_TEST_THROW in the environment makes building the Server throw.
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/VoService.h"

using TorvikServer::WexCommon::CNTService;

namespace {

class ToyServer {
 public:
  ToyServer() {
    if (std::getenv("KIT_TEST_THROW")) throw std::runtime_error("toy server cannot be built");
  }

  int start() {
    const auto& args = CNTService::runningInstance()->Arguments();
    std::string marker;
    int fail = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--marker" && i + 1 < args.size()) marker = args[++i];
      else if (args[i] == "--fail" && i + 1 < args.size()) fail = std::atoi(args[++i].c_str());
      else if (args[i] == "--ignore-stop") ignoreStop_ = true;
    }
    std::cout << "ToyServer start" << std::endl;
    if (fail != 0) return fail;
    if (!marker.empty()) std::ofstream(marker, std::ios::app) << "started" << std::endl;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopped_; });
    }
    if (!marker.empty()) std::ofstream(marker, std::ios::app) << "stopped" << std::endl;
    return 0;
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ignoreStop_) return;
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  bool ignoreStop_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<ToyServer>("VoKitTestServer", argc, argv);
}
