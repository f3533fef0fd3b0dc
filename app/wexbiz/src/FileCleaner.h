// The clean-up of old, large files of the file server: their rows in
// im_fileinfo and the stored files under the data folder. It runs once at
// start and then at every full hour when the tenant has switched it on,
// and on request through /goapi whether or not it is on; one run at a time.
//
// A row goes only once its stored file is gone: removed, missing already,
// or still held by another unrevoked row (the file then stays). Rows whose
// path is no stored file's, names a folder or a link, or whose file could
// not be removed are logged and kept; rows of running uploads are left
// alone. A run tells which rows went, which were kept and which failed, and
// counts as done only when every row it meant to remove went.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/system_timer.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "BizContext.h"

namespace TorvikServer {
namespace WexBiz {

struct ClearConfig {
  int64_t clearTime = 0;      // days
  int64_t clearFilesize = 0;  // megabytes
};

// clear_config as JSON; false when it is not that.
bool ParseClearConfig(const std::string& text, ClearConfig& config, std::string& error);

// What one run did.
struct ClearOutcome {
  // The run did not go through (not switched on, no setting, nothing to
  // delete ...): why. The counts below are then those of what it did.
  std::optional<std::string> error;
  // Rows the run meant to remove: removed with their stored file (or the
  // file was gone, or another row still holds it); kept on purpose (the
  // path names no regular stored file); failed (the file could not be
  // removed, or the row could not be deleted). Kept and failed rows stay.
  std::size_t removed = 0, kept = 0, failed = 0;
  // The stored paths of each, the first kNamedFiles of them.
  std::vector<std::string> removedFiles, keptFiles, failedFiles;
  // A later batch could not be read: rows may be left that were not looked at.
  bool unfinished = false;

  static constexpr std::size_t kNamedFiles = 100;
  // Every row it meant to remove went.
  bool cleaned() const { return !error && kept == 0 && failed == 0 && !unfinished; }
  // {"removed":n,"kept":n,"failed":n,"removed_files":[...],"kept_files":[...],
  //  "failed_files":[...]}, with "unfinished":true when a batch was not read.
  nlohmann::ordered_json report() const;
};

class FileCleaner {
 public:
  // Rows looked at per query.
  static constexpr int kBatchRows = 1000;

  explicit FileCleaner(BizContext& context) : context_(context) {}
  ~FileCleaner();
  FileCleaner(const FileCleaner&) = delete;
  FileCleaner& operator=(const FileCleaner&) = delete;

  // What the run did. The mark "api" asks for a run whether or not
  // automatic clean-up is on.
  ClearOutcome ClearFile(const std::string& mark);
  ClearOutcome CrontabClearFile() { return ClearFile(std::string()); }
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
