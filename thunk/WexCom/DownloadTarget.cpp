/*
 * Collects a download's bytes in a 128 KB memory block and writes them to a temporary file that
 * takes the target's name at commit. write() opens the file on first use, fills the block through
 * flush() and sends notices; finish() adds a held body and commits. A failed step in finish() or
 * commit() goes through abandon(), as does destruction, so a partial body does not appear under
 * the target name.
 */
#include "DownloadTarget.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Command/CXDTPRequest.h"
#include "WexComSettings.h"

namespace TorvikServer {
namespace WexCom {

namespace {
constexpr std::size_t kBlockBytes = 128 * 1024;
constexpr uint64_t kNoticeStep = 1024;
}  // namespace

void sendProgress(const ProgressRequest& request, uint64_t total, uint64_t done) {
  CmdProgressInfo info{};
  info.name = request.name.c_str();
  info.text = "";
  info.command = request.command.c_str();
  info.reserved = 0;
  info.total = total;
  info.done = done;
  info.userParam = request.userParam.c_str();
  notifyProgress(request.owner, info);
}

DownloadTarget::DownloadTarget(std::string path, ProgressRequest progress)
    : path_(std::move(path)), progress_(std::move(progress)) {}

DownloadTarget::~DownloadTarget() { abandon(); }

bool DownloadTarget::open() {
  if (fd_ >= 0) return true;
  // A failed open or flush is remembered, so a new file is not started for the rest of the body.
  if (failed_ || path_.empty()) return false;
  // The pattern extends the target path, so both names lie in one folder and rename() need not
  // cross file systems.
  std::string pattern = path_ + ".part-XXXXXX";
  fd_ = ::mkostemp(&pattern[0], O_CLOEXEC);
  if (fd_ < 0) {
    failed_ = true;
    return false;
  }
  temporary_ = pattern;
  block_.reset(new char[kBlockBytes]);
  return true;
}

bool DownloadTarget::flush() {
  std::size_t done = 0;
  while (done < blockUsed_) {
    const ssize_t n = ::write(fd_, block_.get() + done, blockUsed_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  blockUsed_ = 0;
  return true;
}

bool DownloadTarget::write(const char* bytes, std::size_t count) {
  if (!open()) return false;
  while (count > 0) {
    // Pieces end at every notice step, so the notices fall on them.
    std::size_t piece = std::min<std::size_t>(count, kBlockBytes - blockUsed_);
    if (progress_.wanted())
      piece = std::min<std::size_t>(piece, kNoticeStep - written_ % kNoticeStep);
    std::memcpy(block_.get() + blockUsed_, bytes, piece);
    blockUsed_ += piece;
    bytes += piece;
    count -= piece;
    written_ += piece;
    if (blockUsed_ == kBlockBytes && !flush()) return false;
    if (progress_.wanted() && (written_ % kNoticeStep == 0 || written_ == total_))
      sendProgress(progress_, total_, written_);
  }
  return true;
}

bool DownloadTarget::commit() {
  if (!open() || !flush()) {
    abandon();
    return false;
  }
  const bool closed = ::close(fd_) == 0;
  // Cleared whether or not close() succeeded, so abandon() does not close the number twice.
  fd_ = -1;
  if (!closed || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    abandon();
    return false;
  }
  // An empty name keeps the destructor from unlinking anything after the rename.
  temporary_.clear();
  return true;
}

bool DownloadTarget::finish(const CXDTPRequest& reply) {
  const CAtBuffer* held = reply.GetBody();
  if (!reply.IsStreamed() && held && held->GetLength() > 0 &&
      !write(held->GetData(), held->GetLength())) {
    abandon();
    return false;
  }
  return commit();
}

void DownloadTarget::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
  blockUsed_ = 0;
}

}  // namespace WexCom
}  // namespace TorvikServer
