/*
 * Deletes stored files that are old and large enough, together with their rows in im_fileinfo, on
 * a timer or on an administrator's request. ClearFile reads its limits through ParseClearConfig,
 * walks the matching rows in batches, decides file by file and then deletes the rows of the batch
 * in one statement. The mutex running_ lets one run work at a time, and timerMutex_ guards the
 * timer and stopped_ between CrontabInit, scheduleNext and Stop. Handlers on the io_context use
 * this object, so it has to live until they are done.
 */
#include "FileCleaner.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <vector>

#include <boost/asio/post.hpp>

#include "BizLog.h"
#include "BizText.h"
#include "HttpReply.h"
#include "common/StoredFiles.h"

namespace TorvikServer {
namespace WexBiz {

using WexCommon::SqlQuoted;

namespace {

bool integerField(const nlohmann::json& object, const char* name, int64_t& value, std::string& error) {
  auto it = object.find(name);
  // A missing or null field leaves value as it is, so the default set by the caller stands.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number_integer()) {
    error = std::string("json: cannot unmarshal ") + it->type_name() + " into the field " + name;
    return false;
  }
  // An unsigned number above the int64 range is held at INT64_MAX, as a plain conversion would
  // turn it negative.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) value = INT64_MAX;
  else value = it->get<int64_t>();
  return true;
}

// a * b, held at the int64 range.
int64_t saturatedProduct(int64_t a, int64_t b) {
  // The product of two int64 values fits in 128 bits, so it can be compared with the limits before
  // it is narrowed.
  __int128 p = static_cast<__int128>(a) * b;
  if (p > INT64_MAX) return INT64_MAX;
  if (p < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(p);
}

struct FileRow {
  std::string gid, guid, storePath, uploadDate;
};

ClearOutcome failedRun(std::string error) {
  ClearOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

// Counts the rows under their kind and names their path while there is room.
void note(std::size_t& count, std::vector<std::string>& named, const std::string& path, std::size_t rows) {
  count += rows;
  // The count goes on after the list of names is full, so a report can count more than it names.
  // Passing 0 rows adds just the name.
  if (named.size() < ClearOutcome::kNamedFiles) named.push_back(path);
}

}  // namespace

nlohmann::ordered_json ClearOutcome::report() const {
  nlohmann::ordered_json j;
  j["removed"] = removed;
  j["kept"] = kept;
  j["failed"] = failed;
  j["removed_files"] = removedFiles;
  j["kept_files"] = keptFiles;
  j["failed_files"] = failedFiles;
  if (unfinished) j["unfinished"] = true;
  return j;
}

bool ParseClearConfig(const std::string& text, ClearConfig& config, std::string& error) {
  config = ClearConfig();
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    if (j.is_null()) return true;
    if (!j.is_object()) {
      error = std::string("json: cannot unmarshal ") + j.type_name() + " into ClearConfig";
      return false;
    }
    // The three type fields are checked for being integers, but their values are dropped and do
    // not limit what is cleared.
    int64_t unused = 0;
    return integerField(j, "clear_time", config.clearTime, error) &&
           integerField(j, "clear_filesize", config.clearFilesize, error) &&
           integerField(j, "clear_filetype", unused, error) && integerField(j, "clear_imagetype", unused, error) &&
           integerField(j, "clear_videotype", unused, error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

FileCleaner::~FileCleaner() { Stop(); }

bool FileCleaner::IsOpenAutoClearFile() {
  std::string data, error;
  if (!context_.model.GetServerConfig("server_config", "system", data, error)) {
    LogError("获取server_config 错误 : %1%", error);
    return false;
  }
  int64_t flags = 0;
  if (!WholeNumber(data, flags)) {
    LogError("整数转换失败 :%1%", data);
    return false;
  }
  // Bit 0 is the switch of the automatic clean-up: "3" has it on, "2" off. A setting that cannot
  // be read or is no number counts as off.
  return (flags & 1) != 0;
}

std::string FileCleaner::GetClearFileConfig() {
  std::string data, error;
  if (!context_.model.GetServerConfig("clear_config", "server_ext", data, error)) {
    LogError("获取失败 %1%", error);
    return std::string();
  }
  return data;
}

ClearOutcome FileCleaner::ClearFile(const std::string& mark) {
  // The mark "api" skips the switch: a request for a clean-up works even while the automatic one
  // is off.
  if (mark != "api" && !IsOpenAutoClearFile()) {
    LogDebug("没有开启 清理缓存");
    return failedRun("没有开启 清理缓存");
  }
  ClearConfig config;
  std::string error;
  if (!ParseClearConfig(GetClearFileConfig(), config, error)) {
    LogError("json转换失败 :%1%", error);
    return failedRun("json转换失败");
  }
  // Less than a day would take files still in use, 0 every file there is.
  if (config.clearTime < 1) {
    LogError("清理时间无效 %1%", config.clearTime);
    return failedRun("清理时间无效");
  }
  // Does not wait: a second caller, from the timer or a request, gets an error at once. The lock
  // is held until the method returns.
  std::unique_lock<std::mutex> run(running_, std::try_to_lock);
  if (!run.owns_lock()) {
    LogError("清理正在进行");
    return failedRun("清理正在进行");
  }

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Microseconds of the latest upload time that counts as old enough.
  const int64_t cutoff = saturatedProduct(now - saturatedProduct(config.clearTime, 86400), 1000000);
  const int64_t minSize = saturatedProduct(config.clearFilesize, 1048576);
  DBIO& db = context_.model.saas();
  const std::string& dataPath = context_.settings.dataPath;

  ClearOutcome outcome;
  std::size_t loaded = 0, filesRemoved = 0;
  std::string after;  // the keyset condition of the rows after the last batch
  for (;;) {
    const std::string sql =
        "SELECT GID, FileGUID, FileStorePath, UploadDate FROM im_fileinfo WHERE UploadDate <= " +
        std::to_string(cutoff) + " AND FileSize >= " + std::to_string(minSize) +
        " AND FileStatus <> '1'" + after + " ORDER BY UploadDate DESC, GID DESC LIMIT " +
        std::to_string(kBatchRows);
    DBIO::Rows rows;
    if (!BizModel::Query(db, sql, rows, &error)) {
      LogError("查询文件失败 %1%", error);
      // With nothing loaded yet the run as a whole failed. After a first batch the work already
      // done must be reported, so the outcome is marked unfinished instead.
      if (loaded == 0) return failedRun(error);
      outcome.unfinished = true;
      break;
    }
    if (rows.empty()) break;
    loaded += rows.size();

    // Rows that share a stored file are decided together: the file goes
    // when no other unrevoked row holds it, and the rows with it.
    std::vector<std::string> order;
    // The map sorts by path, so order keeps the sequence in which the paths were first met.
    std::map<std::string, std::vector<FileRow>> byPath;
    for (const auto& r : rows) {
      if (r.size() < 4) continue;
      auto& group = byPath[r[2]];
      if (group.empty()) order.push_back(r[2]);
      group.push_back({r[0], r[1], r[2], r[3]});
    }
    std::vector<std::string> goes;
    std::vector<std::string> goingPaths;
    std::size_t goingRows = 0;
    for (const std::string& path : order) {
      const std::vector<FileRow>& group = byPath[path];
      std::string full;
      if (!WexCommon::StoredFileFullPath(dataPath, path, full)) {
        LogError("文件路径无效,保留记录 %1%", path);
        note(outcome.kept, outcome.keptFiles, path, group.size());
        continue;
      }
      LogDebug("%1%", full);
      std::vector<std::string> guids;
      for (const auto& row : group) guids.push_back(row.guid);
      // The guids of the group go along so that its own rows are not taken for other users of the
      // file. Rows of the same file in a later batch do count: the file then stays now and goes
      // with the last of them.
      const int64_t others = WexCommon::StoredFileReferences(db, path, guids);
      bool rowsGo = false;
      // A negative count means the other users of the file are unknown, so neither the file nor
      // its rows are touched.
      if (others < 0) {
        LogError("删除失败 %1%", std::string("the rows sharing the file could not be counted"));
        note(outcome.failed, outcome.failedFiles, path, group.size());
      } else if (others > 0) {
        LogDebug("文件仍被其他记录使用,只删除记录 %1%", full);
        rowsGo = true;
      } else {
        int code = 0;
        switch (WexCommon::RemoveStoredFile(dataPath, path, &code)) {
          case WexCommon::StoredFileRemoval::Removed:
            ++filesRemoved;
            rowsGo = true;
            break;
          case WexCommon::StoredFileRemoval::Missing:
            // The file is already gone, for instance because an earlier run removed it but could
            // not delete the rows; deleting them now completes that work.
            rowsGo = true;
            break;
          case WexCommon::StoredFileRemoval::NotAStoredFile:
            LogError("不是普通文件,保留记录 %1%", full);
            note(outcome.kept, outcome.keptFiles, path, group.size());
            break;
          case WexCommon::StoredFileRemoval::Failed:
            LogError("删除失败 %1% %2%", full, std::string(std::strerror(code)));
            note(outcome.failed, outcome.failedFiles, path, group.size());
            break;
        }
      }
      if (rowsGo) {
        for (const auto& row : group) goes.push_back(row.gid);
        goingPaths.push_back(path);
        goingRows += group.size();
      }
    }
    if (!goes.empty()) {
      // Rows go after their files. If this statement fails, the rows remain and a later run can
      // find them again; the other order could leave files that no row names.
      const bool deleted = db.deleteData("DELETE FROM im_fileinfo WHERE GID" + SqlInList(goes));
      if (!deleted) LogError("删除记录失败 %1%", goes.size());
      for (const std::string& path : goingPaths) {
        // The rows are added once for the whole batch below, so 0 is passed here and just the path
        // is noted.
        if (deleted) note(outcome.removed, outcome.removedFiles, path, 0);
        else note(outcome.failed, outcome.failedFiles, path, 0);
      }
      (deleted ? outcome.removed : outcome.failed) += goingRows;
    }
    const auto& last = rows.back();
    if (rows.size() < static_cast<std::size_t>(kBatchRows) || last.size() < 4) break;
    // The next batch starts behind the last row in sort order: after date 500 and GID 'c' come
    // dates below 500, or date 500 with a GID below 'c'. An OFFSET would skip rows, as deleted
    // ones move the rest up, and without a condition kept rows would be read again and again.
    after = " AND (UploadDate < " + last[3] + " OR (UploadDate = " + last[3] + " AND GID < " +
            SqlQuoted(last[0]) + "))";
  }
  if (loaded == 0) {
    LogError("没有可删除的文件:");
    return failedRun("没有可删除的文件");
  }
  LogDebug(" 成功删除 数量 : %1%", filesRemoved);
  LogInfo("FileCleaner: %1% files removed; of %2% rows looked at %3% deleted, %4% kept, %5% failed%6%",
          filesRemoved, loaded, outcome.removed, outcome.kept, outcome.failed,
          std::string(outcome.unfinished ? "; a later batch could not be read" : ""));
  return outcome;
}

void FileCleaner::CrontabInit(boost::asio::io_context& io) {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    stopped_ = false;
    timer_ = std::make_unique<boost::asio::system_timer>(io);
  }
  // The first run is posted, so it happens on io's thread soon after the start and does not hold
  // up the caller.
  boost::asio::post(io, [this] {
    const ClearOutcome outcome = CrontabClearFile();
    if (outcome.error) std::cout << *outcome.error << std::endl;
  });
  scheduleNext();
}

void FileCleaner::scheduleNext() {
  std::lock_guard<std::mutex> lock(timerMutex_);
  // Stop may come while a run is under way; the handler then gets here afterwards and must not set
  // the timer again.
  if (stopped_ || !timer_) return;
  const auto period = context_.settings.clearPeriod;
  if (period.count() > 0) {
    timer_->expires_after(period);
  } else {
    // Second 0 of minute 0 of the next hour, local time.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    const int intoHour = local.tm_min * 60 + local.tm_sec;
    // At 14:25:10, intoHour is 1510 and the timer is set 2090 seconds ahead, to 15:00:00. Exactly
    // on the hour it is a full 3600, so the same hour is not run twice.
    timer_->expires_at(std::chrono::system_clock::from_time_t(now + 3600 - intoHour));
  }
  timer_->async_wait([this](const boost::system::error_code& error) {
    // A cancelled wait ends here, before any member is used.
    if (error) return;
    CrontabClearFile();
    // Set again after the run, so timed runs do not pile up; one that lasts past a full hour is
    // followed by the next full hour.
    scheduleNext();
  });
}

void FileCleaner::Stop() {
  // Cancels the wait but does not interrupt or await a clean-up that is already running.
  std::lock_guard<std::mutex> lock(timerMutex_);
  stopped_ = true;
  if (timer_) timer_->cancel();
}

void FileCleaner::ApiFunc(const httplib::Request& req, httplib::Response& res) {
  // The token is checked before op is read, so a caller without it gets the same 403 whatever it
  // asks for.
  if (!WexCommon::SecretMatches(context_.settings.adminToken, req.get_header_value("X-Admin-Token"))) {
    res.status = 403;
    SendBody(res, FormError("未授权"), kJsonType);
    return;
  }
  const std::string op = Param(req, "op");
  if (op.empty()) {
    SendBody(res, FormError("参数错误"), kJsonType);
  } else if (op == "clear_file") {
    // "清理成功" only when every row meant to go went; otherwise the report
    // says what stays and why the run is not done.
    const ClearOutcome outcome = ClearFile("api");
    if (outcome.error) SendBody(res, FormSuccess(*outcome.error, "清理失败"), kJsonType);
    else SendBody(res, FormSuccess(outcome.report(), outcome.cleaned() ? "清理成功" : "清理失败"), kJsonType);
  } else {
    SendBody(res, FormError("清理失败"), kJsonType);
  }
}

}  // namespace WexBiz
}  // namespace TorvikServer
