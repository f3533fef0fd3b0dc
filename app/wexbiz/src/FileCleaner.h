// The clean-up of old, large files of the file server: their rows in
// im_fileinfo and the stored files under the data folder. It runs once at
// start and then at every full hour when the tenant has switched it on,
// and on request through /goapi whether or not it is on; one run at a time.
//
// A row goes only once its stored file is gone: removed, missing already,
// or still held by another unrevoked row (the file then stays). Rows whose
// path is no stored file's, names a folder or a link, or whose file could
// not be removed are logged and kept; rows of running uploads are left
// alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/system_timer.hpp>
#include <httplib.h>

#include "BizContext.h"

namespace TorvikServer {
namespace WexBiz {

struct ClearConfig {
  int64_t clearTime = 0;      // days
  int64_t clearFilesize = 0;  // megabytes
};

// clear_config as JSON; false when it is not that.
bool ParseClearConfig(const std::string& text, ClearConfig& config, std::string& error);

class FileCleaner {
 public:
  // Rows looked at per query.
  static constexpr int kBatchRows = 1000;

  explicit FileCleaner(BizContext& context) : context_(context) {}
  ~FileCleaner();
  FileCleaner(const FileCleaner&) = delete;
  FileCleaner& operator=(const FileCleaner&) = delete;

  // The error of the run, or nothing when it went through. The mark "api"
  // asks for a run whether or not automatic clean-up is on.
  std::optional<std::string> ClearFile(const std::string& mark);
  std::optional<std::string> CrontabClearFile() { return ClearFile(std::string()); }
  bool IsOpenAutoClearFile();
  std::string GetClearFileConfig();

  // The scheduled runs on the pool: one now, then one at every full hour
  // (or every period of the settings' test seam).
  void CrontabInit(boost::asio::io_context& io);
  void Stop();

  // /goapi
  void ApiFunc(const httplib::Request& req, httplib::Response& res);

 private:
  void scheduleNext();

  BizContext& context_;
  std::mutex running_;  // held for the whole of a run
  std::mutex timerMutex_;
  std::unique_ptr<boost::asio::system_timer> timer_;
  bool stopped_ = false;
};

}  // namespace WexBiz
}  // namespace TorvikServer
